/* libjson of the device: reading JSON files through json-c. Every accessor
 * takes null objects and keys and then reports failure. Integers are 32-bit;
 * an integer member is a JSON integer or a string of decimal digits with an
 * optional sign, within the 32-bit range. */
#ifndef LIBJSON_H
#define LIBJSON_H

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;

/* The file's JSON value, released with jso_free_obj. On failure json-c
 * returns null; older releases return a small negative error value cast to
 * a pointer (-1 unreadable file, others bad text): callers treat both as
 * failure. */
struct json_object *json_object_from_file(const char *filename);
/* Releases a value of json_object_from_file; null is ignored. */
void jso_free_obj(struct json_object *obj);

/* The member named key of an object, or null. Borrowed from obj. */
struct json_object *jso_obj_get(struct json_object *obj, const char *key);
/* 0 and *value when the member is an integer; non-zero, *value unchanged,
 * otherwise. */
int jso_obj_get_int(struct json_object *obj, const char *key, int *value);
/* 0 and *value when the member is a JSON floating-point number (written with
 * a fraction or an exponent) or a string holding a finite decimal number;
 * non-zero, *value unchanged, otherwise. */
int jso_obj_get_double(struct json_object *obj, const char *key, double *value);
/* The member's text, borrowed from obj, or null when missing or no string. */
const char *jso_obj_get_string_origin(struct json_object *obj, const char *key);

int jso_is_array(const struct json_object *obj);
/* Number of elements; 0 for anything but an array. */
int jso_array_length(const struct json_object *obj);
/* Element idx, borrowed, or null when out of range or obj is no array. */
struct json_object *jso_array_get_idx(const struct json_object *obj, int idx);
/* 0 and *value when obj is an integer (as for jso_obj_get_int). */
int jso_get_int(const struct json_object *obj, int *value);

#ifdef __cplusplus
}
#endif

#endif /* LIBJSON_H */
