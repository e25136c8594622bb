// packet_io: the two directions of a packet description. Each packet body is
// described once, as a template over an IO and a record:
//
//   template <class IO, class P> void io_ping(IO &io, P &p) { io.u64(p.value); }
//
// PacketWriter encodes the fields of a const record into a writing NetBuffer;
// PacketReader decodes them into a record from a reading one. Field kinds, the
// range checks (finite floats, coordinates within the world, count limits) and
// the cuts (a longer list kept to its first entries) are the same code in
// both directions, so a writer and its reader can never disagree. A check that
// fails sets the buffer's sticky failure flag, exactly like an overrun.
//
// Internal to the packet modules (packet.cpp, packet_world.cpp); no locks, one
// thread per buffer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "net/buffer.h"
#include "net/packet.h"

namespace packet_io {

// Largest magnitude of a coordinate of each kind. Cells and positions stay
// within ±2^30; a chunk or height region holds 64 columns per step, a climate
// region 2048, so their coordinates are bounded to keep the cells they name
// inside the same range.
constexpr int64_t CELL_LIMIT = PACKET_COORD_MAX;
constexpr int64_t CHUNK_LIMIT = PACKET_CHUNK_COORD_MAX;
constexpr int64_t CLIMATE_REGION_LIMIT = PACKET_CLIMATE_REGION_COORD_MAX;

inline void fail(NetBuffer *buffer) {
    if (buffer) buffer->failed = true;
}

inline bool within(int32_t value, int64_t limit) {
    int64_t v = value;
    return v >= -limit && v <= limit;
}

inline bool position_ok(double value) {
    return std::isfinite(value) && value >= -(double)CELL_LIMIT && value <= (double)CELL_LIMIT;
}

struct PacketWriter {
    static constexpr bool reading = false;
    NetBuffer *buffer;

    bool ok() const { return net_buffer_ok(buffer); }
    void require(bool condition) {
        if (!condition) fail(buffer);
    }

    void u8(const uint8_t &v) { net_buffer_write_u8(buffer, v); }
    void u16(const uint16_t &v) { net_buffer_write_u16(buffer, v); }
    void u32(const uint32_t &v) { net_buffer_write_u32(buffer, v); }
    void u64(const uint64_t &v) { net_buffer_write_u64(buffer, v); }
    void i32(const int32_t &v) { net_buffer_write_i32(buffer, v); }
    // A u8 of which only the bits in `mask` are carried.
    void u8_masked(const uint8_t &v, uint8_t mask) { net_buffer_write_u8(buffer, (uint8_t)(v & mask)); }

    // Finite floats and doubles only.
    void f32(const float &v) {
        require(std::isfinite(v));
        net_buffer_write_float(buffer, v);
    }
    void f64(const double &v) {
        require(std::isfinite(v));
        net_buffer_write_double(buffer, v);
    }
    // A position component in cells: finite and within ±2^30.
    void position(const double &v) {
        require(position_ok(v));
        net_buffer_write_double(buffer, v);
    }
    // An i32 coordinate of magnitude at most `limit`.
    void coord(const int32_t &v, int64_t limit = CELL_LIMIT) {
        require(within(v, limit));
        net_buffer_write_i32(buffer, v);
    }

    void raw(const uint8_t *bytes, size_t count) { net_buffer_write_bytes(buffer, bytes, count); }
    template <size_t N> void raw(const uint8_t (&bytes)[N]) { net_buffer_write_bytes(buffer, bytes, N); }

    // A string held in a fixed field: its text up to the first zero (at most
    // N - 1 bytes). Returns the length written.
    template <size_t N> size_t str(const char (&field)[N]) {
        size_t length = strnlen(field, N - 1);
        net_buffer_write_string_n(buffer, field, length);
        return length;
    }
    // A string held in a std::string of at most `max` bytes (more is refused).
    size_t text(const std::string &value, size_t max) {
        require(value.size() <= max);
        net_buffer_write_string_n(buffer, value.data(), value.size());
        return value.size();
    }
    // A u32 byte count and that many bytes, at most `max`.
    void blob32(const std::string &value, uint32_t max) {
        require(value.size() <= max);
        net_buffer_write_u32(buffer, (uint32_t)value.size());
        net_buffer_write_bytes(buffer, value.data(), value.size());
    }
    // `count` bytes at `bytes` whose count the format carries elsewhere.
    void view(const uint8_t *const &bytes, size_t count) { net_buffer_write_bytes(buffer, bytes, count); }

