// The uplink's one configuration file. It holds the device's secret (a
// password or the path of its private key), so it must be readable by root
// only; anything else is refused rather than used.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "uplink/uplink_internal.h"

namespace uplink {

namespace {

// Turns a key=value text file into a checked Config. load_config opens the file, checks the open
// descriptor, reads the text and passes it to parse_config, which trims each line and has set_key
// convert and store one value. Rules that span several keys are tested after the last line, and
// the caller's Config is written only when all of them hold. Failures return false with a message
// in error.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The copy supplies the terminating NUL that strtol needs and a string_view lacks. Empty text,
// trailing characters as in "12x", and overflow are refused, leaving *out untouched.
bool to_long(std::string_view v, long min, long max, long *out) {
  std::string s(v);
  char *end = nullptr;
  errno = 0;
  long n = strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0 || n < min || n > max) return false;
  *out = n;
  return true;
}

bool to_int(std::string_view v, int min, int max, int *out) {
  long n = 0;
  if (!to_long(v, min, max, &n)) return false;
  *out = static_cast<int>(n);
  return true;
}

bool to_u64(std::string_view v, uint64_t min, uint64_t max, uint64_t *out) {
  std::string s(v);
  char *end = nullptr;
  errno = 0;
  unsigned long long n = strtoull(s.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps: "-18446744073709547520" would come out as 4096 and
  // pass a range check, hence the test for '-'.
  if (s.empty() || s[0] == '-' || *end != '\0' || errno != 0 || n < min || n > max) return false;
  *out = n;
  return true;
}

bool to_rate(std::string_view v, double *out) {
  std::string s(v);
  char *end = nullptr;
  double d = strtod(s.c_str(), &end);
  // Written as a negated range so that NaN, which strtod can parse and which fails both
  // comparisons, is refused too.
  if (s.empty() || *end != '\0' || !(d > 0 && d <= 1000)) return false;
  *out = d;
  return true;
}

// One key: false when the value is out of range.
bool set_key(std::string_view key, std::string_view value, Config *c, bool *known) {
  *known = true;
  // The comma stores first and then yields the verdict. A refused value does stay in *c, which is
  // harmless because parse_config drops its copy on failure.
  if (key == "device") return c->device = value, topic_level_ok(value);
  if (key == "prefix") return c->prefix = value, topic_level_ok(value);
  if (key == "host") return c->host = value, !value.empty();
  if (key == "port") return to_int(value, 1, 65535, &c->port);
  if (key == "cafile") return c->cafile = value, !value.empty();
  // These four accept any value, even an empty one; parse_config judges them in combination.
  if (key == "certfile") return c->certfile = value, true;
  if (key == "keyfile") return c->keyfile = value, true;
  if (key == "username") return c->username = value, true;
  if (key == "password") return c->password = value, true;
  if (key == "keepalive_s") return to_int(value, 5, 3600, &c->keepalive_s);
  if (key == "status_period_s") return to_int(value, 1, 86400, &c->status_period_s);
  if (key == "detections_per_s") return to_rate(value, &c->detections_per_s);
  if (key == "spool_dir") return c->spool_dir = value, !value.empty() && value[0] == '/';
  if (key == "spool_max_bytes") return to_u64(value, 4096, 1ull << 32, &c->spool_max_bytes);
  if (key == "retry_min_ms") return to_int(value, 10, 600000, &c->retry_min_ms);
  if (key == "retry_max_ms") return to_int(value, 10, 3600000, &c->retry_max_ms);
  if (key == "forward_log") {
    int on = 0;
    // The trailing true matters: without it a valid forward_log=0 would yield false and be
    // reported as a bad value.
    return to_int(value, 0, 1, &on) && ((c->forward_log = on != 0), true);
  }
  *known = false;
  return false;
}

}  // namespace

// Accepts 1 to 64 characters, which keeps out '/', '+' and '#', characters with a meaning of their
// own in MQTT topics.
bool topic_level_ok(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

bool parse_config(std::string_view text, Config *config, std::string *error) {
  Config c;
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    line = trim(line);
    // '#' starts a comment only at the beginning of a line; after a value it is part of that
    // value.
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first '=', so password=a=b gives the value a=b.
    size_t eq = line.find('=');
    std::string where = "line " + std::to_string(line_no);
    if (eq == std::string_view::npos) {
      *error = where + ": not key=value";
      return false;
    }
    std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    bool known = false;
    // The message names the key but not the value, which may be the secret. A repeated key
    // overwrites the earlier one.
    if (!set_key(key, value, &c, &known)) {
      *error = where + (known ? ": bad value for " : ": unknown key ") + std::string(key);
      return false;
    }
  }
  if (c.device.empty() || c.prefix.empty()) {
    *error = "device and prefix are needed (letters, digits, '-', '_', '.')";
    return false;
  }
  if (c.cafile.empty()) {
    *error = "cafile is needed: the broker's certificate is always checked";
    return false;
  }
  if (c.certfile.empty() != c.keyfile.empty()) {
    *error = "certfile and keyfile go together";
    return false;
  }
  // The pair check above has run, so an empty certfile implies an empty keyfile and testing one is
  // enough.
  if (c.certfile.empty() && (c.username.empty() || c.password.empty())) {
    *error = "a username and password, or a certfile and keyfile, are needed";
    return false;
  }
  if (c.retry_max_ms < c.retry_min_ms) {
    *error = "retry_max_ms is below retry_min_ms";
    return false;
  }
  *config = c;
  return true;
}

bool load_config(const char *path, Config *config, std::string *error) {
  // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = std::string("cannot open it: ") + strerror(errno);
    return false;
  }
  struct stat st;
  // Checks the descriptor rather than the path, so the file examined is the one read below.
  if (g_uplink_os.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = "not a regular file";
    return false;
  }
  // 077 covers all group and other bits: 0400 and 0600 pass, 0640 leaves 040 and is refused.
  if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
    close(fd);
    *error = "it holds the device's secret and must be owned by root with no access for group or others "
             "(chown root, chmod 0400), refusing it";
    return false;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A read interrupted by a signal is repeated, not taken for the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so text exceeds the limit by at most one buffer; exactly 65536
    // bytes are accepted.
    if (text.size() > (64u << 10)) {
      close(fd);
      *error = "longer than 64 KiB";
      return false;
    }
  }
  close(fd);
  return parse_config(text, config, error);
}

}  // namespace uplink
