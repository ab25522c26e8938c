/*
 * Reads landmark files, which hold JSON entries one after another or in arrays, into one
 * PictureFaces per entry, and looks up the entry for a picture. The text is read whole, JsonValues
 * cuts it into values, and parse_entry checks each entry and copies its numbers out, so nothing in
 * the results points into the JSON. Messages grow on the way up: the helpers give the reason,
 * parse_entry adds picture and face, and the outer functions add file and line. A reference file
 * goes through the same reader but must hold a single array of ten numbers.
 */
#include "zva_face/landmark_file.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <memory>

#include <json-c/json.h>

namespace face_tool {

namespace {

// A landmark file is small text; anything this large is a wrong argument.
constexpr long kMaxFileBytes = 64L << 20;

// json_object_put drops the one reference held on a parsed value. Members and array items taken
// from it are borrowed, so they are valid only while that value lives and must not be put
// separately.
struct JsonDeleter {
  void operator()(json_object *o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

struct TokenerDeleter {
  void operator()(json_tokener *t) const { json_tokener_free(t); }
};

int line_of(const std::string &text, size_t offset) {
  int line = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) line += text[i] == '\n';
  return line;
}

bool read_text(const std::string &path, std::string *text, std::string *error) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  text->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    text->append(buf, n);
    // Checked after each block, so at most one buffer more than the limit is held. Counting what
    // arrives also works for a pipe, which has no size to ask for.
    if (static_cast<long>(text->size()) > kMaxFileBytes) {
      fclose(f);
      *error = path + ": larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB, not a landmark file";
      return false;
    }
  }
  // fread returns 0 both at the end and on an error; ferror tells them apart and has to be asked
  // before the stream is closed.
  const bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) {
    *error = path + ": cannot be read";
    return false;
  }
  return true;
}

// Reads exactly `count` finite numbers from a JSON array into `out`.
bool numbers_of(json_object *array, size_t count, double *out, std::string *why) {
  // A JSON null arrives as a null pointer, which is not of the array type, so it is refused here
  // before its length is asked for.
  if (!json_object_is_type(array, json_type_array)) {
    *why = "is not an array of numbers";
    return false;
  }
  const size_t n = json_object_array_length(array);
  if (n != count) {
    *why = "needs " + std::to_string(count) + " numbers, has " + std::to_string(n);
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    json_object *v = json_object_array_get_idx(array, i);
    if (!json_object_is_type(v, json_type_int) && !json_object_is_type(v, json_type_double)) {
      *why = "value " + std::to_string(i + 1) + " is not a number";
      return false;
    }
    out[i] = json_object_get_double(v);
    // A NaN would pass the box check in parse_entry, since comparisons with it are false. On a
    // failure the numbers before the bad one are already in `out`.
    if (!std::isfinite(out[i])) {
      *why = "value " + std::to_string(i + 1) + " is not a finite number";
      return false;
    }
  }
  return true;
}

// The array member `key` of `entry` as a list, or null when absent. False
// when present but not an array, or not one item per face.
bool per_face_list(json_object *entry, const char *key, size_t faces, json_object **out, std::string *why) {
  *out = nullptr;
  json_object *list = nullptr;
  // A member written as null counts as absent, so "boxes": null is the same as no boxes.
  if (!json_object_object_get_ex(entry, key, &list) || json_object_is_type(list, json_type_null)) return true;
  if (!json_object_is_type(list, json_type_array)) {
    *why = std::string("\"") + key + "\" is not an array";
    return false;
  }
  // Item k of the list belongs to face k, so a list of another length could not be matched to the
  // faces.
  if (json_object_array_length(list) != faces) {
    *why = std::string("\"") + key + "\" has " + std::to_string(json_object_array_length(list)) +
           " entries for " + std::to_string(faces) + " faces";
    return false;
  }
  *out = list;
  return true;
}

