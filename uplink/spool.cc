// The on-disk spool (see uplink_internal.h for its files). Records are
// appended at the end of "spool"; acknowledged ones stay there as a dead
// prefix until the file is compacted. Only the records' places are kept in
// memory, so a full spool costs a few bytes a record.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "uplink/uplink_internal.h"

namespace uplink {

namespace {

constexpr uint32_t kRecordMagic = 0x55504c31;  // "UPL1"

struct RecordHeader {
  uint32_t magic;
  uint32_t size;  // the whole record: header, topic, payload
  uint64_t seq;
  int64_t exception_end;
  uint16_t topic_len;
  uint8_t retain;
  uint8_t reserved;
  uint32_t payload_len;
};
static_assert(sizeof(RecordHeader) == 32);

// All len bytes at offset, read into p or written from it.
bool transfer(int fd, char *p, size_t len, uint64_t offset, bool writing) {
  while (len > 0) {
    ssize_t n = writing ? pwrite(fd, p, len, static_cast<off_t>(offset)) : pread(fd, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

bool write_all(int fd, const void *data, size_t len, uint64_t offset) {
  return transfer(fd, const_cast<char *>(static_cast<const char *>(data)), len, offset, true);
}

bool read_all(int fd, void *data, size_t len, uint64_t offset) {
  return transfer(fd, static_cast<char *>(data), len, offset, false);
}

}  // namespace

Spool::~Spool() {
  if (fd_ >= 0) {
    sync();
    close(fd_);
  }
}

bool Spool::open(const std::string &dir, uint64_t max_bytes, std::string *error) {
  dir_ = dir;
  max_bytes_ = max_bytes;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot create " + dir + ": " + strerror(errno);
    return false;
  }
  FILE *state = fopen((dir + "/state").c_str(), "re");
  unsigned long long epoch = 0, head = 0, next = 0;
  long long exception_offset = 0;
  if (state != nullptr) {
    if (fscanf(state, "%llu %llu %llu %lld", &epoch, &head, &next, &exception_offset) != 4) epoch = 0;
    fclose(state);
  }
  if (epoch == 0) {
    // A new spool starts a new numbering; consumers tell the two apart by it.
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<uint64_t>(g_uplink_os.wall_clock());
    epoch = (r & ((1ull << 53) - 1)) | 1;
    head = next = 1;
    exception_offset = 0;
    state_dirty_ = true;
  }
  epoch_ = epoch;
  saved_head_ = head;
  next_seq_ = next > 0 ? next : 1;
  exception_offset_ = exception_offset;
  fd_ = ::open((dir + "/spool").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    *error = "cannot open " + dir + "/spool: " + strerror(errno);
    return false;
  }
  if (!scan(error)) return false;
  if (state_dirty_ && !write_state()) {
    *error = "cannot write " + dir + "/state: " + strerror(errno);
    return false;
  }
  return true;
}

bool Spool::scan(std::string *error) {
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    *error = std::string("cannot read the spool: ") + strerror(errno);
    return false;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size), at = 0;
  while (at + sizeof(RecordHeader) <= size) {
    RecordHeader h;
    if (!read_all(fd_, &h, sizeof h, at)) break;
    if (h.magic != kRecordMagic || h.size != sizeof h + h.topic_len + h.payload_len || h.size > size - at) break;
    if (!entries_.empty() && h.seq != entries_.back().seq + 1) break;
    if (h.seq >= saved_head_) {
      entries_.push_back({h.seq, at, h.size, false});
      live_bytes_ += h.size;
    }
    if (h.seq >= next_seq_) next_seq_ = h.seq + 1;
    if (h.exception_end >= 0) exception_offset_ = h.exception_end;
    at += h.size;
  }
  if (at != size) {
    // The end of a record torn by a crash, or garbage: what follows the
    // last whole record is cut off.
    if (ftruncate(fd_, static_cast<off_t>(at)) != 0) {
      *error = std::string("cannot cut the spool's torn end: ") + strerror(errno);
      return false;
    }
  }
  file_size_ = at;
  if (!entries_.empty() && entries_.front().seq != saved_head_) state_dirty_ = true;
  return true;
}

bool Spool::append(const SpoolRecord &r) {
  if (r.seq != next_seq_ || r.topic.size() > 0xffff) return false;
  RecordHeader h{kRecordMagic, 0, r.seq, r.exception_end, static_cast<uint16_t>(r.topic.size()),
                 static_cast<uint8_t>(r.retain ? 1 : 0), 0, static_cast<uint32_t>(r.payload.size())};
  h.size = static_cast<uint32_t>(sizeof h + r.topic.size() + r.payload.size());
  if (h.size > max_bytes_) return false;
  while (!entries_.empty() && live_bytes_ + h.size > max_bytes_) {
    // Full: the oldest message the broker does not have yet makes room.
    live_bytes_ -= entries_.front().size;
    entries_.pop_front();
    ++dropped_;
    state_dirty_ = true;
  }
  std::string bytes(reinterpret_cast<const char *>(&h), sizeof h);
  bytes += r.topic;
  bytes += r.payload;
  if (!write_all(fd_, bytes.data(), bytes.size(), file_size_)) {
    // Whatever part reached the file is cut off at the next open.
    return false;
  }
  entries_.push_back({r.seq, file_size_, h.size, false});
  file_size_ += h.size;
  live_bytes_ += h.size;
  ++next_seq_;
  if (r.exception_end >= 0) exception_offset_ = r.exception_end;
  return true;
}

bool Spool::read(uint64_t seq, SpoolRecord *r) const {
  if (entries_.empty() || seq < entries_.front().seq || seq > entries_.back().seq) return false;
  const Entry &e = entries_[seq - entries_.front().seq];
  std::string bytes(e.size, '\0');
  if (!read_all(fd_, bytes.data(), bytes.size(), e.offset)) return false;
  RecordHeader h;
  memcpy(&h, bytes.data(), sizeof h);
  if (h.magic != kRecordMagic || h.seq != seq) return false;
  r->seq = h.seq;
  r->exception_end = h.exception_end;
  r->retain = h.retain != 0;
  r->topic = bytes.substr(sizeof h, h.topic_len);
  r->payload = bytes.substr(sizeof h + h.topic_len, h.payload_len);
  return true;
}

void Spool::ack(uint64_t seq) {
  if (entries_.empty() || seq < entries_.front().seq || seq > entries_.back().seq) return;
  entries_[seq - entries_.front().seq].acked = true;
  while (!entries_.empty() && entries_.front().acked) {
    live_bytes_ -= entries_.front().size;
    entries_.pop_front();
    state_dirty_ = true;
  }
}

bool Spool::write_state() {
  const std::string path = dir_ + "/state", tmp = path + ".new";
  FILE *f = fopen(tmp.c_str(), "we");
  if (f == nullptr) return false;
  fprintf(f, "%llu %llu %llu %lld\n", static_cast<unsigned long long>(epoch_),
          static_cast<unsigned long long>(head_seq()), static_cast<unsigned long long>(next_seq_),
          static_cast<long long>(exception_offset_));
  bool ok = fflush(f) == 0;
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) return false;
  saved_head_ = head_seq();
  state_dirty_ = false;
  return true;
}

bool Spool::compact() {
  // The state goes first: it then already names every record that the new
  // file leaves out, and the next sequence number, should we stop midway.
  if (!write_state()) return false;
  const std::string path = dir_ + "/spool", tmp = path + ".new";
  int out = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return false;
  uint64_t at = 0;
  std::string bytes;
  for (Entry &e : entries_) {
    bytes.resize(e.size);
    if (!read_all(fd_, bytes.data(), e.size, e.offset) || !write_all(out, bytes.data(), e.size, at)) {
      close(out);
      unlink(tmp.c_str());
      return false;
    }
    at += e.size;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    close(out);
    unlink(tmp.c_str());
    return false;
  }
  close(fd_);
  fd_ = out;
  at = 0;
  for (Entry &e : entries_) {
    e.offset = at;
    at += e.size;
  }
  file_size_ = at;
  return true;
}

void Spool::sync() {
  if (fd_ < 0) return;
  uint64_t dead = entries_.empty() ? file_size_ : entries_.front().offset;
  if (dead > 65536 && dead > max_bytes_ / 2) {
    compact();
  } else if (state_dirty_) {
    write_state();
  }
}

}  // namespace uplink
