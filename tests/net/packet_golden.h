// Golden-byte machinery shared by the packet tests: an encoder that builds
// expected bytes straight from the documented layouts (shifts, no NetBuffer),
// and a table row that checks a writer and its reader against those bytes.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "net/buffer.h"
#include "net/packet.h"

namespace golden {

struct Bytes {
    std::vector<uint8_t> v;

    Bytes &u8(uint64_t x) {
        v.push_back((uint8_t)x);
        return *this;
    }
    Bytes &le(uint64_t x, int width) {
        for (int i = 0; i < width; i++)
            v.push_back((uint8_t)(x >> (8 * i)));
        return *this;
    }
    Bytes &u16(uint64_t x) { return le(x, 2); }
    Bytes &u32(uint64_t x) { return le(x, 4); }
    Bytes &u64(uint64_t x) { return le(x, 8); }
    Bytes &i32(int32_t x) { return le((uint32_t)x, 4); }
    Bytes &f32(float x) { return le(std::bit_cast<uint32_t>(x), 4); }
    Bytes &f64(double x) { return le(std::bit_cast<uint64_t>(x), 8); }
    Bytes &raw(const void *p, size_t n) {
        v.insert(v.end(), (const uint8_t *)p, (const uint8_t *)p + n);
        return *this;
    }
    Bytes &str(const std::string &s) { return u16(s.size()).raw(s.data(), s.size()); }
    Bytes &fill(size_t n, uint8_t byte) {
        v.insert(v.end(), n, byte);
        return *this;
    }
    Bytes &cat(const Bytes &other) { return raw(other.v.data(), other.v.size()); }
    size_t size() const { return v.size(); }
};

// 16 distinct bytes starting at `first`.
inline void uuid_fill(uint8_t out[16], uint8_t first) {
    for (int i = 0; i < 16; i++)
        out[i] = (uint8_t)(first + i);
}

inline void text_set(char *field, size_t size, const std::string &text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}
#define TEXT_SET(field, text) golden::text_set(field, sizeof field, text)

// One packet of the golden table.
struct Row {
    std::string name;
    uint16_t type;
    Bytes body;
    std::function<bool(NetBuffer *)> write;
    // Reads the body and compares the record with the one that was written.
    std::function<bool(NetBuffer *)> read_matches;
    // Reads the body; true when it fails with the record left zeroed.
    std::function<bool(NetBuffer *)> read_fails_zeroed;
    bool body_runs_to_end; // the body's last field takes whatever follows
};

// A row for a record type P with a writer and a reader of the usual shape;
// `equal` compares a read record with the written one.
template <class P, class W, class R, class E>
Row row_with(std::string name, uint16_t type, P record, W write, R read, Bytes body, E equal,
             bool runs_to_end = false) {
    Row r;
    r.name = std::move(name);
    r.type = type;
    r.body = std::move(body);
    r.write = [record, write](NetBuffer *b) { return write(b, &record); };
    r.read_matches = [record, read, equal](NetBuffer *b) {
        P got{};
        return read(b, &got) && equal(got, record);
    };
    r.read_fails_zeroed = [record, read](NetBuffer *b) {
        P got = record; // start from a full record
        return !read(b, &got) && got == P{};
    };
    r.body_runs_to_end = runs_to_end;
    return r;
}

template <class P, class W, class R> Row row(std::string name, uint16_t type, P record, W write, R read, Bytes body) {
    return row_with(std::move(name), type, std::move(record), write, read, std::move(body),
                    [](const P &a, const P &b) { return a == b; });
}

// Checks one row: the writer gives the header and body exactly, the reader
// gives the record back from those bytes, the catalogue's fixed size matches,
// and every strict prefix of a self-delimiting body is refused with the record
// zeroed.
inline void check_row(const Row &r) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(packet_type_name(r.type), r.name.c_str());

    std::vector<uint8_t> storage(r.body.size() + 64, 0xCC);
    NetBuffer writer;
    net_buffer_write_init(&writer, storage.data(), storage.size());
    ASSERT_TRUE(r.write(&writer));
    std::vector<uint8_t> frame(PACKET_FRAME_HEADER_SIZE + writer.position);
    ASSERT_TRUE(packet_frame_header_write(frame.data(), (uint32_t)writer.position, r.type));
    std::memcpy(frame.data() + PACKET_FRAME_HEADER_SIZE, storage.data(), writer.position);

    Bytes expected;
    expected.u32(r.body.size()).u16(r.type).cat(r.body);
    EXPECT_EQ(frame, expected.v);

    const PacketInfo *info = packet_info(r.type);
    ASSERT_NE(info, nullptr);
    if (info->fixed_size != PACKET_SIZE_VARIABLE) {
        EXPECT_EQ((size_t)info->fixed_size, r.body.size());
    }

    uint32_t length = 0;
    uint16_t type = 0;
    ASSERT_TRUE(packet_frame_header_read(expected.v.data(), &length, &type));
    EXPECT_EQ(length, r.body.size());
    EXPECT_EQ(type, r.type);
    NetBuffer reader;
    net_buffer_read_init(&reader, expected.v.data() + PACKET_FRAME_HEADER_SIZE, length);
    EXPECT_TRUE(r.read_matches(&reader));
    EXPECT_EQ(reader.position, length) << "the reader consumes the whole body";

    if (r.body_runs_to_end) return;
    for (size_t cut = 0; cut < r.body.size(); cut++) {
        std::vector<uint8_t> prefix(r.body.v.begin(), r.body.v.begin() + cut);
        NetBuffer short_reader;
        net_buffer_read_init(&short_reader, prefix.data(), prefix.size());
        if (!r.read_fails_zeroed(&short_reader)) {
            ADD_FAILURE() << "prefix of " << cut << " bytes was accepted or left data behind";
            break;
        }
    }
}

// Writes with `write` into a buffer of `capacity` bytes; the bytes, or
// nothing when the writer failed.
inline std::vector<uint8_t> written(const std::function<bool(NetBuffer *)> &write, size_t capacity = 16384) {
    std::vector<uint8_t> storage(capacity);
    NetBuffer b;
    net_buffer_write_init(&b, storage.data(), storage.size());
    if (!write(&b)) return {};
    storage.resize(b.position);
    return storage;
}

inline NetBuffer reader_over(const Bytes &bytes) {
    NetBuffer b;
    net_buffer_read_init(&b, bytes.v.data(), bytes.v.size());
    return b;
}

} // namespace golden
