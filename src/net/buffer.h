// buffer: the one binary encoding of the server. A NetBuffer is a cursor over
// a byte array the caller owns; it never allocates (except for the copy made
// by net_buffer_read_string_alloc) and never grows. Every packet, frame
// header, serialized chunk and serialized registry is written and read here.
// A buffer belongs to one thread for one pass; several buffers may read the
// same bytes at once.
//
// Encodings, all little-endian, no alignment, no padding, no type tags:
//   u8      1      the low 8 bits
//   u16     2      low byte first
//   u32     4      least significant byte first
//   i32     4      two's complement, same bytes as u32
//   u64     8      least significant byte first
//   float   4      IEEE-754 single bit pattern, as a u32
//   double  8      IEEE-754 double bit pattern, as a u64
//   string  2 + n  u16 byte count n (at most 65535), then n bytes, no zero;
//                  a null text is written as n = 0
//   bytes   n      raw bytes; the count is not written
//
// Failure is sticky: an operation that does not fit, runs in the wrong mode
// (a read on a buffer opened for writing or the reverse), meets a null data
// pointer, or gets a null pointer for a non-empty copy sets `failed` and
// leaves `position` where it was; from then on every operation does nothing
// and every read returns 0. Check net_buffer_ok once after the last field.
// There are no partial values: a u32 that does not fit writes none of its
// bytes.
//
// The record and the functions below are part of the plugin interface: the
// plugin context points straight at net_buffer_write_u32, _read_u32,
// _write_bytes, _read_bytes, _write_string, _read_string, _remaining_get and
// _ok, so their signatures use plain C types and the layout of NetBuffer is
// fixed. The fixed-width operations are inline (chunk serialization calls
// them per cell); the string operations live in buffer.cpp.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Layout (32 bytes):
//   offset  0  data      caller's array, never freed by the buffer
//   offset  8  capacity  usable bytes in data (reading: valid bytes)
//   offset 16  position  offset of the next byte; after writing, the count
//                        of bytes produced
//   offset 24  writing   1 when opened by net_buffer_write_init
//   offset 25  failed    sticky failure flag, cleared only by an init
//   offset 26  6 bytes of padding
struct NetBuffer {
    uint8_t *data;
    uint64_t capacity;
    uint64_t position;
    bool writing;
    bool failed;
};
static_assert(sizeof(NetBuffer) == 32);
static_assert(offsetof(NetBuffer, data) == 0);
static_assert(offsetof(NetBuffer, capacity) == 8);
static_assert(offsetof(NetBuffer, position) == 16);
static_assert(offsetof(NetBuffer, writing) == 24);
static_assert(offsetof(NetBuffer, failed) == 25);
static_assert(sizeof(bool) == 1 && sizeof(size_t) == 8);
static_assert(std::endian::native == std::endian::little, "the encoding copies native little-endian values");

// Longest string the encoding carries.
constexpr size_t NET_BUFFER_STRING_MAX = 65535;

namespace net_buffer_detail {
// The `width` bytes at the cursor when the buffer is usable in mode `writing`
// and they fit; the cursor moves past them. Otherwise null, with `failed` set
// unless the buffer is null.
inline uint8_t *claim(NetBuffer *buffer, size_t width, bool writing) {
    if (!buffer || buffer->failed) return nullptr;
    if (buffer->writing != writing || !buffer->data || buffer->position > buffer->capacity ||
        buffer->capacity - buffer->position < width) {
        buffer->failed = true;
        return nullptr;
    }
    uint8_t *at = buffer->data + buffer->position;
    buffer->position += width;
    return at;
}

template <typename T> inline void put(NetBuffer *buffer, T value) {
    if (uint8_t *at = claim(buffer, sizeof(T), true)) std::memcpy(at, &value, sizeof(T));
}

template <typename T> inline T take(NetBuffer *buffer) {
    T value = 0;
    if (const uint8_t *at = claim(buffer, sizeof(T), false)) std::memcpy(&value, at, sizeof(T));
    return value;
}
} // namespace net_buffer_detail

// -- Initialisation and queries ------------------------------------------------

// Opens `buffer` for writing into `data` (`capacity` bytes): position 0, not
// failed. A null buffer is ignored; a null data fails the first operation.
inline void net_buffer_write_init(NetBuffer *buffer, void *data, size_t capacity) {
    if (!buffer) return;
    *buffer = NetBuffer{(uint8_t *)data, capacity, 0, true, false};
}

// Opens `buffer` for reading `size` bytes at `data`, which are never written.
// A null buffer is ignored.
inline void net_buffer_read_init(NetBuffer *buffer, const void *data, size_t size) {
    if (!buffer) return;
    *buffer = NetBuffer{(uint8_t *)const_cast<void *>(data), size, 0, false, false};
}

// True when the buffer is not null and no operation on it has failed.
inline bool net_buffer_ok(const NetBuffer *buffer) { return buffer && !buffer->failed; }

