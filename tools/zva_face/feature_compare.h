// Feature files and their comparison through zva_cmp_face_feature and
// zva_cmp_person_feature.
#ifndef TOOLS_ZVA_FACE_FEATURE_COMPARE_H
#define TOOLS_ZVA_FACE_FEATURE_COMPARE_H

#include <stddef.h>

#include <string>
#include <vector>

namespace face_tool {

// The two lengths the library compares, in floats.
constexpr size_t kFaceFeatureFloats = 512;
constexpr size_t kPersonFeatureFloats = 1536;

const char *feature_kind(size_t floats);  // "face", "person" or null

// Reads raw float32 values (the machine's byte order). With feature_floats 0
// the file must hold exactly one face or one person feature, and
// *feature_floats becomes its length; otherwise it must hold a whole number
// of features of that length.
bool read_features(const std::string &path, size_t *feature_floats, std::vector<float> *out, std::string *error);

struct Comparison {
  float similarity;  // the library's result: 0 to 1, or NaN for NaN input
  double norm_a, norm_b;
};

// Compares two features of `floats` values (512 or 1536).
Comparison compare_features(const float *a, const float *b, size_t floats);

}  // namespace face_tool

#endif  // TOOLS_ZVA_FACE_FEATURE_COMPARE_H