std::string folder_of(const std::string &path) {
  // The slash is kept so that a name can be appended directly: "sets/a.json" gives "sets/". A path
  // without a slash gives an empty string, which leaves the name relative to the working
  // directory.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool parse_entry(json_object *entry, const std::string &source, PictureFaces *out, std::string *why) {
  if (!json_object_is_type(entry, json_type_object)) {
    *why = "an entry is not a JSON object";
    return false;
  }
  json_object *file = nullptr;
  if (!json_object_object_get_ex(entry, "file", &file) || !json_object_is_type(file, json_type_string) ||
      json_object_get_string_len(file) == 0) {
    *why = "an entry has no \"file\" naming its picture";
    return false;
  }
  out->file = json_object_get_string(file);
  out->source = source;
  // A relative picture name is taken from the folder of the landmark file, not from the working
  // directory: "p/1.png" in "sets/a.json" becomes "sets/p/1.png".
  out->resolved = out->file[0] == '/' ? out->file : folder_of(source) + out->file;
  const std::string who = out->file + ": ";
  json_object *faces = nullptr;
  if (!json_object_object_get_ex(entry, "faces", &faces) || !json_object_is_type(faces, json_type_array)) {
    *why = who + "no \"faces\" array";
    return false;
  }
  // An empty array is accepted and gives an entry without faces.
  const size_t count = json_object_array_length(faces);
  json_object *boxes = nullptr, *angles = nullptr;
  if (!per_face_list(entry, "boxes", count, &boxes, why) || !per_face_list(entry, "angles", count, &angles, why)) {
    *why = who + *why;
    return false;
  }
  for (size_t k = 0; k < count; ++k) {
    const std::string face = who + "face " + std::to_string(k) + ": ";
    // Made anew for each face, so box and angles stay unset when their lists are absent.
    // assess_face relies on this to choose its fallbacks.
    FaceInput input{};
    if (!numbers_of(json_object_array_get_idx(faces, k), 2 * kLandmarks, input.points.data(), why)) {
      *why = face + "its landmarks (x1,y1, ..., x5,y5) " + *why;
      return false;
    }
    if (boxes != nullptr) {
      double b[4];
      if (!numbers_of(json_object_array_get_idx(boxes, k), 4, b, why)) {
        *why = face + "its box (x1,y1,x2,y2) " + *why;
        return false;
      }
      // Equal edges pass. Such a box has size 0, which the quality assessment later reports as a
      // face without width or height.
      if (b[2] < b[0] || b[3] < b[1]) {
        *why = face + "its box ends before it starts";
        return false;
      }
      input.box = FaceBox{b[0], b[1], b[2], b[3]};
    }
    if (angles != nullptr) {
      json_object *a = json_object_array_get_idx(angles, k);
      std::array<double, 3> pose{};
      // The length is asked only of a real array. Exactly two angles are read as two, with the
      // third left at the 0 set above; other lengths are held to 3, so four values give "needs 3
      // numbers, has 4".
      const size_t n = json_object_is_type(a, json_type_array) ? json_object_array_length(a) : 0;
      // The roll is not scored, so a detector that gives two angles is enough.
      if (!numbers_of(a, n == 2 ? 2 : 3, pose.data(), why)) {
        *why = face + "its angles (yaw, pitch[, roll]) " + *why;
        return false;
      }
      input.angles = pose;
    }
    out->faces.push_back(input);
  }
  return true;
}

// The JSON values of a text, one after the other (blanks between them).
// A file a person wrote is parsed strictly: a stray comma is told, not guessed at.
class JsonValues {
 public:
  // Text and source are held by reference and must outlive this object. Strict mode alone would
  // refuse whatever follows a value, so trailing characters are allowed to let the next value
  // stand behind it. A tokener that could not be made is reported by next().
  JsonValues(const std::string &text, const std::string &source) : text_(text), source_(source) {
    if (tok_ != nullptr) json_tokener_set_flags(tok_.get(), JSON_TOKENER_STRICT | JSON_TOKENER_ALLOW_TRAILING_CHARS);
  }

  // The next value and the line it starts on. False at the end of the text
  // (error empty) and on a fault (error set).
  bool next(JsonPtr *value, int *line, std::string *error) {
    error->clear();
    while (offset_ < text_.size() && strchr(" \t\r\n", text_[offset_]) != nullptr) ++offset_;
    if (offset_ == text_.size()) return false;
    if (tok_ == nullptr) {
      *error = source_ + ": out of memory";
      return false;
    }
    const size_t rest = text_.size() - offset_;
    // The tokener takes the length as an int, so a longer text would be cut or turn negative in
    // the cast below.
    if (rest > INT_MAX) {
      *error = source_ + ": too large";
      return false;
    }
    // Clears the state and error left by the previous value, since one tokener serves the whole
    // text.
    json_tokener_reset(tok_.get());
    value->reset(json_tokener_parse_ex(tok_.get(), text_.data() + offset_, static_cast<int>(rest)));
    const json_tokener_error status = json_tokener_get_error(tok_.get());
    // The tokener counts from the pointer it was given, so the offset is added to get a position
    // in the whole text, which line_of and the next call need.
    const size_t end = offset_ + json_tokener_get_parse_end(tok_.get());
    if (*value == nullptr || status != json_tokener_success) {
      *error = source_ + ": line " + std::to_string(line_of(text_, end)) + ": not valid JSON (" +
               (status == json_tokener_continue ? "the text ends inside a value" : json_tokener_error_desc(status)) +
               ")";
      value->reset();
      return false;
    }
    *line = line_of(text_, offset_);
    offset_ = end;
    return true;
  }

