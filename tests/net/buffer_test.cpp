/*
 * Pins the byte encoding of NetBuffer and its failure rules. A buffer is set up as a writer or a
 * reader over caller storage, and each write or read advances `position`; integers and floats go
 * out low byte first with floats kept bit for bit, and strings as a 16-bit length followed by
 * their bytes with no terminator. The first overrun, wrong-mode call or null argument marks the
 * buffer failed; from then on writes do nothing, reads return zero, remaining reports zero, and a
 * new init clears the flag. Bounded string reads cut the text to the destination yet skip its
 * whole declared length, and allocating reads return null on failure. The last test checks the
 * functions fit plain C function pointer types.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/mem.h"
#include "net/buffer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One operation of the encoding: what it writes, the exact bytes, and a read
// of the same bytes that must give the value back.
struct GoldenCase {
    // Names the case in failure traces.
    const char *operation;
    // Writes one value into the buffer.
    std::function<void(NetBuffer *)> write;
    // The exact bytes the write must produce, which are also fed to the read.
    Bytes bytes;
    // Reads from a reader over `bytes` and returns whether the value came back.
    std::function<bool(NetBuffer *)> read_matches;
};

// Runs a write against 64 bytes of storage filled with 0xCC, requires the buffer to stay ok, and
// returns just the bytes before the final position.
Bytes written(const std::function<void(NetBuffer *)> &write) {
    uint8_t storage[64];
    std::memset(storage, 0xCC, sizeof storage);
    NetBuffer buffer;
    net_buffer_write_init(&buffer, storage, sizeof storage);
    write(&buffer);
    EXPECT_TRUE(net_buffer_ok(&buffer));
    return Bytes(storage, storage + buffer.position);
}

std::vector<GoldenCase> golden_cases() {
    // A NaN built from a fixed bit pattern; its case compares the bits read back rather than the
    // value, since NaN never compares equal.
    const float float_nan = std::bit_cast<float>(0x7FC00001u);
    return {
        {"u8 0xAB",
         [](NetBuffer *b) { net_buffer_write_u8(b, 0xAB); },
         {0xAB},
         [](NetBuffer *b) { return net_buffer_read_u8(b) == 0xAB; }},
        {"u16 0x1234",
         [](NetBuffer *b) { net_buffer_write_u16(b, 0x1234); },
         {0x34, 0x12},
         [](NetBuffer *b) { return net_buffer_read_u16(b) == 0x1234; }},
        {"u16 65535",
         [](NetBuffer *b) { net_buffer_write_u16(b, 65535); },
         {0xFF, 0xFF},
         [](NetBuffer *b) { return net_buffer_read_u16(b) == 65535; }},
        {"u32 0x12345678",
         [](NetBuffer *b) { net_buffer_write_u32(b, 0x12345678u); },
         {0x78, 0x56, 0x34, 0x12},
         [](NetBuffer *b) { return net_buffer_read_u32(b) == 0x12345678u; }},
        {"u64 0x0102030405060708",
         [](NetBuffer *b) { net_buffer_write_u64(b, 0x0102030405060708ull); },
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
         [](NetBuffer *b) { return net_buffer_read_u64(b) == 0x0102030405060708ull; }},
        {"i32 -2",
         [](NetBuffer *b) { net_buffer_write_i32(b, -2); },
         {0xFE, 0xFF, 0xFF, 0xFF},
         [](NetBuffer *b) { return net_buffer_read_i32(b) == -2; }},
        {"i32 min",
         [](NetBuffer *b) { net_buffer_write_i32(b, INT32_MIN); },
         {0x00, 0x00, 0x00, 0x80},
         [](NetBuffer *b) { return net_buffer_read_i32(b) == INT32_MIN; }},
        {"float 1.0",
         [](NetBuffer *b) { net_buffer_write_float(b, 1.0f); },
         {0x00, 0x00, 0x80, 0x3F},
         [](NetBuffer *b) { return net_buffer_read_float(b) == 1.0f; }},
        {"float -0.5",
         [](NetBuffer *b) { net_buffer_write_float(b, -0.5f); },
         {0x00, 0x00, 0x00, 0xBF},
         [](NetBuffer *b) { return net_buffer_read_float(b) == -0.5f; }},
        {"float NaN payload kept",
         [=](NetBuffer *b) { net_buffer_write_float(b, float_nan); },
         {0x01, 0x00, 0xC0, 0x7F},
         [](NetBuffer *b) { return std::bit_cast<uint32_t>(net_buffer_read_float(b)) == 0x7FC00001u; }},
        {"double 1.0",
         [](NetBuffer *b) { net_buffer_write_double(b, 1.0); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F},
         [](NetBuffer *b) { return net_buffer_read_double(b) == 1.0; }},
        {"double -2.5",
         [](NetBuffer *b) { net_buffer_write_double(b, -2.5); },
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xC0},
         [](NetBuffer *b) { return net_buffer_read_double(b) == -2.5; }},
        {"string abc",
         [](NetBuffer *b) { net_buffer_write_string(b, "abc"); },
         {0x03, 0x00, 0x61, 0x62, 0x63},
         [](NetBuffer *b) {
             // Eight bytes hold the three characters and the terminator, and the read returns the
             // length 3.
             char text[8];
             return net_buffer_read_string(b, text, sizeof text) == 3 && std::string(text) == "abc";
         }},
        {"string empty",
         [](NetBuffer *b) { net_buffer_write_string(b, ""); },
         {0x00, 0x00},
         [](NetBuffer *b) {
             // Prefilled with "x" so the check proves an empty read still writes the terminator.
             char text[8] = "x";
             return net_buffer_read_string(b, text, sizeof text) == 0 && text[0] == '\0';
         }},
        {"string null",
         [](NetBuffer *b) { net_buffer_write_string(b, nullptr); },
         {0x00, 0x00},
         [](NetBuffer *b) { return net_buffer_read_string(b, nullptr, 0) == 0; }},
        {"string_n with zero byte",
         [](NetBuffer *b) { net_buffer_write_string_n(b, "a\0b", 3); },
         {0x03, 0x00, 0x61, 0x00, 0x62},
         [](NetBuffer *b) {
             // The allocating read keeps the inner zero byte and adds a terminator, so comparing
             // four bytes checks both; the caller frees the result with mem_free.
             char *text = net_buffer_read_string_alloc(b);
             bool same = text && std::memcmp(text, "a\0b", 4) == 0;
             mem_free(text);
             return same;
         }},
        {"string_alloc utf-8",
         [](NetBuffer *b) { net_buffer_write_string(b, "\xC3\xA9t\xC3\xA9"); },
         {0x05, 0x00, 0xC3, 0xA9, 0x74, 0xC3, 0xA9},
         [](NetBuffer *b) {
             // The length counts bytes, five here, not characters.
             char *text = net_buffer_read_string_alloc(b);
             bool same = text && std::string(text) == "\xC3\xA9t\xC3\xA9";
             mem_free(text);
             return same;
         }},
        {"bytes",
         [](NetBuffer *b) { net_buffer_write_bytes(b, "\x01\x02\xFF", 3); },
         {0x01, 0x02, 0xFF},
         [](NetBuffer *b) {
             uint8_t out[3] = {};
             net_buffer_read_bytes(b, out, 3);
             return out[0] == 1 && out[1] == 2 && out[2] == 0xFF;
         }},
        {"bytes none, null source",
         [](NetBuffer *b) { net_buffer_write_bytes(b, nullptr, 0); },
         {},
         [](NetBuffer *b) {
             // A zero-length read with a null destination is allowed and leaves the reader ok, as
             // the test checks afterwards.
             net_buffer_read_bytes(b, nullptr, 0);
             return true;
         }},
    };
}

// Each case must write exactly its bytes, and a read over those bytes must give the value back,
// stay ok and consume every byte.
TEST(NetBufferGolden, EveryOperationWritesExactBytesAndReadsThemBack) {
    for (const GoldenCase &c : golden_cases()) {
        SCOPED_TRACE(c.operation);
        Bytes bytes = written(c.write);
        EXPECT_EQ(bytes, c.bytes);

        NetBuffer reader;
        net_buffer_read_init(&reader, c.bytes.data(), c.bytes.size());
        EXPECT_TRUE(c.read_matches(&reader));
        EXPECT_TRUE(net_buffer_ok(&reader));
        EXPECT_EQ(reader.position, c.bytes.size());
        EXPECT_EQ(net_buffer_remaining_get(&reader), 0u);
    }
}

// Values are packed back to back: 1 byte, 4 bytes, a 2-byte length with one character, and 2 bytes
// make 10 in all.
TEST(NetBufferGolden, FieldsFollowEachOtherWithoutPadding) {
    Bytes bytes = written([](NetBuffer *b) {
        net_buffer_write_u8(b, 1);
        net_buffer_write_u32(b, 2);
        net_buffer_write_string(b, "z");
        net_buffer_write_u16(b, 3);
    });
    EXPECT_EQ(bytes, (Bytes{0x01, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x7A, 0x03, 0x00}));
}

// The u32 starts at offset 1 and the u64 at offset 5, so neither is aligned; only 13 of the 16
// bytes are handed to the reader.
TEST(NetBufferGolden, ReadsUnalignedValues) {
    uint8_t storage[16] = {0xEE, 0x78, 0x56, 0x34, 0x12, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    NetBuffer reader;
    net_buffer_read_init(&reader, storage, 13);
    EXPECT_EQ(net_buffer_read_u8(&reader), 0xEE);
    EXPECT_EQ(net_buffer_read_u32(&reader), 0x12345678u);
    EXPECT_EQ(net_buffer_read_u64(&reader), 0x0102030405060708ull);
    EXPECT_TRUE(net_buffer_ok(&reader));
}

// -- Sticky failure ----------------------------------------------------------------

TEST(NetBufferFailure, OverrunWritesNothingAndEveryLaterWriteIsIgnored) {
    uint8_t storage[8];
    std::memset(storage, 0xCC, sizeof storage);
    NetBuffer buffer;
    // Capacity is 7 of the 8 bytes, so after the first 4-byte value only 3 remain and the second
    // cannot fit.
    net_buffer_write_init(&buffer, storage, 7);
    net_buffer_write_u32(&buffer, 0x11111111u);
    ASSERT_EQ(net_buffer_remaining_get(&buffer), 3u);
    net_buffer_write_u32(&buffer, 0x22222222u);
    EXPECT_FALSE(net_buffer_ok(&buffer));
    // The failing write moves nothing: position stays at 4, and once failed remaining reports 0.
    EXPECT_EQ(buffer.position, 4u);
    EXPECT_EQ(net_buffer_remaining_get(&buffer), 0u);
    net_buffer_write_u8(&buffer, 0x33); // would fit, but the buffer has failed
    net_buffer_write_bytes(&buffer, "\x44", 1);
    net_buffer_write_string(&buffer, "");
    EXPECT_EQ(buffer.position, 4u);
    // Bytes from position 4 on keep their 0xCC fill, so neither the failing write nor the later
    // ones touched storage, including the byte beyond the capacity.
    for (size_t i = 4; i < sizeof storage; i++)
        EXPECT_EQ(storage[i], 0xCC) << i;
}

// Five bytes: the u16 takes 2, then the u64 needs 8 with only 3 left, so it returns 0 and fails
// without moving.
TEST(NetBufferFailure, ReadPastTheEndReturnsZeroAndStaysFailed) {
    const uint8_t storage[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    NetBuffer reader;
    net_buffer_read_init(&reader, storage, sizeof storage);
    EXPECT_EQ(net_buffer_read_u16(&reader), 0x0201);
    EXPECT_EQ(net_buffer_read_u64(&reader), 0u);
    EXPECT_FALSE(net_buffer_ok(&reader));
    EXPECT_EQ(reader.position, 2u);
    EXPECT_EQ(net_buffer_read_u8(&reader), 0u); // a byte is there, but the failure is sticky
    EXPECT_EQ(net_buffer_read_float(&reader), 0.0f);
    EXPECT_EQ(net_buffer_read_double(&reader), 0.0);
    // The failed read leaves the destination as it was.
    uint8_t out[1] = {0x5A};
    net_buffer_read_bytes(&reader, out, 1);
    EXPECT_EQ(out[0], 0x5A);
    EXPECT_EQ(reader.position, 2u);
}

// Reading from a writer, writing to a reader, null storage, a null source or destination with a
// non-zero length, and a position past the capacity must each fail the buffer and report nothing
// remaining.
TEST(NetBufferFailure, WrongModeNullDataAndNullPointersFail) {
    uint8_t storage[16] = {};
    const std::vector<std::pair<const char *, std::function<void(NetBuffer *)>>> cases = {
        {"read from a writer",
         [&](NetBuffer *b) {
             net_buffer_write_init(b, storage, sizeof storage);
             net_buffer_read_u8(b);
         }},
        {"write to a reader",
         [&](NetBuffer *b) {
             net_buffer_read_init(b, storage, sizeof storage);
             net_buffer_write_u8(b, 1);
         }},
        {"string read from a writer",
         [&](NetBuffer *b) {
             net_buffer_write_init(b, storage, sizeof storage);
             net_buffer_read_string(b, nullptr, 0);
         }},
        {"string write to a reader",
         [&](NetBuffer *b) {
             net_buffer_read_init(b, storage, sizeof storage);
             net_buffer_write_string(b, "a");
         }},
        {"null data",
         [&](NetBuffer *b) {
             net_buffer_write_init(b, nullptr, 16);
             net_buffer_write_u8(b, 1);
         }},
        {"null source",
         [&](NetBuffer *b) {
             net_buffer_write_init(b, storage, sizeof storage);
             net_buffer_write_bytes(b, nullptr, 1);
         }},
        {"null destination",
         [&](NetBuffer *b) {
             net_buffer_read_init(b, storage, sizeof storage);
             net_buffer_read_bytes(b, nullptr, 1);
         }},
        {"null text with a length",
         [&](NetBuffer *b) {
             net_buffer_write_init(b, storage, sizeof storage);
             net_buffer_write_string_n(b, nullptr, 1);
         }},
        {"position beyond capacity",
         [&](NetBuffer *b) {
             net_buffer_read_init(b, storage, 4);
             // Set by hand beyond the 4-byte capacity; the read must fail rather than treat the
             // difference as room.
             b->position = 9;
             net_buffer_read_u8(b);
         }},
    };
    for (const auto &[name, run] : cases) {
        SCOPED_TRACE(name);
        NetBuffer buffer;
        run(&buffer);
        EXPECT_FALSE(net_buffer_ok(&buffer));
        EXPECT_EQ(net_buffer_remaining_get(&buffer), 0u);
    }
}

// With a null buffer every call does nothing and returns zero, false or null, and a string read
// still clears its destination.
TEST(NetBufferFailure, NullBufferIsHarmless) {
    net_buffer_write_init(nullptr, nullptr, 0);
    net_buffer_read_init(nullptr, nullptr, 0);
    EXPECT_FALSE(net_buffer_ok(nullptr));
    EXPECT_EQ(net_buffer_remaining_get(nullptr), 0u);
    net_buffer_write_u64(nullptr, 1);
    net_buffer_write_string(nullptr, "a");
    net_buffer_write_bytes(nullptr, "a", 1);
    EXPECT_EQ(net_buffer_read_u32(nullptr), 0u);
    char text[4] = "xyz";
    EXPECT_EQ(net_buffer_read_string(nullptr, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(net_buffer_read_string_alloc(nullptr), nullptr);
}

// A new init clears the failure flag and resets the position: after the failed 4-byte write, a
// 2-byte value fills the 2 bytes exactly.
TEST(NetBufferFailure, InitClearsTheFlag) {
    uint8_t storage[2];
    NetBuffer buffer;
    net_buffer_write_init(&buffer, storage, sizeof storage);
    net_buffer_write_u32(&buffer, 1);
    ASSERT_FALSE(net_buffer_ok(&buffer));
    net_buffer_write_init(&buffer, storage, sizeof storage);
    net_buffer_write_u16(&buffer, 0xBEEF);
    EXPECT_TRUE(net_buffer_ok(&buffer));
    EXPECT_EQ(buffer.position, 2u);
}

// -- String bounds --------------------------------------------------------------------

TEST(NetBufferString, LongestTextFitsAndOneMoreByteFailsBeforeItsLength) {
    // 65535 is the longest length a 16-bit prefix holds; it is written as two 0xFF bytes and the
    // whole string takes 65537 bytes.
    std::vector<uint8_t> storage(70000, 0xCC);
    std::string longest(65535, 'q');
    NetBuffer buffer;
    net_buffer_write_init(&buffer, storage.data(), storage.size());
    net_buffer_write_string(&buffer, longest.c_str());
    ASSERT_TRUE(net_buffer_ok(&buffer));
    EXPECT_EQ(buffer.position, 65537u);
    EXPECT_EQ(storage[0], 0xFF);
    EXPECT_EQ(storage[1], 0xFF);

    // One byte more fails before the length is written: position stays 0 and the first byte keeps
    // its fill.
    std::string too_long(65536, 'q');
    std::fill(storage.begin(), storage.end(), 0xCC);
    net_buffer_write_init(&buffer, storage.data(), storage.size());
    net_buffer_write_string(&buffer, too_long.c_str());
    EXPECT_FALSE(net_buffer_ok(&buffer));
    EXPECT_EQ(buffer.position, 0u);
    EXPECT_EQ(storage[0], 0xCC);
}

// "abc" needs 2 + 3 bytes but only 4 exist: the length goes in, moving position to 2, and then the
// text fails.
TEST(NetBufferString, TextThatDoesNotFitFailsAfterItsLength) {
    uint8_t storage[4];
    NetBuffer buffer;
    net_buffer_write_init(&buffer, storage, sizeof storage);
    net_buffer_write_string(&buffer, "abc");
    EXPECT_FALSE(net_buffer_ok(&buffer));
    EXPECT_EQ(buffer.position, 2u);

    // With one byte even the 2-byte length of an empty string fails.
    net_buffer_write_init(&buffer, storage, 1); // not even the length fits
    net_buffer_write_string(&buffer, "");
    EXPECT_FALSE(net_buffer_ok(&buffer));
    EXPECT_EQ(buffer.position, 0u);
}

// The bytes declare 10 characters followed by a 0x7F marker. A destination of size n gets at most
// n − 1 characters and a terminator (4 gives "012", 1 gives "", 11 the whole text), yet every read
// returns the declared 10 and moves to position 12, so the marker is read next.
TEST(NetBufferString, CutTextReportsItsLengthAndSkipsAllOfIt) {
    const uint8_t bytes[] = {0x0A, 0x00, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0x7F};
    const struct {
        size_t size;
        const char *text;
    } cases[] = {{4, "012"}, {1, ""}, {10, "012345678"}, {11, "0123456789"}, {64, "0123456789"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        char destination[80];
        std::memset(destination, 'x', sizeof destination);
        NetBuffer reader;
        net_buffer_read_init(&reader, bytes, sizeof bytes);
        EXPECT_EQ(net_buffer_read_string(&reader, destination, c.size), 10u);
        EXPECT_STREQ(destination, c.text);
        // The byte just past the given size keeps its 'x' fill in every case.
        EXPECT_EQ(destination[c.size], 'x'); // nothing written past the destination
        EXPECT_EQ(reader.position, 12u);
        EXPECT_EQ(net_buffer_read_u8(&reader), 0x7F);
        EXPECT_TRUE(net_buffer_ok(&reader));
    }
    NetBuffer reader;
    net_buffer_read_init(&reader, bytes, sizeof bytes);
    // With no destination the text is still skipped in full.
    EXPECT_EQ(net_buffer_read_string(&reader, nullptr, 100), 10u);
    EXPECT_EQ(reader.position, 12u);
}

// A length of 5 with only 4 bytes after it fails, returns 0 and leaves the destination empty
// rather than holding its old text.
TEST(NetBufferString, DeclaredLengthBeyondTheBytesFailsAndLeavesAnEmptyText) {
    const uint8_t bytes[] = {0x05, 0x00, 'a', 'b', 'c', 'd'};
    char destination[16] = "stale";
    NetBuffer reader;
    net_buffer_read_init(&reader, bytes, sizeof bytes);
    EXPECT_EQ(net_buffer_read_string(&reader, destination, sizeof destination), 0u);
    EXPECT_STREQ(destination, "");
    EXPECT_FALSE(net_buffer_ok(&reader));

    // A single byte is only half a length, which fails the same way.
    const uint8_t one_byte[] = {0x05};
    std::strcpy(destination, "stale");
    net_buffer_read_init(&reader, one_byte, sizeof one_byte);
    EXPECT_EQ(net_buffer_read_string(&reader, destination, sizeof destination), 0u);
    EXPECT_STREQ(destination, "");
    EXPECT_FALSE(net_buffer_ok(&reader));
}

// -- Allocating string reads against hostile lengths --------------------------------------

TEST(NetBufferStringAlloc, EmptyStringIsAnAllocatedEmptyText) {
    // An empty string gives a non-null empty text, unlike a failed read, which gives null.
    const uint8_t bytes[] = {0x00, 0x00};
    NetBuffer reader;
    net_buffer_read_init(&reader, bytes, sizeof bytes);
    char *text = net_buffer_read_string_alloc(&reader);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    EXPECT_TRUE(net_buffer_ok(&reader));
    mem_free(text);
}

// Each input declares more text than follows or lacks a whole length; the read gives null and
// fails the buffer, and a second read gives null again.
TEST(NetBufferStringAlloc, HostileLengthsAllocateNothingAndFail) {
    const std::vector<std::pair<const char *, Bytes>> cases = {
        {"maximal length, no bytes", {0xFF, 0xFF}},
        {"maximal length, a few bytes", {0xFF, 0xFF, 'a', 'b', 'c'}},
        {"one byte short", {0x04, 0x00, 'a', 'b', 'c'}},
        {"half a length", {0x01}},
        {"nothing", {}},
    };
    for (const auto &[name, bytes] : cases) {
        SCOPED_TRACE(name);
        NetBuffer reader;
        net_buffer_read_init(&reader, bytes.data(), bytes.size());
        EXPECT_EQ(net_buffer_read_string_alloc(&reader), nullptr);
        EXPECT_FALSE(net_buffer_ok(&reader));
        EXPECT_EQ(net_buffer_read_string_alloc(&reader), nullptr); // sticky
    }
}

// The longest string (65537 bytes) and "hi" (4 bytes) fill the storage exactly, so the second read
// ends right at the end.
TEST(NetBufferStringAlloc, ReadsConsecutiveStringsUpToTheExactEnd) {
    std::vector<uint8_t> storage(65537 + 4);
    std::string longest(65535, 'w');
    NetBuffer buffer;
    net_buffer_write_init(&buffer, storage.data(), storage.size());
    net_buffer_write_string(&buffer, longest.c_str());
    net_buffer_write_string(&buffer, "hi");
    ASSERT_TRUE(net_buffer_ok(&buffer));
    ASSERT_EQ(buffer.position, storage.size());

    NetBuffer reader;
    net_buffer_read_init(&reader, storage.data(), storage.size());
    char *first = net_buffer_read_string_alloc(&reader);
    char *second = net_buffer_read_string_alloc(&reader);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::string(first), longest);
    EXPECT_STREQ(second, "hi");
    EXPECT_EQ(net_buffer_remaining_get(&reader), 0u);
    EXPECT_TRUE(net_buffer_ok(&reader));
    mem_free(first);
    mem_free(second);
    // At the exact end no length is left to read, so a further read gives null.
    EXPECT_EQ(net_buffer_read_string_alloc(&reader), nullptr);
}

// An allocating read from a writer gives null and fails the buffer.
TEST(NetBufferStringAlloc, FromAWriterFails) {
    uint8_t storage[8] = {};
    NetBuffer buffer;
    net_buffer_write_init(&buffer, storage, sizeof storage);
    EXPECT_EQ(net_buffer_read_string_alloc(&buffer), nullptr);
    EXPECT_FALSE(net_buffer_ok(&buffer));
}

// The plugin context stores these functions as plain C function pointers.
TEST(NetBufferAbi, PluginSlotsTakePlainCTypes) {
    // Each assignment compiles only if the function has exactly this C signature, so a change of
    // parameter or return type breaks the build here.
    void (*write_u32)(NetBuffer *, uint32_t) = net_buffer_write_u32;
    uint32_t (*read_u32)(NetBuffer *) = net_buffer_read_u32;
    void (*write_bytes)(NetBuffer *, const void *, size_t) = net_buffer_write_bytes;
    void (*read_bytes)(NetBuffer *, void *, size_t) = net_buffer_read_bytes;
    void (*write_string)(NetBuffer *, const char *) = net_buffer_write_string;
    uint16_t (*read_string)(NetBuffer *, char *, size_t) = net_buffer_read_string;
    uint64_t (*remaining)(const NetBuffer *) = net_buffer_remaining_get;
    bool (*ok)(const NetBuffer *) = net_buffer_ok;

    uint8_t storage[16];
    NetBuffer buffer;
    net_buffer_write_init(&buffer, storage, sizeof storage);
    write_u32(&buffer, 7);
    write_bytes(&buffer, "xy", 2);
    write_string(&buffer, "ab");
    EXPECT_TRUE(ok(&buffer));
    // 4 + 2 + (2 + 2) = 10 of the 16 bytes are used, leaving 6.
    EXPECT_EQ(remaining(&buffer), 6u);

    NetBuffer reader;
    // The reader covers only the 10 bytes written.
    net_buffer_read_init(&reader, storage, buffer.position);
    // `xy` gets no terminator, so it is compared by length; `ab` has room for one.
    char xy[2] = {};
    char ab[3] = {};
    EXPECT_EQ(read_u32(&reader), 7u);
    read_bytes(&reader, xy, 2);
    EXPECT_EQ(read_string(&reader, ab, sizeof ab), 2u);
    EXPECT_EQ(std::string(xy, 2), "xy");
    EXPECT_STREQ(ab, "ab");
    EXPECT_TRUE(ok(&reader));
}

} // namespace