// Bytes left after the cursor: 0 for a null or failed buffer (or a position
// beyond the capacity). Readers bound declared counts by it before allocating.
inline uint64_t net_buffer_remaining_get(const NetBuffer *buffer) {
    if (!buffer || buffer->failed || buffer->position > buffer->capacity) return 0;
    return buffer->capacity - buffer->position;
}

// -- Fixed-width writes (no effect on a null or failed buffer) -----------------

inline void net_buffer_write_u8(NetBuffer *buffer, uint8_t value) { net_buffer_detail::put(buffer, value); }
inline void net_buffer_write_u16(NetBuffer *buffer, uint16_t value) { net_buffer_detail::put(buffer, value); }
inline void net_buffer_write_u32(NetBuffer *buffer, uint32_t value) { net_buffer_detail::put(buffer, value); }
inline void net_buffer_write_u64(NetBuffer *buffer, uint64_t value) { net_buffer_detail::put(buffer, value); }
inline void net_buffer_write_i32(NetBuffer *buffer, int32_t value) { net_buffer_detail::put(buffer, (uint32_t)value); }
inline void net_buffer_write_float(NetBuffer *buffer, float value) {
    net_buffer_detail::put(buffer, std::bit_cast<uint32_t>(value));
}
inline void net_buffer_write_double(NetBuffer *buffer, double value) {
    net_buffer_detail::put(buffer, std::bit_cast<uint64_t>(value));
}

// -- Fixed-width reads (0 from a null or failed buffer, which stays as is) -----

inline uint8_t net_buffer_read_u8(NetBuffer *buffer) { return net_buffer_detail::take<uint8_t>(buffer); }
inline uint16_t net_buffer_read_u16(NetBuffer *buffer) { return net_buffer_detail::take<uint16_t>(buffer); }
inline uint32_t net_buffer_read_u32(NetBuffer *buffer) { return net_buffer_detail::take<uint32_t>(buffer); }
inline uint64_t net_buffer_read_u64(NetBuffer *buffer) { return net_buffer_detail::take<uint64_t>(buffer); }
inline int32_t net_buffer_read_i32(NetBuffer *buffer) { return (int32_t)net_buffer_detail::take<uint32_t>(buffer); }
inline float net_buffer_read_float(NetBuffer *buffer) {
    return std::bit_cast<float>(net_buffer_detail::take<uint32_t>(buffer));
}
inline double net_buffer_read_double(NetBuffer *buffer) {
    return std::bit_cast<double>(net_buffer_detail::take<uint64_t>(buffer));
}

// -- Raw bytes ------------------------------------------------------------------

// Copies `count` bytes from `source`. A count of 0 does nothing and succeeds,
// even with a null source; a null source for a non-empty copy fails.
inline void net_buffer_write_bytes(NetBuffer *buffer, const void *source, size_t count) {
    if (count == 0 || !net_buffer_ok(buffer)) return;
    if (!source) {
        buffer->failed = true;
        return;
    }
    if (uint8_t *at = net_buffer_detail::claim(buffer, count, true)) std::memcpy(at, source, count);
}

// Copies the next `count` bytes into `destination` and advances. A count of 0
// does nothing and succeeds; a null destination for a non-empty copy fails.
// On failure `destination` is left untouched.
inline void net_buffer_read_bytes(NetBuffer *buffer, void *destination, size_t count) {
    if (count == 0 || !net_buffer_ok(buffer)) return;
    if (!destination) {
        buffer->failed = true;
        return;
    }
    if (const uint8_t *at = net_buffer_detail::claim(buffer, count, false)) std::memcpy(destination, at, count);
}

// -- Strings (buffer.cpp) --------------------------------------------------------

// Writes the u16 byte count and the bytes of the zero-terminated `text`; null
// writes an empty string. A text longer than 65535 bytes fails the buffer
// and writes nothing; a text whose bytes do not fit after its count fails it
// (the count stays written, the buffer is to be discarded anyway).
void net_buffer_write_string(NetBuffer *buffer, const char *text);

// As net_buffer_write_string for `length` bytes at `text`, which need not be
// zero-terminated (a null text with a non-zero length fails the buffer).
void net_buffer_write_string_n(NetBuffer *buffer, const char *text, size_t length);

// Reads a string into `destination` (`destination_size` bytes), cut to
// destination_size - 1 bytes and always zero-terminated, and advances past all
// of its bytes. Returns the declared length n, so n >= destination_size means
// the text was cut. A null destination or size 0 skips the string and only
// returns n. When no string can be read (null or failed buffer, fewer than 2
// bytes, or a declared length beyond the remaining bytes) the result is 0, the
// destination holds an empty text and, unless it was already failed or null,
// the buffer is failed.
uint16_t net_buffer_read_string(NetBuffer *buffer, char *destination, size_t destination_size);

// Reads a string into a new zero-terminated copy of n + 1 bytes (mem_alloc;
// the caller frees it with mem_free); an empty string gives an allocated "".
// Nothing is allocated unless all n declared bytes have arrived. Returns null
// and fails the buffer when the string cannot be read or the allocation fails.
char *net_buffer_read_string_alloc(NetBuffer *buffer);
