// Networks for the CPU-network tests, generated at test time by
// make_test_networks.py (Debian python3-onnx) into a private folder.
#ifndef TESTS_ZVA_CPU_NET_TEST_NETWORKS_H
#define TESTS_ZVA_CPU_NET_TEST_NETWORKS_H

#include <string>
#include <vector>

namespace test {

class TestNetworks {
 public:
  TestNetworks();
  ~TestNetworks();
  TestNetworks(const TestNetworks &) = delete;
  TestNetworks &operator=(const TestNetworks &) = delete;

  // Generates KIND (see make_test_networks.py) for a width x height input
  // and returns the path of its .onnx file (for the Darknet kinds: the base
  // path, + ".cfg" and + ".weights"). Empty on failure, with the test failed.
  std::string make(const std::string &kind, int width, int height, int classes = 3);
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
};

std::vector<unsigned char> read_bytes(const std::string &path);

}  // namespace test

#endif  // TESTS_ZVA_CPU_NET_TEST_NETWORKS_H
