// The direct calls that wrap the image and quality operations: argument
// checks, the records they form, and what they pass on.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "zva/zva.h"

namespace {

using Messages = std::vector<std::string>;

// A YUV420 semi-planar image whose every byte differs from its neighbours.
std::vector<uint8_t> pattern(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = uint8_t(i * 7 + i / 13);
  return v;
}

class DirectCalls : public testing::Test {
 protected:
  test::DebugLogOn log_{1};
};

TEST_F(DirectCalls, ResizeRefusesMissingArguments) {
  uint8_t src[64] = {}, dst[64] = {};
  const img_desc sd = {4, 4, 4}, dd = {2, 2, 2};
  struct Case {
    uint8_t *s;
    const img_desc *sdesc;
    uint8_t *d;
    const img_desc *ddesc;
  } cases[] = {{nullptr, &sd, dst, &dd}, {src, nullptr, dst, &dd}, {src, &sd, nullptr, &dd}, {src, &sd, dst, nullptr}};
  for (const Case &c : cases) {
    test::StdoutCapture out;
    EXPECT_EQ(zva_img_resize_bl(c.s, c.sdesc, c.d, c.ddesc), -1);
    EXPECT_EQ(test::zva_messages(out.text()), Messages{"Invalid args."});
  }
}

TEST_F(DirectCalls, ResizeFormsTheImageRecordsAndPassesTheResultOn) {
  // Stride, width and height reach the resize in that order: a padded source
  // and destination give the same pixels as the bare operation.
  const img_desc sd = {40, 36, 20}, dd = {24, 18, 10};
  const std::vector<uint8_t> src = pattern(40 * 20 * 3 / 2);
  std::vector<uint8_t> got(24 * 10 * 3 / 2, 0xEE), want(got);
  ASSERT_EQ(zva_img_resize_bl(const_cast<uint8_t *>(src.data()), &sd, got.data(), &dd), 0);
  const img_buf s = {const_cast<uint8_t *>(src.data()), 40, 36, 20};
  img_buf d = {want.data(), 24, 18, 10};
  ASSERT_EQ(img_resize_bl(&s, &d), 0);
  EXPECT_EQ(got, want);

  const img_desc too_wide = {513, 513, 10};
  std::vector<uint8_t> big(513 * 10 * 3 / 2);
  test::StdoutCapture out;
  EXPECT_EQ(zva_img_resize_bl(const_cast<uint8_t *>(src.data()), &sd, big.data(), &too_wide), -1);
  EXPECT_EQ(test::zva_messages(out.text()), Messages{"Invalid args."});
}

TEST_F(DirectCalls, CropCopiesTheWindowAndWritesTheRecordsBack) {
  // 8 x 8 source, 4 x 4 window at (0.5, 0.25): luma rows 2-5, columns 4-7.
  std::vector<uint8_t> src = pattern(8 * 8 * 3 / 2);
  std::vector<uint8_t> dst(4 * 4 * 3 / 2, 0xEE);
  uint8_t *dst_data = dst.data();
  const img_desc sd = {8, 8, 8};
  img_desc dd = {99, 4, 4};  // the stride is not used and comes back as it was
  const float offset[2] = {0.5f, 0.25f};
  ASSERT_EQ(zva_crop_img(src.data(), &sd, &dst_data, &dd, offset), 0);
  EXPECT_EQ(dst_data, dst.data());
  EXPECT_EQ(dd.stride, 99u);
  EXPECT_EQ(dd.width, 4u);
  EXPECT_EQ(dd.height, 4u);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(dst[r * 4 + c], src[(2 + r) * 8 + 4 + c]) << r << " " << c;
  }
  // Chroma rows from row y0 / 2 = 1 of the source chroma plane.
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(dst[16 + r * 4 + c], src[64 + (1 + r) * 8 + 4 + c]) << r << " " << c;
  }
}

// The whole image of odd sizes is E(w) x E(h) x 3/2 bytes: all of them come
// over, the last chroma row included.
TEST_F(DirectCalls, CropOfTheWholeOddImageCopiesAllOfIt) {
  const img_desc sd = {97, 97, 73};
  img_desc dd = sd;
  std::vector<uint8_t> src = pattern(98 * 74 * 3 / 2);
  std::vector<uint8_t> dst(src.size(), 0xEE);
  uint8_t *dst_data = dst.data();
  const float offset[2] = {0.0f, 0.0f};
  ASSERT_EQ(zva_crop_img(src.data(), &sd, &dst_data, &dd, offset), 0);
  EXPECT_EQ(dst, src);
}

