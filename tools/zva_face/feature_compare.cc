/*
 * Loads raw float features from disk and compares two of them through the library. read_features
 * judges a file by its byte count alone, before reading it, and can either work out the feature
 * length from the first file or hold a file to a length already known. compare_features then picks
 * the library call by that length and adds each feature's norm.
 */
#include "zva_face/feature_compare.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <cmath>

#include "zva/zva.h"

namespace face_tool {

namespace {

// Far more features than anyone compares at a desk: a wrong file, not read.
constexpr size_t kMaxFileBytes = size_t{256} << 20;

double norm_of(const float *v, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(v[i]) * v[i];
  return std::sqrt(s);
}

}  // namespace

const char *feature_kind(size_t floats) {
  if (floats == kFaceFeatureFloats) return "face";
  if (floats == kPersonFeatureFloats) return "person";
  return nullptr;
}

bool read_features(const std::string &path, size_t *feature_floats, std::vector<float> *out, std::string *error) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  // Asking the open handle rather than the path makes sure that the file checked is the one read.
  // The size is meaningful here only for a regular file.
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    fclose(f);
    *error = path + ": not a regular file";
    return false;
  }
  const size_t bytes = static_cast<size_t>(st.st_size);
  if (bytes > kMaxFileBytes) {
    fclose(f);
    *error = path + ": larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB, not a feature file";
    return false;
  }
  const std::string sizes = std::to_string(kFaceFeatureFloats * sizeof(float)) + " bytes (a face feature) or " +
                            std::to_string(kPersonFeatureFloats * sizeof(float)) + " bytes (a person feature)";
  bool fits;
  if (*feature_floats == 0) {
    // The remainder has to be tested too: 2048 bytes are 512 floats, a face, but 2050 bytes also
    // divide down to 512.
    fits = feature_kind(bytes / sizeof(float)) != nullptr && bytes % sizeof(float) == 0;
    if (!fits) *error = path + ": holds " + std::to_string(bytes) + " bytes, a feature file holds " + sizes;
  } else {
    const size_t feature_bytes = *feature_floats * sizeof(float);
    // With a known length of 512 floats, 4096 bytes pass as two features and 3000 bytes do not. An
    // empty file would leave no remainder, so it is refused separately.
    fits = bytes > 0 && bytes % feature_bytes == 0;
    if (!fits)
      *error = path + ": holds " + std::to_string(bytes) + " bytes, not a whole number of " +
               std::to_string(*feature_floats) + "-float features (" + std::to_string(feature_bytes) + " bytes each)";
  }
  if (!fits) {
    fclose(f);
    return false;
  }
  out->assign(bytes / sizeof(float), 0.0f);
  const size_t got = fread(out->data(), sizeof(float), out->size(), f);
  fclose(f);
  // The size was taken before reading, so a file that shrank in between or a read error shows up
  // as too few floats.
  if (got != out->size()) {
    *error = path + ": cannot be read";
    return false;
  }
  // Set only on success, so after a failed call the length is still 0 and the next file can decide
  // it.
  if (*feature_floats == 0) *feature_floats = out->size();
  return true;
}

Comparison compare_features(const float *a, const float *b, size_t floats) {
  // The library takes the length in bytes: 2048 for a face and 6144 for a person.
  const int len = static_cast<int>(floats * sizeof(float));
  const float s = floats == kPersonFeatureFloats ? zva_cmp_person_feature(a, b, len) : zva_cmp_face_feature(a, b, len);
  return {s, norm_of(a, floats), norm_of(b, floats)};
}

}  // namespace face_tool
