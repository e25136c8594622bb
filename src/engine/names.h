// names: display names built from translations, with fallbacks that always
// give something printable. This file holds the parts that need no content
// definitions: applying a name format and the names of tags. Every function
// writes a zero-terminated text into `dst` of `size` bytes, cut to fit.
// Any thread.
#pragma once

#include <cstddef>

// Copies `format` into `dst`, replacing each "%s" with `base` (null: empty).
// Nothing else in the format is special: a translation is text, never a
// printf format. Returns the length written.
size_t names_format_apply(const char *format, const char *base, char *dst, size_t size);

// Copies the translation of `key` into `dst`: true when it exists and is not
// empty; false (and `dst` empty) otherwise, logging the first miss of a key
// like locale_get.
bool names_translate(const char *key, char *dst, size_t size);

// The name or description of a tag of `domain` ("blocks" or "items"): the
// translation of "<namespace>:tags.<domain>.<path>.name" (or ".description").
// False, without a warning, when the tag has no ':' followed by a path or the
// translation is missing or empty.
bool names_tag(const char *domain, const char *tag, char *dst, size_t size);
bool names_tag_description(const char *domain, const char *tag, char *dst, size_t size);
