// string: null-tolerant helpers over zero-terminated byte strings, the FNV-1a
// text hash that stored and exchanged data depend on, and strict number
// parsing. Texts compare byte by byte, unsigned. Any thread; nothing here locks.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Length of `text`; 0 for null.
size_t string_length(const char *text);
// True for the same pointer; false when exactly one is null; else byte equality.
bool string_equals(const char *a, const char *b);
// As string_equals over the first `n` bytes (up to a terminator); true for n 0.
bool string_equals_n(const char *a, const char *b, size_t n);
// <0, 0, >0; null orders before every text.
int string_compare(const char *a, const char *b);

// strlcpy: copies at most size-1 bytes, always terminates when size > 0,
// returns strlen(src) (a result >= size means the copy was cut). A null src
// writes an empty text and returns 0; a null dst or size 0 writes nothing.
size_t string_copy(char *dst, const char *src, size_t size);
// As string_copy, reading at most `src_len` bytes of `src`; returns the source
// length before the first zero byte or src_len.
size_t string_copy_n(char *dst, const char *src, size_t src_len, size_t size);
// strlcat: returns existing length + strlen(src); when dst has no terminator
// within `size` bytes nothing is written and the result is size + strlen(src).
size_t string_concat(char *dst, const char *src, size_t size);

// FNV-1a 64 (basis 0xCBF29CE484222325, prime 0x100000001B3); null hashes as "".
// Part of stored and exchanged data: never change it.
uint64_t string_hash(const char *text);
// Same hash over `len` bytes.
uint64_t string_hash_n(const char *data, size_t len);

// First occurrence or null; null inputs give null.
const char *string_find_char(const char *text, int ch);
const char *string_find_string(const char *text, const char *pattern);

// A newly allocated copy (quiet allocation, free with mem_free); null for null.
char *string_duplicate_alloc(const char *text);

// vsnprintf semantics; a null format returns -1.
int core_snprintf(char *buf, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
int core_vsnprintf(char *buf, size_t size, const char *format, va_list args);

// Strict decimal parsing: the whole text must be consumed (leading blanks and
// a sign as strtoll/strtod accept), non-empty and in range. `out` is written
// only on success.
bool string_parse_int64(const char *text, int64_t *out);
bool string_parse_double(const char *text, double *out);

// qsort in place; nothing for null items/compare, count < 2 or item_size 0.
void core_sort(void *items, size_t count, size_t item_size, int (*compare)(const void *, const void *));
