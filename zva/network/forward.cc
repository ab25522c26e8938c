// Forward pass: staging host inputs in accelerator memory, pushing the input,
// running the network and handing its outputs to post-processing; and the
// fixed-point conversion of output tensors. Worker thread only.
#include <stdio.h>
#include <string.h>

#include "vendor_ai.h"
#include "zva/image/image_internal.h"
#include "zva/network/network_internal.h"
#include "zva/zva_log_internal.h"

namespace {

// Runs one network on one input: a buffer with a physical address goes straight to the
// accelerator, while any other is first copied into input_buffer. That staging buffer serves
// whichever network asks and is replaced when too small, so an address from hw_network_get_input
// holds only until a larger network needs room. input_open must flush and record the chosen buffer
// before it is pushed; the run and post_forward follow in that order.
constexpr int kErrAlloc = -19;

}  // namespace

extern "C" {

// buf->size is the request on entry and the allocator's figure on return. A failed allocation
// gives -19, a null mapping -1.
int zva_alloc_buffer(zva_buffer *buf) {
  hdal_mem mem = {0, nullptr, 0, -1};
  if (hdal_mem_alloc(&mem, "ai_in_buf", buf->size) != 0) {
    printf("alloc ai_in_buf fail\r\n");
    return kErrAlloc;
  }
  buf->va = mem.va;
  buf->pa = mem.pa;
  buf->size = mem.size;
  if (buf->va == nullptr) {
    ZVA_ERR("zva malloc failed.");
    return -1;
  }
  return 0;
}

void zva_free_buffer(zva_buffer *buf) {
  // Skips a buffer that is not fully described, such as a zeroed one. The fields are left as they
  // were after a release, so the caller must reset or refill them.
  if (buf == nullptr || buf->va == nullptr || buf->size == 0 || buf->pa == 0) return;
  hdal_mem mem = {static_cast<uint32_t>(buf->pa), buf->va, buf->size, -1};
  hdal_mem_free(&mem);
}

int zva_flush_cache(void *va, uint32_t size) { return hd_common_mem_flush_cache(va, size); }

int hw_network_get_input(uint32_t net_id, zva_buffer *out) {
  hw_network *net = hw_network_entry(net_id);
  if (!hw_network_inited()) {
    ZVA_ERR("network ctx not inited.");
    return -1;
  }
  if (net == nullptr || out == nullptr) {
    ZVA_ERR("invalid args.");
    return -1;
  }
  if (!net->loaded) {
    ZVA_ERR("network %u not load.", net_id);
    return -1;
  }
  const uint32_t room = hw_network_staging_bytes(net);
  // Reallocates only when the image outgrows the buffer; a smaller network reuses it as it is.
  if (room > input_buffer.size) {
    zva_free_buffer(&input_buffer);
    input_buffer.size = room;
    if (zva_alloc_buffer(&input_buffer) != 0) {
      // Drops the freed addresses and the size, so that the next call allocates again instead of
      // handing out released memory.
      input_buffer = zva_buffer{};
      ZVA_ERR("alloc input buffer failed.");
      return -1;
    }
  }
  out->va = input_buffer.va;
  out->pa = input_buffer.pa;
  // The network's own input size, not the capacity of the staging buffer, which may have been
  // grown for a larger network.
  out->size = net->input_size;
  return 0;
}

}  // extern "C"

uint32_t hw_network_staging_bytes(const hw_network *net) {
  // The load refused every geometry whose image does not fit 32 bits.
  return static_cast<uint32_t>(yuv420sp_image_bytes(net->input_desc.stride, net->input_desc.height));
}

extern "C" {

int input_open(hw_network *net, zva_buffer *buf) {
  // Writes the CPU's cached data back to memory, where the accelerator reads it.
  const int ret = zva_flush_cache(buf->va, buf->size);
  if (ret != 0) {
    ZVA_INFO("hd_common_mem_flush_cache fail, ret is %d", ret);
    return ret;
  }
  net->in_buf.pa = static_cast<uint32_t>(buf->pa);
  // in_buf keeps addresses as 32-bit values, so both must lie below 4 GiB.
  net->in_buf.va = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buf->va));
  return 0;
}

