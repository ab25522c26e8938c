// Accelerator memory of the network layer: model images from the CNN pool,
// named buffers, and reading model files into them.
#include <stdint.h>
#include <stdio.h>

#include <limits>

#include "hd_common_mem.h"
#include "zva/zva.h"
#include "zva/zva_log_internal.h"

namespace {

constexpr int kErrGetBlock = -10;
constexpr int kErrNoPa = -51;
constexpr int kErrNoMap = -1;

const hdal_mem kEmptyMem = {0, nullptr, 0, -1};

// Size of an open file, restoring the position to its start; -1 when it
// cannot be told or does not fit the 32-bit sizes of accelerator memory.
long file_size(FILE *file) {
  if (fseek(file, 0, SEEK_END) != 0) return -1;
  const long size = ftell(file);
  if (fseek(file, 0, SEEK_SET) != 0) return -1;
  return size > std::numeric_limits<int32_t>::max() ? -1 : size;
}

}  // namespace

extern "C" {

int model_hdal_mem_get(hdal_mem *mem, uint32_t size, uint32_t ddr_id) {
  const HD_COMMON_MEM_VB_BLK blk = hd_common_mem_get_block(HD_COMMON_MEM_CNN_POOL + ddr_id, size, HD_COMMON_MEM_DDR_ID0);
  if (blk == HD_COMMON_MEM_VB_INVALID_BLK) {
    ZVA_ERR("hd_common_mem_get_block fail");
    return kErrGetBlock;
  }
  const uint32_t pa = hd_common_mem_blk2pa(blk);
  if (pa == 0) {
    ZVA_ERR("not get buffer, pa=%08x", pa);
    hd_common_mem_release_block(blk);  // the block would be lost otherwise
    return kErrNoPa;
  }
  void *va = hd_common_mem_mmap(HD_COMMON_MEM_MEM_TYPE_CACHE, pa, size);
  if (va == nullptr) {
    const HD_RESULT ret = hd_common_mem_munmap(nullptr, size);
    hd_common_mem_release_block(blk);
    if (ret != HD_OK) {
      ZVA_ERR("mem unmap fail");
      return ret;
    }
    return kErrNoMap;
  }
  *mem = hdal_mem{pa, va, size, blk};
  return 0;
}

int model_hdal_mem_release(hdal_mem *mem) {
  if (mem->va != nullptr) {
    const HD_RESULT ret = hd_common_mem_munmap(mem->va, mem->size);
    if (ret != HD_OK) {
      ZVA_ERR("mem_uninit : (g_mem.va)hd_common_mem_munmap fail.");
      return ret;
    }
  }
  const HD_RESULT ret = hd_common_mem_release_block(mem->blk);
  if (ret != HD_OK) {
    ZVA_ERR("mem_uninit : (g_mem.pa)hd_common_mem_release_block fail.");
    return ret;
  }
  *mem = kEmptyMem;
  return 0;
}

int hdal_mem_alloc(hdal_mem *mem, const char *name, uint32_t size) {
  uint32_t pa = 0;
  void *va = nullptr;
  const HD_RESULT ret = hd_common_mem_alloc(name, &pa, &va, size, HD_COMMON_MEM_DDR_ID0);
  if (ret != HD_OK) {
    ZVA_INFO("hd_common_mem_alloc fail!!!ret is %d", ret);
    return ret;
  }
  *mem = hdal_mem{pa, va, size, -1};
  return 0;
}

int hdal_mem_free(hdal_mem *mem) {
  const HD_RESULT ret = hd_common_mem_free(mem->pa, mem->va);
  if (ret == HD_OK) *mem = kEmptyMem;
  return ret;
}

int _getsize_model(const char *path) {
  FILE *file = path != nullptr ? fopen(path, "rb") : nullptr;
  if (file == nullptr) {
    ZVA_ERR("get bin(%s) size fail", path != nullptr ? path : "");
    return -1;
  }
  const long size = file_size(file);
  fclose(file);
  return static_cast<int>(size);
}

int load_bin_file_to_mem(const char *path, hdal_mem *mem) {
  FILE *file = path != nullptr ? fopen(path, "rb") : nullptr;
  if (file == nullptr) {
    ZVA_ERR("cannot read %s", path != nullptr ? path : "");
    return -1;
  }
  const long size = file_size(file);
  // On failure mem->size keeps the mapped size, which its release needs.
  if (size < 0) {
    ZVA_ERR("getting %s size failed", path);
    fclose(file);
    return static_cast<int>(size);
  }
  // A file that grew since its size was taken must not run past the memory.
  const size_t got = static_cast<uint64_t>(size) <= mem->size ? fread(mem->va, 1, static_cast<size_t>(size), file) : 0;
  if (got < static_cast<size_t>(size)) {
    ZVA_ERR("read size < %ld", size);
    fclose(file);
    return -1;
  }
  mem->size = static_cast<uint32_t>(size);
  fclose(file);
  return static_cast<int>(size);
}

}  // extern "C"
