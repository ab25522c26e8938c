// The four-piece diagnostic text of libzva: tag, level colour, message, reset.
// Every diagnostic of the library goes through these macros so the tag and
// colours cannot drift; __func__ names the reporting operation.
#ifndef ZVA_ZVA_LOG_INTERNAL_H
#define ZVA_ZVA_LOG_INTERNAL_H

#include "qmb/msg.h"

#define ZVA_LOG_TAG "\033[0;43m[libzva]\033[0m "
#define ZVA_COLOR_ERROR "\033[1;31m"
#define ZVA_COLOR_WARN "\033[1;33m"
#define ZVA_COLOR_INFO "\033[1;36m"
#define ZVA_COLOR_RESET "\033[0m"

// Reports as `name`, for steps that report under their own operation's name.
#define ZVA_LOG_AS(name, level, color, fmt, ...) \
  msg_debug((level), (name), __LINE__, ZVA_LOG_TAG color fmt ZVA_COLOR_RESET __VA_OPT__(, ) __VA_ARGS__)

#define ZVA_LOG(level, color, fmt, ...) ZVA_LOG_AS(__func__, level, color, fmt __VA_OPT__(, ) __VA_ARGS__)

#define ZVA_ERR(fmt, ...) ZVA_LOG(3, ZVA_COLOR_ERROR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZVA_WARN(fmt, ...) ZVA_LOG(2, ZVA_COLOR_WARN, fmt __VA_OPT__(, ) __VA_ARGS__)
#define ZVA_INFO(fmt, ...) ZVA_LOG(1, ZVA_COLOR_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)

#endif  // ZVA_ZVA_LOG_INTERNAL_H