int input_close(hw_network *net) {
  if (net->in_buf.pa != 0 && net->in_buf.va != 0) {
    hdal_mem mem = {net->in_buf.pa, reinterpret_cast<void *>(static_cast<uintptr_t>(net->in_buf.va)), net->in_buf.size, -1};
    hdal_mem_free(&mem);
  }
  return 0;
}

int hw_network_forward(uint32_t net_id, zva_buffer *in, zva_buffer *out) {
  if (net_id >= NET_ID_NUM || in == nullptr || out == nullptr || in->va == nullptr || out->va == nullptr) {
    ZVA_ERR("invalid args.");
    return -1;
  }
  if (!hw_network_inited()) {
    ZVA_ERR("network ctx not inited.");
    return -1;
  }
  hw_network *net = hw_network_entry(net_id);
  if (!net->loaded) {
    ZVA_ERR("network %u not load.", net_id);
    return -1;
  }
  net_desc *desc = network_get_desc(net_id);
  if (desc == nullptr) {
    ZVA_ERR("Failed to load desc file for model %d.", static_cast<int>(net_id));
    return -1;
  }
  // The accelerator reads input_size bytes whichever memory it is given.
  if (in->size < net->input_size) {
    ZVA_ERR("input of %u bytes is smaller than the network input (%u).", in->size, net->input_size);
    return -1;
  }
  zva_buffer staged{};
  zva_buffer *chosen = in;
  if (in->pa == 0) {
    if (hw_network_get_input(net_id, &staged) != 0) {
      ZVA_ERR("get network %d input buffer failed.", static_cast<int>(net_id));
      return -1;
    }
    // staged.size is the network's input_size, and the size check above ensures that the source
    // holds that many bytes.
    memcpy(staged.va, in->va, staged.size);
    zva_flush_cache(staged.va, staged.size);
    chosen = &staged;
  }
  int ret = input_open(net, chosen);
  if (ret != 0) {
    ZVA_ERR("proc_id(%u) input image open fail !! ret is %d\n", net->proc_id, ret);
    return -1;
  }
  // in_buf was filled by input_open just before; pushing it earlier would hand over the addresses
  // of a previous call.
  ret = vendor_ai_net_set(net->proc_id, VENDOR_AI_NET_PARAM_IN(0), &net->in_buf);
  if (ret != HD_OK) {
    ZVA_ERR("proc_id(%u) push input fail !!ret is %d\n", net->proc_id, ret);
    return -1;
  }
  ret = vendor_ai_net_proc(net->proc_id);
  if (ret != HD_OK) {
    ZVA_ERR("proc_id(%u) do net proc fail !! ret is %d\n", net->proc_id, ret);
    return -1;
  }
  ret = post_forward(net, desc, static_cast<int>(net_id), out);
  if (ret != 0) {
    ZVA_ERR("proc_id(%u) do net post_process fail !! ret is %d\n", net->proc_id, ret);
    return -1;
  }
  return 0;
}

int network_get_input(uint32_t net_id, zva_buffer *out) { return hw_network_get_input(net_id, out); }

int network_forward(uint32_t net_id, zva_buffer *in, zva_buffer *out) { return hw_network_forward(net_id, in, out); }

int vendor_ai_cpu_util_fixed2float(void *src, uint32_t fmt, float *dst, uint32_t count, float scale) {
  // fmt packs the element type and the point position. The type picks the 8-bit or 16-bit
  // converter; any other type leaves dst unwritten.
  const int8_t pos = VENDOR_AI_BUF_FMT_POS(fmt);
  switch (VENDOR_AI_BUF_FMT_TYPE(fmt)) {
    case VENDOR_AI_BUF_TYPE_INT8: int8tofloat_neon(static_cast<const int8_t *>(src), dst, pos, count, scale); break;
    case VENDOR_AI_BUF_TYPE_INT16: int16tofloat_neon(static_cast<const int16_t *>(src), dst, pos, count, scale); break;
    default: ZVA_ERR("vendor_ai_cpu_util_fixed2float: Not support for this input format(%#x)", fmt); break;
  }
  return 0;
}

}  // extern "C"
