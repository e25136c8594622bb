/*
 * Tests the seeded random generator and the UUID helpers with known values. The random functions
 * take a pointer to a 64-bit state and advance it. The tests pin the first SplitMix64 outputs from
 * a zero state and check the float and range helpers against those outputs. The UUID tests check
 * text round trips, that bad input is rejected without changing the output, and the version and
 * variant bits.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "engine/rand.h"
#include "engine/uuid.h"

TEST(Rand, SplitMix64FirstValuesFromZero) {
    uint64_t s = 0;
    EXPECT_EQ(rand_next_u64(&s), 0xE220A8397B1DCDAFull);
    // One call from zero leaves the state equal to the generator's fixed increment.
    EXPECT_EQ(s, 0x9E3779B97F4A7C15ull);
    EXPECT_EQ(rand_next_u64(&s), 0x6E789E6AA1B965F4ull);
}

TEST(Rand, FloatUsesTopTwentyFourBits) {
    uint64_t s = 0;
    float f = rand_next_float(&s);
    // Shifting right by 40 keeps the top 24 bits, and dividing by 2^24 puts the result in [0, 1).
    EXPECT_EQ(f, (float)(0xE220A8397B1DCDAFull >> 40) / 16777216.0f);
    for (int i = 0; i < 1000; i++) {
        float v = rand_next_float(&s);
        EXPECT_GE(v, 0.0f);
        EXPECT_LT(v, 1.0f);
    }
}

TEST(Rand, RangeRules) {
    uint64_t s = 123;
    EXPECT_EQ(rand_range_i32(&s, 5, 5), 5);
    EXPECT_EQ(rand_range_i32(&s, 9, 2), 9);
    EXPECT_EQ(rand_range_u32(&s, 7, 7), 7u);
    // With equal or inverted bounds the low bound is returned, and the seed 123 is unchanged.
    EXPECT_EQ(s, 123u) << "equal or inverted bounds must not touch the state";

    std::set<int32_t> seen;
    for (int i = 0; i < 5000; i++) {
        int32_t v = rand_range_i32(&s, -16, 16);
        ASSERT_GE(v, -16);
        ASSERT_LE(v, 16);
        seen.insert(v);
    }
    // -16 to 16 inclusive is 33 values, and 5000 draws hit all of them.
    EXPECT_EQ(seen.size(), 33u);

    // The span is 64-bit, so the full ranges work.
    uint64_t t = 0;
    uint64_t before = t;
    uint32_t full = rand_range_u32(&t, 0, UINT32_MAX);
    uint64_t check = before;
    // The span 0..UINT32_MAX is 2^32, which only fits in 64 bits. The result equals the next
    // output mod 2^32.
    EXPECT_EQ(full, (uint32_t)(rand_next_u64(&check) % 4294967296ull));
    uint64_t u = 0;
    int32_t wide = rand_range_i32(&u, INT32_MIN, INT32_MAX);
    uint64_t check2 = 0;
    EXPECT_EQ(wide, (int32_t)((int64_t)INT32_MIN + (int64_t)(rand_next_u64(&check2) % 4294967296ull)));
}

TEST(Uuid, FormatAndParseRoundTrip) {
    uint8_t u[16];
    // i * 17 gives the bytes 00, 11, 22 and so on up to ff, which makes the text easy to read.
    for (int i = 0; i < 16; i++) u[i] = (uint8_t)(i * 17);
    char text[UUID_TEXT_SIZE];
    uuid_format(u, text);
    EXPECT_STREQ(text, "00112233-4455-6677-8899-aabbccddeeff");
    uint8_t back[16];
    // Parsing accepts uppercase hex.
    ASSERT_TRUE(uuid_parse("00112233-4455-6677-8899-AABBCCDDEEFF", back));
    EXPECT_TRUE(uuid_equals(u, back));
}

TEST(Uuid, ParseRejectsMalformedAndLeavesOutput) {
    const char *bad[] = {
        "00112233-4455-6677-8899-aabbccddeef",   // 35 characters
        "001122334-455-6677-8899-aabbccddeeff",  // dash in the wrong place
        "00112233-4455-6677-8899-aabbccddeefg",  // not hex
        "00112233+4455-6677-8899-aabbccddeeff",
        "",
    };
    for (const char *t : bad) {
        uint8_t out[16];
        std::memset(out, 0xAB, 16);
        EXPECT_FALSE(uuid_parse(t, out)) << t;
        // A rejected input leaves all 16 output bytes at their 0xAB fill.
        for (int i = 0; i < 16; i++) EXPECT_EQ(out[i], 0xAB);
    }
    uint8_t out[16];
    EXPECT_FALSE(uuid_parse(nullptr, out));
}

TEST(Uuid, VersionAndVariantBits) {
    uint8_t a[16], b[16];
    uuid_v4_generate(a);
    uuid_v4_generate(b);
    // The high nibble of byte 6 is the version. The top two bits of byte 8 are the variant, 10 in
    // binary.
    EXPECT_EQ(a[6] >> 4, 4);
    EXPECT_EQ(a[8] >> 6, 2);
    EXPECT_FALSE(uuid_equals(a, b));
    EXPECT_FALSE(uuid_is_zero(a));

    uint8_t v1a[16], v1b[16];
    uuid_v1_generate(v1a);
    uuid_v1_generate(v1b);
    EXPECT_EQ(v1a[6] >> 4, 1);
    EXPECT_EQ(v1a[8] >> 6, 2);
    EXPECT_EQ(v1a[10] & 1, 1) << "random node carries the multicast bit";
    // Bytes 8 to 15 are the same in both v1 ids, while the time or counter bytes at the front
    // differ.
    EXPECT_EQ(std::memcmp(v1a + 8, v1b + 8, 8), 0) << "one node per process";
    EXPECT_NE(std::memcmp(v1a, v1b, 4), 0) << "time or counter differs in the first bytes";

    uint8_t zero[16] = {};
    EXPECT_TRUE(uuid_is_zero(zero));
}
