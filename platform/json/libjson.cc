// libjson over json-c: the typed accessors the descriptor readers use.
#include "libjson.h"

#include <errno.h>
#include <json-c/json.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <limits>

namespace {

// A decimal integer text: optional sign, then one or more digits, nothing
// else, within 32 bits.
bool parse_int_text(const char *text, int *value) {
  const char *p = text;
  if (*p == '+' || *p == '-') ++p;
  // Rejects empty text and a lone sign: for "-", p already stands on the terminator.
  if (*p == '\0') return false;
  // strtoll skips leading blanks and stops quietly at trailing text, so this scan is what makes "
  // 12" and "12a" fail.
  for (const char *q = p; *q != '\0'; ++q) {
    if (*q < '0' || *q > '9') return false;
  }
  errno = 0;
  // Parses from text, not p, so that the sign counts.
  const long long v = strtoll(text, nullptr, 10);
  // ERANGE catches what overflows 64 bits; the bounds catch the rest, so "2147483648" parses but
  // is refused, while "-2147483648" passes.
  if (errno == ERANGE || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  *value = static_cast<int>(v);
  return true;
}

bool read_int(const json_object *obj, int *value) {
  if (obj == nullptr || value == nullptr) return false;
  if (json_object_is_type(obj, json_type_int)) {
    // json-c keeps integers in 64 bits (unsigned ones above INT64_MAX too).
    errno = 0;
    const int64_t v = json_object_get_int64(obj);
    // The signed getter clamps large unsigned values to INT64_MAX, so the unsigned one is asked
    // too. It gives 0 for a negative number, which therefore passes on to the range test.
    if (json_object_get_uint64(obj) > static_cast<uint64_t>(INT64_MAX)) return false;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
    *value = static_cast<int>(v);
    return true;
  }
  // Quoted numbers such as "42" count as integers; doubles and booleans do not.
  if (json_object_is_type(obj, json_type_string)) return parse_int_text(json_object_get_string(const_cast<json_object *>(obj)), value);
  return false;
}

}  // namespace

extern "C" {

// Drops one reference; json-c frees the tree when the last one goes.
void jso_free_obj(json_object *obj) {
  if (obj != nullptr) json_object_put(obj);
}

// The result is borrowed: the lookup takes no reference, so it lives only as long as obj holds it
// and must not go to jso_free_obj. A member that is JSON null also comes back as nullptr, like an
// absent one.
json_object *jso_obj_get(json_object *obj, const char *key) {
  json_object *member = nullptr;
  if (obj == nullptr || key == nullptr || !json_object_is_type(obj, json_type_object)) return nullptr;
  return json_object_object_get_ex(obj, key, &member) ? member : nullptr;
}

// On -1 *value is left untouched, so a default set beforehand survives.
int jso_obj_get_int(json_object *obj, const char *key, int *value) {
  return read_int(jso_obj_get(obj, key), value) ? 0 : -1;
}

int jso_obj_get_double(json_object *obj, const char *key, double *value) {
  const json_object *member = jso_obj_get(obj, key);
  if (member == nullptr || value == nullptr) return -1;
  if (json_object_is_type(member, json_type_double)) {
    *value = json_object_get_double(member);
    return 0;
  }
  if (!json_object_is_type(member, json_type_string)) return -1;
  const char *text = json_object_get_string(const_cast<json_object *>(member));
  char *end = nullptr;
  errno = 0;
  const double v = strtod(text, &end);
  // strtod accepts "inf" and "nan", hence the isfinite test; the end checks refuse text with no
  // number or with anything after it.
  if (end == text || *end != '\0' || errno == ERANGE || !isfinite(v)) return -1;
  *value = v;
  return 0;
}

// The text belongs to the member and must be copied if it is to outlive it.
const char *jso_obj_get_string_origin(json_object *obj, const char *key) {
  json_object *member = jso_obj_get(obj, key);
  return member != nullptr && json_object_is_type(member, json_type_string) ? json_object_get_string(member) : nullptr;
}

int jso_is_array(const json_object *obj) { return obj != nullptr && json_object_is_type(obj, json_type_array) ? 1 : 0; }

int jso_array_length(const json_object *obj) {
  if (!jso_is_array(obj)) return 0;
  const size_t n = json_object_array_length(obj);
  return n > static_cast<size_t>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : static_cast<int>(n);
}

// Borrowed from the array, as in jso_obj_get.
json_object *jso_array_get_idx(const json_object *obj, int idx) {
  if (!jso_is_array(obj) || idx < 0 || idx >= jso_array_length(obj)) return nullptr;
  return json_object_array_get_idx(obj, static_cast<size_t>(idx));
}

int jso_get_int(const json_object *obj, int *value) { return read_int(obj, value) ? 0 : -1; }

}  // extern "C"
