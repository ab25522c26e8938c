// The platform's AI API: network slots and their state machine.
#include "accel_sim_slots.h"

#include <stdio.h>

#include <chrono>
#include <string>

#include "accel_sim_payload.h"
#include "accel_sim_state.h"

namespace accel_sim {

namespace {

// Checks the range before indexing and reports a bad id itself, so callers only translate nullptr
// into HD_ERR_PARAM. The slot's state is left for them to check.
Slot *slot_of(const char *function, uint32_t proc_id) {
  if (proc_id >= VENDOR_AI_PROC_ID_NUM) {
    complain(function, "proc_id %u out of range", proc_id);
    return nullptr;
  }
  return &sim().slots[proc_id];
}

const char *state_name(SlotState state) {
  switch (state) {
    case SlotState::kIdle: return "idle";
    case SlotState::kOpened: return "opened";
    case SlotState::kStarted: return "started";
  }
  return "?";
}

// Hands back the error code after reporting, so a caller can refuse in a single return statement.
// The slot is not changed.
int32_t refuse_state(const char *function, uint32_t proc_id, const Slot &slot, const char *what) {
  complain(function, "proc_id %u is %s%s: %s", proc_id, state_name(slot.state), slot.model_set ? " (model set)" : "",
           what);
  return HD_ERR_STATE;
}

// Describes one output layer inside the slot's work buffer, so the work buffer must have been set
// first. Both addresses come from the same offset: with pa_base 0x1000, a work buffer at 0x5000
// and a layer offset of 0x100, pa is 0x5100 and va is taken from arena offset 0x4100.
VENDOR_AI_BUF output_buf(const Arena &a, const Slot &slot, uint32_t layer) {
  const accel_sim_layer &l = slot.model.layers[layer];
  VENDOR_AI_BUF buf{};
  const uint32_t work_offset = slot.workbuf.pa - a.pa_base;
  buf.sign = VENDOR_AI_BUF_SIGN;
  buf.pa = slot.workbuf.pa + slot.model.offsets[layer];
  buf.va = va32_of(a, work_offset + slot.model.offsets[layer]);
  buf.size = static_cast<uint32_t>(layer_bytes(l));
  buf.fmt = l.fmt;
  buf.width = l.width;
  buf.height = l.height;
  buf.channel = l.channel;
  buf.batch_num = l.batch;
  // Row pitch in bytes, without padding: 80 elements of two bytes give 160.
  buf.line_ofs = l.width * accel_sim_element_size(l.fmt);
  return buf;
}

// Builds the input record the model asks for. It carries no addresses, since the caller supplies
// the memory; vendor_ai_net_get returns it, and vendor_ai_net_set compares incoming records with
// its width and height.
VENDOR_AI_BUF input_buf(const Slot &slot) {
  VENDOR_AI_BUF buf{};
  buf.sign = VENDOR_AI_BUF_SIGN;
  buf.fmt = VENDOR_AI_BUF_FMT_YUV420_SP;
  buf.width = slot.model.header.input_width;
  buf.height = slot.model.header.input_height;
  buf.channel = 2;
  buf.batch_num = 1;
  buf.line_ofs = buf.width;
  // A full luma plane plus interleaved chroma at half that size: 640 x 480 needs 460800 bytes.
  buf.size = buf.width * buf.height * 3 / 2;
  return buf;
}

// The shared part of the slot calls: record the call, apply an armed fault,
// find the slot and check the state it must be in; then run `body`.
template <typename Body>
HD_RESULT slot_call(const char *function, uint32_t proc_id, SlotState required, Body &&body) {
  Call call(function, "%u", proc_id);
  Sim &s = call.s();
  // An armed fault is answered before any check, so it takes effect even with a bad proc_id or a
  // slot in the wrong state, and it leaves the slot as it was.
  if (call.injected()) return call.code();
  Slot *slot = slot_of(function, proc_id);
  if (slot == nullptr) return HD_ERR_PARAM;
  // Before initialisation each slot call is refused here, even one whose slot is in the required
  // state.
  if (!s.inited || slot->state != required) {
    complain(function, "proc_id %u is %s, the call needs it %s", proc_id, state_name(slot->state), state_name(required));
    return HD_ERR_STATE;
  }
  return body(s, *slot);
}

}  // namespace

}  // namespace accel_sim

