/*
 * Creates a temporary folder, runs the generator script through the shell to put network files
 * into it, and loads files into memory. The folder and its files go with the object, so a path
 * from make is good only as long as the object lives.
 */
#include "zva/cpu_net/test_networks.h"

#include <stdio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

namespace test {

TestNetworks::TestNetworks() {
  char templ[] = "/tmp/zva-cpu-net-XXXXXX";
  // mkdtemp writes the folder's name over the X characters, so the template has to be a writable
  // array.
  const char *made = mkdtemp(templ);
  EXPECT_NE(made, nullptr);
  if (made != nullptr) dir_ = made;
}

TestNetworks::~TestNetworks() {
  if (!dir_.empty()) {
    EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0);
  }
}

std::string TestNetworks::make(const std::string &kind, int width, int height, int classes) {
  const std::string name = kind.substr(kind.rfind('/') + 1);  // "darknet-std:/.../x.cfg" names itself x.cfg
  const std::string base = dir_ + "/" + name + "_" + std::to_string(width) + "x" + std::to_string(height);
  const std::string cmd = std::string(TEST_PYTHON) + " " + MAKE_TEST_NETWORKS + " " + kind + " " + base + " " +
                          std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(classes);
  const int status = system(cmd.c_str());
  EXPECT_EQ(status, 0) << cmd;
  if (status != 0) return "";
  return kind.rfind("darknet", 0) == 0 ? base : base + ".onnx";
}

std::vector<unsigned char> read_bytes(const std::string &path) {
  std::vector<unsigned char> bytes;
  FILE *f = fopen(path.c_str(), "rb");
  // A file that cannot be opened gives an empty vector, and so does the empty path make returns on
  // failure.
  if (f == nullptr) return bytes;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return bytes;
}

}  // namespace test