TEST_F(DirectCalls, CropRefusesMissingArgumentsAndWindowsItCannotCut) {
  std::vector<uint8_t> src = pattern(8 * 8 * 3 / 2);
  std::vector<uint8_t> dst(4 * 4 * 3 / 2, 0xEE);
  uint8_t *dst_data = dst.data();
  uint8_t *null_data = nullptr;
  const img_desc sd = {8, 8, 8};
  img_desc dd = {4, 4, 4};
  const float offset[2] = {0.0f, 0.0f};
  struct Case {
    uint8_t *s;
    const img_desc *sdesc;
    uint8_t **d;
    img_desc *ddesc;
    const float *off;
  } cases[] = {
      {nullptr, &sd, &dst_data, &dd, offset}, {src.data(), nullptr, &dst_data, &dd, offset},
      {src.data(), &sd, nullptr, &dd, offset}, {src.data(), &sd, &null_data, &dd, offset},
      {src.data(), &sd, &dst_data, nullptr, offset}, {src.data(), &sd, &dst_data, &dd, nullptr},
  };
  for (const Case &c : cases) {
    test::StdoutCapture out;
    EXPECT_EQ(zva_crop_img(c.s, c.sdesc, c.d, c.ddesc, c.off), -1);
    EXPECT_EQ(test::zva_messages(out.text()), Messages{"Invalid args."});
  }
  // A window the crop refuses is reported by the crop and is a failure, with
  // nothing written.
  const float outside[][2] = {{0.75f, 0.0f}, {0.0f, 0.7f}, {4096.0f, 0.0f}};
  for (const auto &o : outside) {
    test::StdoutCapture out;
    EXPECT_EQ(zva_crop_img(src.data(), &sd, &dst_data, &dd, o), -1) << o[0] << " " << o[1];
    EXPECT_EQ(test::zva_messages(out.text()), Messages{"Invalid args"});
  }
  EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0xEE));
}

TEST_F(DirectCalls, IouOfTwoBoxes) {
  EXPECT_FLOAT_EQ(zva_get_iou(0, 0, 0.5f, 0.5f, 0.25f, 0.25f, 0.75f, 0.75f), 1.0f / 7.0f);
  EXPECT_EQ(zva_get_iou(0, 0, 0.5f, 0.5f, 0.5f, 0, 1, 0.5f), 0.0f);
  EXPECT_EQ(zva_get_iou(0.1f, 0.2f, 0.6f, 0.9f, 0.1f, 0.2f, 0.6f, 0.9f), 1.0f);
  // The first four arguments are the first box: an asymmetric pair tells.
  const bbox a = {0.0f, 0.0f, 0.4f, 0.2f}, b = {0.1f, 0.1f, 0.3f, 0.9f};
  EXPECT_EQ(zva_get_iou(a.x1, a.y1, a.x2, a.y2, b.x1, b.y1, b.x2, b.y2), get_iou(&a, &b));
}

face_iqa_req face_request(std::vector<uint8_t> &image) {
  constexpr uint32_t kSize = 120;
  image.resize(kSize * kSize);
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) image[y * kSize + x] = uint8_t((x * 37 + y * 11) % 200 + (x % 7) * 5);
  }
  face_iqa_req r = {};
  r.image = image.data();
  r.image_size = kSize;
  r.check = 1;
  r.face_w = 150;
  r.face_h = 190;
  r.angles[0] = 12.0f;
  r.angles[1] = -4.0f;
  const uint16_t points[5][2] = {{40, 45}, {80, 44}, {60, 65}, {45, 90}, {78, 91}};
  memcpy(r.landmarks, points, sizeof(points));
  r.single_channel = 1;
  return r;
}

TEST_F(DirectCalls, FaceQualityPassesTheRequestFieldsInOrder) {
  std::vector<uint8_t> image;
  face_iqa_req req = face_request(image), direct = req;
  const int want = zva_iqa(direct.image, direct.single_channel, direct.face_w, direct.face_h, direct.image_size,
                           direct.check, direct.landmarks, direct.angles, &direct.result);
  ASSERT_EQ(want, 0);
  EXPECT_EQ(zva_face_iqa(&req), want);
  EXPECT_EQ(memcmp(&req.result, &direct.result, sizeof(req.result)), 0);
  EXPECT_EQ(memcmp(req.landmarks, direct.landmarks, sizeof(req.landmarks)), 0);
  EXPECT_NE(req.landmarks[0][0], 40);  // moved into the 40 x 40 face image
}

TEST_F(DirectCalls, FaceQualityFailures) {
  {
    test::StdoutCapture out;
    EXPECT_EQ(zva_face_iqa(nullptr), -1);
    EXPECT_EQ(test::zva_messages(out.text()), Messages{"Invalid args."});
  }
  std::vector<uint8_t> image;
  face_iqa_req req = face_request(image);
  req.check = 0;
  EXPECT_EQ(zva_face_iqa(&req), 255);
}

}  // namespace
