/*
 * Null-tolerant wrappers over the C string functions: comparisons, bounded copy and append in the
 * strlcpy/strlcat style, FNV-1a 64 over a terminated text or a counted buffer, strict
 * strtoll/strtod parsing and a guarded qsort. Nothing here keeps state.
 */
#include "engine/string.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/mem.h"

size_t string_length(const char *text) { return text ? std::strlen(text) : 0; }

bool string_equals(const char *a, const char *b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return std::strcmp(a, b) == 0;
}

bool string_equals_n(const char *a, const char *b, size_t n) {
    // n 0 compares nothing, so it counts as equal even when one side is null.
    if (a == b || n == 0) return true;
    if (!a || !b) return false;
    return std::strncmp(a, b, n) == 0;
}

int string_compare(const char *a, const char *b) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    return std::strcmp(a, b); // strcmp compares as unsigned char
}

size_t string_copy(char *dst, const char *src, size_t size) {
    if (!src) {
        if (dst && size) dst[0] = '\0';
        return 0;
    }
    size_t len = std::strlen(src);
    if (!dst || size == 0) return len;
    // With size 4 and src "hello", n is 3 and "hel" is written, but 5 is returned so the caller
    // can see the cut.
    size_t n = len < size - 1 ? len : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return len;
}

size_t string_copy_n(char *dst, const char *src, size_t src_len, size_t size) {
    if (!src || src_len == 0) {
        if (dst && size) dst[0] = '\0';
        return 0;
    }
    // An embedded zero ends the source early: src_len 6 over the bytes "ab", 0, "cde" gives length
    // 2.
    const void *zero = std::memchr(src, 0, src_len);
    size_t len = zero ? (size_t)((const char *)zero - src) : src_len;
    if (!dst || size == 0) return len;
    size_t n = len < size - 1 ? len : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return len;
}

size_t string_concat(char *dst, const char *src, size_t size) {
    size_t src_len = string_length(src);
    if (!dst) return size + src_len;
    const void *zero = std::memchr(dst, 0, size);
    // Without a terminator within size, dst is not a text of that buffer; nothing is written and
    // the same size + src_len as for a null dst is returned.
    if (!zero) return size + src_len;
    size_t dst_len = (size_t)((const char *)zero - dst);
    // Size 8 holding "abc" leaves room 4; appending "defgh" writes "defg" and returns 8.
    size_t room = size - dst_len - 1;
    size_t n = src_len < room ? src_len : room;
    if (n) std::memcpy(dst + dst_len, src, n);
    dst[dst_len + n] = '\0';
    return dst_len + src_len;
}

uint64_t string_hash_n(const char *data, size_t len) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < len; i++) {
        // The uint8_t cast makes bytes above 127 hash as in string_hash, which reads unsigned
        // bytes.
        h ^= (uint8_t)data[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

uint64_t string_hash(const char *text) {
    uint64_t h = 0xCBF29CE484222325ull;
    // A null text returns the basis, the same value as an empty text.
    if (!text) return h;
    for (const uint8_t *p = (const uint8_t *)text; *p; p++) {
        h ^= *p;
        h *= 0x100000001B3ull;
    }
    return h;
}

const char *string_find_char(const char *text, int ch) {
    return text ? std::strchr(text, ch) : nullptr;
}

const char *string_find_string(const char *text, const char *pattern) {
    return (text && pattern) ? std::strstr(text, pattern) : nullptr;
}

char *string_duplicate_alloc(const char *text) {
    if (!text) return nullptr;
    size_t len = std::strlen(text);
    char *copy = (char *)mem_alloc_q(len + 1);
    if (copy) std::memcpy(copy, text, len + 1);
    return copy;
}

int core_vsnprintf(char *buf, size_t size, const char *format, va_list args) {
    if (!format) return -1;
    return std::vsnprintf(buf, size, format, args);
}

int core_snprintf(char *buf, size_t size, const char *format, ...) {
    if (!format) return -1;
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, size, format, ap);
    va_end(ap);
    return n;
}

bool string_parse_int64(const char *text, int64_t *out) {
    if (!text || !*text || !out) return false;
    char *end = nullptr;
    // strtoll sets errno only on failure, so it is cleared first to tell a range error from an old
    // value.
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    // end == text means no digits were read; a non-zero *end means trailing text, so "12x" and "12
    // " both fail.
    if (errno == ERANGE || end == text || *end != '\0') return false;
    *out = (int64_t)v;
    return true;
}

bool string_parse_double(const char *text, double *out) {
    if (!text || !*text || !out) return false;
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno == ERANGE || end == text || *end != '\0') return false;
    *out = v;
    return true;
}

void core_sort(void *items, size_t count, size_t item_size, int (*compare)(const void *, const void *)) {
    if (!items || !compare || count < 2 || item_size == 0) return;
    std::qsort(items, count, item_size, compare);
}