    // An element count of type C, at most `limit`; `min_entry` is the smallest
    // encoded size of one element (the reader's bound).
    template <class C> void count(const C &n, size_t limit, size_t min_entry) {
        require((size_t)n <= limit);
        write_count(n);
    }

    void write_count(uint8_t n) { u8(n); }
    void write_count(uint16_t n) { u16(n); }
    void write_count(uint32_t n) { u32(n); }
};

struct PacketReader {
    static constexpr bool reading = true;
    NetBuffer *buffer;

    bool ok() const { return net_buffer_ok(buffer); }
    void require(bool condition) {
        if (!condition) fail(buffer);
    }
    uint64_t remaining() const { return net_buffer_remaining_get(buffer); }

    void u8(uint8_t &v) { v = net_buffer_read_u8(buffer); }
    void u16(uint16_t &v) { v = net_buffer_read_u16(buffer); }
    void u32(uint32_t &v) { v = net_buffer_read_u32(buffer); }
    void u64(uint64_t &v) { v = net_buffer_read_u64(buffer); }
    void i32(int32_t &v) { v = net_buffer_read_i32(buffer); }
    void u8_masked(uint8_t &v, uint8_t mask) { v = (uint8_t)(net_buffer_read_u8(buffer) & mask); }

    void f32(float &v) {
        v = net_buffer_read_float(buffer);
        require(std::isfinite(v));
    }
    void f64(double &v) {
        v = net_buffer_read_double(buffer);
        require(std::isfinite(v));
    }
    void position(double &v) {
        v = net_buffer_read_double(buffer);
        require(position_ok(v));
    }
    void coord(int32_t &v, int64_t limit = CELL_LIMIT) {
        v = net_buffer_read_i32(buffer);
        require(within(v, limit));
    }

    void raw(uint8_t *bytes, size_t count) { net_buffer_read_bytes(buffer, bytes, count); }
    template <size_t N> void raw(uint8_t (&bytes)[N]) { net_buffer_read_bytes(buffer, bytes, N); }

    // Reads into the fixed field, cut to N - 1 bytes; returns the declared
    // length (N or more means the text was cut). The bytes after the first
    // zero are cleared, so a record's text field holds its text and nothing
    // else.
    template <size_t N> size_t str(char (&field)[N]) {
        size_t declared = net_buffer_read_string(buffer, field, N);
        size_t length = strnlen(field, N);
        std::memset(field + length, 0, N - length);
        return declared;
    }
    // Reads a string of which the first `max` bytes are kept.
    size_t text(std::string &value, size_t max) {
        value.clear();
        uint16_t length = net_buffer_read_u16(buffer);
        if (!ok()) return 0;
        if (remaining() < length) {
            fail(buffer);
            return 0;
        }
        value.assign((const char *)buffer->data + buffer->position, std::min<size_t>(length, max));
        buffer->position += length;
        return length;
    }
    // A u32 byte count (at most `max`, and never beyond what has arrived,
    // checked before anything is allocated) and that many bytes.
    void blob32(std::string &value, uint32_t max) {
        value.clear();
        uint32_t length = net_buffer_read_u32(buffer);
        if (!ok()) return;
        if (length > max || remaining() < length) {
            fail(buffer);
            return;
        }
        value.assign((const char *)buffer->data + buffer->position, length);
        buffer->position += length;
    }
    // Points `bytes` at the next `count` received bytes without copying.
    void view(const uint8_t *&bytes, size_t count) {
        bytes = nullptr;
        if (!ok()) return;
        if (remaining() < count) {
            fail(buffer);
            return;
        }
        bytes = buffer->data + buffer->position;
        buffer->position += count;
    }

