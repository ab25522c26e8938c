/*
 * Gives network tests a temporary model directory and fills it with the two files a load reads: a
 * JSON descriptor and a simulated model image. ModelRoot makes the directory the network layer's
 * model root, and its writers ask that layer for the model path, so they work only while the root
 * is set. The root is shared by the process, so a second ModelRoot would replace the first.
 * Descriptor text is built by desc_json around an optional member from yolo_member or
 * yolov3_member.
 */
#include "zva/network/net_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "zva/network/network_internal.h"
#include "zva/zva.h"

namespace test {

ModelRoot::ModelRoot() {
  std::string templ = std::filesystem::temp_directory_path() / "zva-net-XXXXXX";
  char *made = mkdtemp(templ.data());
  // EXPECT and not ASSERT, since a fatal assertion returns from the function, which a constructor
  // does not allow.
  EXPECT_NE(made, nullptr);
  dir_ = templ;
  std::filesystem::create_directories(dir_ + "/config");
  std::filesystem::create_directories(dir_ + "/etc/plugins");
  EXPECT_EQ(network_set_model_root(dir_.c_str()), 0);
}

ModelRoot::~ModelRoot() {
  // The root is changed before the directory is removed, so the layer is not left pointing at
  // deleted files.
  network_set_model_root("");
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ModelRoot::model_path(uint32_t net_id) const {
  const char *path = hw_network_model_path(net_id);
  // A null path becomes an empty string, because building a std::string from null is undefined.
  return path != nullptr ? path : "";
}

void ModelRoot::write_file(const std::string &path, const std::string &bytes) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

void ModelRoot::write_desc(uint32_t net_id, const std::string &json) const { write_file(desc_path(net_id), json); }

void ModelRoot::write_model(uint32_t net_id, const SimModel &model) const {
  accel_sim_model_header header{};
  header.magic = ACCEL_SIM_MODEL_MAGIC;
  header.version = ACCEL_SIM_MODEL_VERSION;
  header.layer_count = static_cast<uint16_t>(model.layers.size());
  header.input_width = model.input_width;
  header.input_height = model.input_height;
  header.class_num = model.class_num;
  std::vector<accel_sim_layer> records;
  // Runs parallel to records, with null for a layer without canned data. The pointers borrow from
  // model, which must stay unchanged until the image is written.
  std::vector<const void *> canned;
  uint32_t work = model.extra_workbuf;
  for (const SimLayer &l : model.layers) {
    accel_sim_layer r{};
    r.path_id = l.path_id;
    r.width = l.width;
    r.height = l.height;
    r.channel = l.channel;
    r.batch = l.batch;
    r.fmt = l.fmt;
    r.fill = l.fill;
    r.value = l.value;
    for (int i = 0; i < 6; ++i) r.params[i] = l.params[i];
    records.push_back(r);
    canned.push_back(l.canned.empty() ? nullptr : l.canned.data());
    const uint32_t bytes = l.width * l.height * l.channel * l.batch * accel_sim_element_size(l.fmt);
    work += (bytes + ACCEL_SIM_LAYER_ALIGN - 1) / ACCEL_SIM_LAYER_ALIGN * ACCEL_SIM_LAYER_ALIGN;
  }
  header.workbuf_size = work;
  ASSERT_EQ(accel_sim_write_model(model_path(net_id).c_str(), &header, records.data(), canned.data()), 0);
}

// extra is one or more finished members without a leading comma. Nothing is escaped, and an empty
// type leaves the member out.
std::string desc_json(int width, int height, const std::string &type, const std::string &extra) {
  std::string json = "{\"input_width\": " + std::to_string(width) + ", \"input_height\": " + std::to_string(height) +
                     ", \"version\": 2, \"quant\": 1, \"framework\": \"CAFFE\"";
  if (!type.empty()) json += ", \"type\": \"" + type + "\"";
  if (!extra.empty()) json += ", " + extra;
  return json + "}";
}

// Both thresholds are pasted as raw JSON text, so a caller chooses the exact spelling of the
// value.
std::string yolo_member(const std::string &name, int bottom_num, int class_num, const char *nms, const char *conf) {
  return "\"" + name + "\": {\"bottom_num\": " + std::to_string(bottom_num) +
         ", \"class_num\": " + std::to_string(class_num) + ", \"nms_threshold\": " + nms +
         ", \"confindence_threshold\": " + conf + "}";
}

std::string yolov3_member(int class_num, const std::string &path_ids) {
  return "\"yolov3\": {\"class_num\": " + std::to_string(class_num) +
         ", \"mask_group_num\": 3, \"bottom_num\": 3, \"nms_threshold\": 0.45, \"confindence_threshold\": 0.5, "
         "\"outlayer_path_list\": " + path_ids +
         ", \"biases\": [10, 14, 23, 27, 37, 58, 81, 82, 135, 169, 344, 319, 0, 0, 0, 0, 0, 0], "
         "\"mask\": [6, 7, 8, 3, 4, 5, 0, 1, 2], \"anchors_scale\": [32, 16, 8]}";
}

accel_sim_stats sim_stats() {
  accel_sim_stats stats{};
  accel_sim_get_stats(&stats);
  return stats;
}

}  // namespace test