 private:
  const std::string &text_;
  const std::string &source_;
  std::unique_ptr<json_tokener, TokenerDeleter> tok_{json_tokener_new()};
  size_t offset_ = 0;
};

}  // namespace

// Entries are appended to `out`, so several files can be gathered in one list. After a failure the
// entries read before the faulty one are still in it. The line in a message is where the value
// starts, so every entry of an array is reported under the array's first line.
bool parse_landmark_text(const std::string &text, const std::string &source, std::vector<PictureFaces> *out,
                         std::string *error) {
  JsonValues values(text, source);
  JsonPtr value;
  int line = 0;
  bool any = false;
  while (values.next(&value, &line, error)) {
    // A single array of entries is accepted too.
    const bool list = json_object_is_type(value.get(), json_type_array);
    const size_t n = list ? json_object_array_length(value.get()) : 1;
    for (size_t i = 0; i < n; ++i) {
      PictureFaces entry;
      std::string why;
      if (!parse_entry(list ? json_object_array_get_idx(value.get(), i) : value.get(), source, &entry, &why)) {
        *error = source + ": line " + std::to_string(line) + ": " + why;
        return false;
      }
      out->push_back(std::move(entry));
    }
    // Set for an empty array too, so "[]" succeeds without entries while a blank file is refused
    // below.
    any = true;
  }
  // The loop ends the same way at the end of the text and on a fault; only the text in `error`
  // tells which it was.
  if (!error->empty()) return false;
  if (!any) {
    *error = source + ": holds no landmark entries";
    return false;
  }
  return true;
}

bool read_landmark_file(const std::string &path, std::vector<PictureFaces> *out, std::string *error) {
  std::string text;
  return read_text(path, &text, error) && parse_landmark_text(text, path, out, error);
}

// Returns a pointer into `entries`, good only while that vector is left unchanged. Null with an
// empty `error` means the picture is not listed; null with a message means it is listed twice.
const PictureFaces *find_entry(const std::vector<PictureFaces> &entries, const std::string &picture,
                               std::string *error) {
  char *real = realpath(picture.c_str(), nullptr);
  const std::string picture_real = real != nullptr ? real : "";
  free(real);
  const PictureFaces *found = nullptr;
  for (const PictureFaces &e : entries) {
    bool same = e.file == picture;
    // Different spellings such as "./a.png" and "a.png" are matched by their real paths. If the
    // picture itself cannot be resolved, only the exact name counts.
    if (!same && !picture_real.empty()) {
      char *r = realpath(e.resolved.c_str(), nullptr);
      same = r != nullptr && picture_real == r;
      free(r);
    }
    if (!same) continue;
    // The search goes on after the first match so that a second one is noticed instead of the
    // first silently winning.
    if (found != nullptr) {
      *error = picture + ": listed twice (in " + found->source + " and " + e.source + ")";
      return nullptr;
    }
    found = &e;
  }
  if (found == nullptr) error->clear();
  return found;
}

bool read_reference_file(const std::string &path, FivePoints *out, std::string *error) {
  std::string text;
  if (!read_text(path, &text, error)) return false;
  JsonValues values(text, path);
  JsonPtr value, more;
  int line = 0;
  if (!values.next(&value, &line, error)) {
    if (error->empty()) *error = path + ": holds no reference";
    return false;
  }
  // A second call has to find nothing: true means another value follows, and a message means that
  // what follows is not JSON. `line` is then that of the second value.
  if (values.next(&more, &line, error) || !error->empty()) {
    if (error->empty()) *error = path + ": line " + std::to_string(line) + ": more than one reference";
    return false;
  }
  std::string why;
  // Only the count and finiteness of the numbers are checked here. Whether the points fit an
  // output size is for check_reference, which knows that size.
  if (!numbers_of(value.get(), out->size(), out->data(), &why)) {
    *error = path + ": the reference (x1,y1, ..., x5,y5) " + why;
    return false;
  }
  return true;
}

}  // namespace face_tool
