#include "common/library_output.h"

#include <errno.h>
#include <unistd.h>

namespace tools {

namespace {

enum EscapeState { kText = 0, kEscape = 1, kControlSequence = 2 };
constexpr char kEsc = '\033';

struct Diagnostics {
  int fd;
  bool keep_colours;
  int state = kText;
};

bool write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

ssize_t write_diagnostics(void *cookie, const char *data, size_t len) {
  auto *d = static_cast<Diagnostics *>(cookie);
  if (d->keep_colours) return write_all(d->fd, data, len) ? static_cast<ssize_t>(len) : -1;
  char kept[4096];
  for (size_t done = 0; done < len;) {
    const size_t piece = len - done < sizeof kept ? len - done : sizeof kept;
    const size_t n = strip_colour_codes(data + done, piece, kept, &d->state);
    if (!write_all(d->fd, kept, n)) return -1;
    done += piece;
  }
  return static_cast<ssize_t>(len);
}

}  // namespace

size_t strip_colour_codes(const char *in, size_t len, char *out, int *state) {
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    const char c = in[i];
    switch (*state) {
      case kText:
        if (c == kEsc) *state = kEscape;
        else out[n++] = c;
        break;
      case kEscape:  // "\e[" opens a control sequence; "\eX" is complete
        *state = c == '[' ? kControlSequence : kText;
        break;
      default:  // parameters until the final byte, '@' to '~'
        if (c >= '@' && c <= '~') *state = kText;
        break;
    }
  }
  return n;
}

FILE *divert_library_output() {
  static FILE *results = nullptr;
  if (results != nullptr) return results;
  static Diagnostics diagnostics{STDERR_FILENO, isatty(STDERR_FILENO) == 1};
  cookie_io_functions_t io{};
  io.write = write_diagnostics;
  FILE *diverted = fopencookie(&diagnostics, "w", io);
  if (diverted == nullptr) return stdout;  // no diversion, but the results still reach the user
  setvbuf(diverted, nullptr, _IOLBF, 0);
  fflush(stdout);
  results = stdout;
  // The C library lets a program point its standard streams elsewhere; the
  // libraries read `stdout` at every call.
  stdout = diverted;
  return results;
}

}  // namespace tools
