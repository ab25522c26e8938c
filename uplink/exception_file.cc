// Reading the monitor's exception file: its line format, and following the
// file as the monitor appends to it.
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "uplink/uplink_internal.h"

namespace uplink {

namespace {

// A decimal number with an optional minus sign, the whole of s.
bool whole_number(std::string_view s, long min, long max, long *out) {
  // The longest 64-bit number, -9223372036854775808, has 20 characters.
  if (s.empty() || s.size() > 20) return false;
  // strtol needs a terminating zero, which a string_view into a longer line does not have.
  std::string copy(s);
  char *end = nullptr;
  errno = 0;
  long n = strtol(copy.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || n < min || n > max) return false;
  // strtol also accepts leading blanks and a plus sign; this loop refuses " 5" and "+5". A lone
  // "-" has already failed above, as strtol stops at its start.
  for (char c : s.substr(s[0] == '-' ? 1 : 0)) {
    if (c < '0' || c > '9') return false;
  }
  *out = n;
  return true;
}

}  // namespace

bool parse_exception_line(std::string_view line, ExceptionLine *out) {
  std::string_view fields[4];
  for (int i = 0; i < 4; ++i) {
    size_t comma = line.find(',');
    // A comma must follow each of the first three fields and none the fourth: "1,2,3" fails at i =
    // 2 and "1,2,3,4,5" at i = 3.
    if ((comma == std::string_view::npos) != (i == 3)) return false;
    fields[i] = line.substr(0, comma);
    line.remove_prefix(comma == std::string_view::npos ? line.size() : comma + 1);
  }
  long v[4];
  const long kInt = 2147483647L;
  if (!whole_number(fields[0], -kInt - 1, kInt, &v[0]) || !whole_number(fields[1], -kInt - 1, kInt, &v[1]) ||
      !whole_number(fields[2], -kInt - 1, kInt, &v[2]) || !whole_number(fields[3], LONG_MIN, LONG_MAX, &v[3])) {
    return false;
  }
  *out = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), v[3]};
  return true;
}

int64_t LineFollower::read_from(int64_t offset,
                                const std::function<bool(std::string_view line, int64_t end)> &fn) const {
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A file that cannot be opened counts as one with nothing new, and the caller keeps its place.
  if (fd < 0) return offset;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return offset;
  }
  // Shorter than what was already read: the file was cut or replaced, so reading starts over.
  if (st.st_size < offset) offset = 0;
  std::string pending;
  int64_t at = offset;
  char buf[8192];
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // offset is the file position of pending[start]. From offset 100 with "ab\ncd\ne" pending,
      // the lines end at 103 and 106, and "e" waits at 106 for the rest of its line.
      int64_t end = offset + static_cast<int64_t>(nl - start + 1);
      if (!fn(std::string_view(pending).substr(start, nl - start), end)) {
        close(fd);
        return offset;
      }
      offset = end;
    }
    pending.erase(0, start);
  }
  close(fd);
  // A line still being written stays for the next call.
  return offset;
}

}  // namespace uplink
