// Feature-vector comparison: direct calls on the caller's thread, no state.
#include "zva/zva.h"

namespace {

constexpr int kFaceFeatureBytes = 2048;    // 512 floats
constexpr int kPersonFeatureBytes = 6144;  // 1536 floats

// Dot product in single precision, in index order, each product rounded
// before it is added (the project builds with -ffp-contract=off), clamped to
// [0, 1]; without -ffast-math the order of the sum is kept. A NaN sum fails
// both comparisons and is returned as it is.
float clamped_dot(const float *a, const float *b, int len, int expected_len) {
  if (len != expected_len || a == nullptr || b == nullptr) return -1.0f;
  float s = 0.0f;
  for (int i = 0; i < expected_len / int(sizeof(float)); ++i) {
    const float product = a[i] * b[i];
    s = s + product;
  }
  if (s < 0.0f) return 0.0f;
  if (s > 1.0f) return 1.0f;
  return s;
}

}  // namespace

float zva_cmp_face_feature(const float *a, const float *b, int len) {
  return clamped_dot(a, b, len, kFaceFeatureBytes);
}

float zva_cmp_person_feature(const float *a, const float *b, int len) {
  return clamped_dot(a, b, len, kPersonFeatureBytes);
}