    // Reads a count and refuses one above `limit` or one whose smallest
    // possible entries would not fit in what remains.
    template <class C> void count(C &n, size_t limit, size_t min_entry) {
        n = read_count(C{});
        if (!ok()) return;
        if ((size_t)n > limit || (min_entry > 0 && (uint64_t)n > remaining() / min_entry)) {
            n = 0;
            fail(buffer);
        }
    }

    uint8_t read_count(uint8_t) { return net_buffer_read_u8(buffer); }
    uint16_t read_count(uint16_t) { return net_buffer_read_u16(buffer); }
    uint32_t read_count(uint32_t) { return net_buffer_read_u32(buffer); }
};

// A counted list held in a fixed array of Cap slots, count of type C. The
// writer sends min(count, Cap) entries; the reader accepts a declared count up
// to `limit`, decodes every declared entry, keeps the first Cap and drops the
// rest. `entry(io, slot)` describes one entry.
template <class IO, class C, class T, size_t Cap, class F>
void list(IO &io, C &count, T (&slots)[Cap], size_t limit, size_t min_entry, F entry) {
    if constexpr (IO::reading) {
        C declared = 0;
        io.count(declared, limit, min_entry);
        count = 0;
        T scratch{};
        for (size_t i = 0; i < (size_t)declared && io.ok(); i++)
            entry(io, i < Cap ? slots[i] : scratch);
        count = (C)std::min<size_t>(declared, Cap);
        if (!io.ok()) count = 0;
    } else {
        C sent = (C)std::min<size_t>((size_t)count, Cap);
        io.count(sent, limit, min_entry);
        for (size_t i = 0; i < (size_t)sent && io.ok(); i++)
            entry(io, slots[i]);
    }
}

// A counted list held in a std::vector, count of type C, at most `limit`
// entries. The reader allocates only after the count has been bounded by what
// remains (at least `min_entry` bytes per entry).
template <class IO, class C, class V, class F> void vector(IO &io, V &items, size_t limit, size_t min_entry, F entry) {
    if constexpr (IO::reading) {
        items.clear();
        C declared = 0;
        io.count(declared, limit, min_entry);
        if (!io.ok()) return;
        items.resize(declared);
        for (size_t i = 0; i < (size_t)declared && io.ok(); i++)
            entry(io, items[i]);
        if (!io.ok()) items.clear();
    } else {
        io.require(items.size() <= limit);
        C sent = (C)std::min<size_t>(items.size(), limit);
        io.count(sent, limit, min_entry);
        for (size_t i = 0; i < (size_t)sent && io.ok(); i++)
            entry(io, items[i]);
    }
}

// Runs a description as a writer over a const record; false for a missing
// buffer or record, or on any failure of the buffer.
template <class P, class F> bool write(NetBuffer *buffer, const P *record, F describe) {
    if (!record || !net_buffer_ok(buffer)) {
        fail(buffer);
        return false;
    }
    PacketWriter io{buffer};
    describe(io, *record);
    return io.ok();
}

// Runs a description as a reader. The record is zeroed first and zeroed again
// when anything fails, so a false result never leaves a half-filled record.
template <class P, class F> bool read(NetBuffer *buffer, P *record, F describe) {
    if (!record) {
        fail(buffer);
        return false;
    }
    *record = P{};
    if (!net_buffer_ok(buffer)) return false;
    PacketReader io{buffer};
    describe(io, *record);
    if (io.ok()) return true;
    *record = P{};
    return false;
}

} // namespace packet_io

// Defines packet_<name>_write and packet_<name>_read from one description.
#define PACKET_IO_PAIR(name, Record, describe)                                                                         \
    bool packet_##name##_write(NetBuffer *buffer, const Record *record) {                                              \
        return packet_io::write(buffer, record, [](auto &io, auto &p) { describe(io, p); });                           \
    }                                                                                                                  \
    bool packet_##name##_read(NetBuffer *buffer, Record *record) {                                                     \
        return packet_io::read(buffer, record, [](auto &io, auto &p) { describe(io, p); });                            \
    }