using namespace accel_sim;

extern "C" {

// The address of the static serves as a stable, non-null handle; nothing is stored behind it.
void *vendor_ai_cpu1_get_engine(void) {
  Call call(__func__, "%s", "");
  static int engine;
  return &engine;
}

HD_RESULT vendor_ai_cfg_set(uint32_t cfg_id, void *param) {
  Call call(__func__, "%u", cfg_id);
  Sim &s = call.s();
  if (call.injected()) return call.code();
  // Configuration belongs before vendor_ai_init and is refused afterwards. The parameter only has
  // to be non-null, as its contents are not read.
  if (s.inited || param == nullptr || cfg_id > VENDOR_AI_CFG_PROC_COUNT) {
    complain(__func__, "config %u refused", cfg_id);
    return HD_ERR_PARAM;
  }
  // Only the engine setting has an effect, because vendor_ai_init insists on it. The other
  // accepted ids just succeed.
  if (cfg_id == VENDOR_AI_CFG_PLUGIN_ENGINE) s.cfg_engine = true;
  return HD_OK;
}

HD_RESULT vendor_ai_init(void) {
  Call call(__func__, "%s", "");
  Sim &s = call.s();
  if (call.injected()) return call.code();
  if (s.inited || !s.cfg_engine) {
    complain(__func__, s.inited ? "already initialised" : "no engine configured");
    return HD_ERR_STATE;
  }
  // When the arena cannot be mapped, inited stays false and the engine setting is kept, so the
  // call can be repeated.
  if (!map_arena(s.arena)) return HD_ERR_NOMEM;
  s.inited = true;
  return HD_OK;
}

HD_RESULT vendor_ai_uninit(void) {
  Call call(__func__, "%s", "");
  Sim &s = call.s();
  if (call.injected()) return call.code();
  if (!s.inited) {
    complain(__func__, "not initialised");
    return HD_ERR_UNINIT;
  }
  // Slots still in use are dropped, but the caller is told it left them.
  bool left_open = false;
  for (Slot &slot : s.slots) {
    // A slot that only had its model set is still idle and does not count as left open, though it
    // is cleared like the others.
    left_open = left_open || slot.state != SlotState::kIdle;
    slot = Slot{};
  }
  s.inited = false;
  // The engine setting goes as well, so a new start needs vendor_ai_cfg_set before vendor_ai_init.
  s.cfg_engine = false;
  // By now everything is torn down, so HD_ERR_STATE here does not ask for a retry: a second call
  // would return HD_ERR_UNINIT.
  if (left_open) {
    complain(__func__, "networks were still open");
    return HD_ERR_STATE;
  }
  return HD_OK;
}

HD_RESULT vendor_ai_net_set(uint32_t proc_id, uint32_t param_id, void *param) {
  char args[96];
  // The argument text is prepared before the Call is made, so that the option fields appear in the
  // record. A null param takes the plain form below and is not dereferenced.
  if (param != nullptr && param_id == VENDOR_AI_NET_PARAM_CFG_JOB_OPT) {
    const auto *opt = static_cast<const VENDOR_AI_NET_CFG_JOB_OPT *>(param);
    snprintf(args, sizeof args, "%u, %u, {%d, %d, %d}", proc_id, param_id, opt->method, opt->wait_ms, opt->schd_parm);
  } else if (param != nullptr && param_id == VENDOR_AI_NET_PARAM_CFG_BUF_OPT) {
    const auto *opt = static_cast<const VENDOR_AI_NET_CFG_BUF_OPT *>(param);
    snprintf(args, sizeof args, "%u, %u, {%d, %d}", proc_id, param_id, opt->method, opt->ddr_id);
  } else {
    snprintf(args, sizeof args, "%u, %#x", proc_id, param_id);
  }
  Call call(__func__, "%s", args);
  Sim &s = call.s();
  if (call.injected()) return call.code();
  Slot *slot = slot_of(__func__, proc_id);
  if (slot == nullptr || param == nullptr) return HD_ERR_PARAM;
  if (!s.inited) return refuse_state(__func__, proc_id, *slot, "API not initialised");
  switch (param_id) {
    case VENDOR_AI_NET_PARAM_CFG_MODEL: {
      const auto *cfg = static_cast<const VENDOR_AI_NET_CFG_MODEL *>(param);
      if (slot->state != SlotState::kIdle) return refuse_state(__func__, proc_id, *slot, "set model");
      // Only the memory range is checked at this point; the image itself is parsed in
      // vendor_ai_net_open.
      if (!consistent(s.arena, cfg->pa, cfg->va, cfg->size)) {
        complain(__func__, "model pa %#x va %#x size %u is no simulated memory", cfg->pa, cfg->va, cfg->size);
        return HD_ERR_PARAM;
      }
      slot->model_set = true;
      // This copies the record of addresses and size, not the image, so the model memory must stay
      // allocated until open. Setting a model again while idle replaces the earlier record.
      slot->model_cfg = *cfg;
      return HD_OK;
    }
    case VENDOR_AI_NET_PARAM_CFG_JOB_OPT:
    case VENDOR_AI_NET_PARAM_CFG_BUF_OPT:
      // Options are checked for order alone: the model must be set and the slot not yet open.
      // Their values are not kept in the slot.
      if (slot->state != SlotState::kIdle || !slot->model_set)
        return refuse_state(__func__, proc_id, *slot, "options before the model");
      return HD_OK;
    case VENDOR_AI_NET_PARAM_CFG_WORKBUF: {
      const auto *cfg = static_cast<const VENDOR_AI_NET_CFG_WORKBUF *>(param);
      if (slot->state != SlotState::kOpened) return refuse_state(__func__, proc_id, *slot, "set work buffer");
      // The buffer must hold at least the workbuf_size from the image's header, the same figure
      // vendor_ai_net_get reports; a larger one is accepted.
      if (!consistent(s.arena, cfg->pa, cfg->va, cfg->size) || cfg->size < slot->model.header.workbuf_size) {
        complain(__func__, "work buffer pa %#x va %#x size %u refused", cfg->pa, cfg->va, cfg->size);
        return HD_ERR_PARAM;
      }
      slot->workbuf_set = true;
      // The buffer outlives a stop, so the slot can be started again without setting it anew. It
      // can be replaced only while the slot is opened, not while started.
      slot->workbuf = *cfg;
      return HD_OK;
    }
    case VENDOR_AI_NET_PARAM_IN(0): {
      const auto *buf = static_cast<const VENDOR_AI_BUF *>(param);
      if (slot->state != SlotState::kStarted) return refuse_state(__func__, proc_id, *slot, "set input");
      const VENDOR_AI_BUF want = input_buf(*slot);
      // An input width of 0 in the model header means that frames of any geometry are taken.
      const bool geometry_ok = want.width == 0 || (buf->width == want.width && buf->height == want.height);
      if (buf->sign != VENDOR_AI_BUF_SIGN || buf->fmt != VENDOR_AI_BUF_FMT_YUV420_SP || !geometry_ok ||
          buf->size < buf->width * buf->height * 3 / 2 || buf->line_ofs < buf->width ||
          !consistent(s.arena, buf->pa, buf->va, buf->size)) {
        complain(__func__, "input record refused (sign %#x fmt %#x %ux%u size %u)", buf->sign, buf->fmt, buf->width,
                 buf->height, buf->size);
        return HD_ERR_PARAM;
      }
      slot->input_set = true;
      // The record is copied but the pixels are not; they are read on each proc. A new input may
      // be set between procs, and without one the same buffer is used again.
      slot->input = *buf;
      return HD_OK;
    }
    default:
      complain(__func__, "parameter %#x not supported", param_id);
      return HD_ERR_NOT_SUPPORT;
  }
}

HD_RESULT vendor_ai_net_get(uint32_t proc_id, uint32_t param_id, void *param) {
  Call call(__func__, "%u, %#x", proc_id, param_id);
  Sim &s = call.s();
  if (call.injected()) return call.code();
  Slot *slot = slot_of(__func__, proc_id);
  if (slot == nullptr || param == nullptr) return HD_ERR_PARAM;
  if (!s.inited) return refuse_state(__func__, proc_id, *slot, "API not initialised");
  if (param_id == VENDOR_AI_NET_PARAM_CFG_WORKBUF) {
    if (slot->state != SlotState::kOpened) return refuse_state(__func__, proc_id, *slot, "get work buffer");
    auto *cfg = static_cast<VENDOR_AI_NET_CFG_WORKBUF *>(param);
    *cfg = VENDOR_AI_NET_CFG_WORKBUF{0, 0, slot->model.header.workbuf_size};
    return HD_OK;
  }
  // Everything below waits for a started slot, which is sure to have the work buffer that output
  // addresses are computed from.
  if (slot->state != SlotState::kStarted) return refuse_state(__func__, proc_id, *slot, "get layer information");
  const Model &model = slot->model;
  if (param_id == VENDOR_AI_NET_PARAM_INFO) {
    auto *info = static_cast<VENDOR_AI_NET_INFO *>(param);
    *info = VENDOR_AI_NET_INFO{};
    info->out_buf_cnt = static_cast<uint32_t>(model.layers.size());
    return HD_OK;
  }
  if (param_id == VENDOR_AI_NET_PARAM_OUT_PATH_LIST) {
    // The platform writes one word per output layer, whatever the caller has room for.
    auto *list = static_cast<uint32_t *>(param);
    for (size_t i = 0; i < model.layers.size(); ++i) list[i] = model.layers[i].path_id;
    return HD_OK;
  }
  if (param_id == VENDOR_AI_NET_PARAM_IN(0)) {
    *static_cast<VENDOR_AI_BUF *>(param) = input_buf(*slot);
    return HD_OK;
  }
  // The upper half of the parameter picks the output family and the lower half the path. Only the
  // low 16 bits of path_id are compared, so a path_id of 0x00010003 answers to 3, and the first
  // match wins if two layers share them.
  if ((param_id & 0xFFFF0000u) == VENDOR_AI_NET_PARAM_OUT(0)) {
    const uint32_t low = param_id & 0xFFFFu;
    for (size_t i = 0; i < model.layers.size(); ++i) {
      if ((model.layers[i].path_id & 0xFFFFu) == low) {
        *static_cast<VENDOR_AI_BUF *>(param) = output_buf(s.arena, *slot, static_cast<uint32_t>(i));
        return HD_OK;
      }
    }
    // Path 0 stands for the first layer when no layer's path has a zero low half, which lets a
    // caller ask for an output without fetching the path list.
    if (low == 0) {
      *static_cast<VENDOR_AI_BUF *>(param) = output_buf(s.arena, *slot, 0);
      return HD_OK;
    }
    complain(__func__, "proc_id %u has no output path %#x", proc_id, low);
    return HD_ERR_PARAM;
  }
  complain(__func__, "parameter %#x not supported", param_id);
  return HD_ERR_NOT_SUPPORT;
}

HD_RESULT vendor_ai_net_open(uint32_t proc_id) {
  const char *const function = __func__;  // the lambda's own would be operator()
  // The lambda's return type is deduced, so each return must have the same type as refuse_state,
  // hence the int32_t{...} around the codes.
  return slot_call(function, proc_id, SlotState::kIdle, [&](Sim &s, Slot &slot) {
    if (!slot.model_set) return refuse_state(function, proc_id, slot, "open before the model");
    const VENDOR_AI_NET_CFG_MODEL &cfg = slot.model_cfg;
    std::string error;
    // The range is checked again because the memory may have been released since the model was
    // set.
    if (!consistent(s.arena, cfg.pa, cfg.va, cfg.size) ||
        !parse_model(at_pa(s.arena, cfg.pa), cfg.size, &slot.model, &error)) {
      complain(function, "proc_id %u: the model image is not valid%s%s", proc_id, error.empty() ? "" : ": ",
               error.c_str());
      // Drops whatever parsing left behind. The slot stays idle with model_set still true, so open
      // can be tried again or another model set.
      slot.model = Model{};
      return int32_t{HD_ERR_PARAM};
    }
    // The network is loaded only after parsing, which fills in has_cpu_net and the network files;
    // a failure discards the parsed model too.
    if (slot.model.has_cpu_net && !cpu_net_open(&slot.model, &error)) {
      complain(function, "proc_id %u: %s", proc_id, error.c_str());
      slot.model = Model{};
      return int32_t{HD_ERR_PARAM};
    }
    slot.state = SlotState::kOpened;
    return int32_t{HD_OK};
  });
}

HD_RESULT vendor_ai_net_start(uint32_t proc_id) {
  const char *const function = __func__;  // the lambda's own would be operator()
  return slot_call(function, proc_id, SlotState::kOpened, [&](Sim &, Slot &slot) {
    // Opened does not imply a work buffer, as it is set in a separate call between open and start.
    if (!slot.workbuf_set) return refuse_state(function, proc_id, slot, "start without work buffer");
    slot.state = SlotState::kStarted;
    return int32_t{HD_OK};
  });
}

HD_RESULT vendor_ai_net_proc(uint32_t proc_id) {
  const char *const function = __func__;  // the lambda's own would be operator()
  return slot_call(function, proc_id, SlotState::kStarted, [&](Sim &s, Slot &slot) {
    if (!slot.input_set) return refuse_state(function, proc_id, slot, "proc without input");
    // The work buffer and the input must still be live memory.
    if (!consistent(s.arena, slot.workbuf.pa, slot.workbuf.va, slot.workbuf.size) ||
        !consistent(s.arena, slot.input.pa, slot.input.va, slot.input.size)) {
      complain(function, "proc_id %u: work buffer or input was released", proc_id);
      return int32_t{HD_ERR_STATE};
    }
    const auto begin = std::chrono::steady_clock::now();
    std::string error;
    if (!fill_outputs(slot.model, slot.input, at_pa(s.arena, slot.input.pa), at_pa(s.arena, slot.workbuf.pa), &error)) {
      complain(function, "proc_id %u: %s", proc_id, error.c_str());
      // The slot stays started and keeps its input, so proc can be called again. Failed runs add
      // nothing to the statistics.
      return int32_t{HD_ERR_NG};
    }
    // The time covers fill_outputs alone, without the checks before it, so proc_ns / procs is the
    // mean cost of a successful run.
    s.stats.procs += 1;
    s.stats.proc_ns += uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count());
    return int32_t{HD_OK};
  });
}

HD_RESULT vendor_ai_net_stop(uint32_t proc_id) {
  return slot_call(__func__, proc_id, SlotState::kStarted, [](Sim &, Slot &slot) {
    slot.state = SlotState::kOpened;
    // The input is forgotten while the model and work buffer stay, so a restarted slot needs a new
    // input before proc.
    slot.input_set = false;
    return int32_t{HD_OK};
  });
}

HD_RESULT vendor_ai_net_close(uint32_t proc_id) {
  return slot_call(__func__, proc_id, SlotState::kOpened, [](Sim &, Slot &slot) {
    // Clears the whole slot, including model_set and the work buffer: opening again starts from
    // setting a model. A started slot has to be stopped before it can be closed.
    slot = Slot{};
    return int32_t{HD_OK};
  });
}

}  // extern "C"
