/*
 * Tests the engine's C string helpers at their edges. The copy and concat helpers return the
 * length they tried to build, so a caller can detect truncation. The compare helpers order null
 * before any string and compare bytes as unsigned. The hash is FNV-1a. The parsers reject trailing
 * text and overflow and leave the output alone on failure.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/string.h"

TEST(StringCopy, CutsAndReportsSourceLength) {
    char dst[8] = "zzzzzzz";
    // The source is 6 bytes long. Size 4 fits "abc" and the terminator, and the return value is
    // still 6.
    EXPECT_EQ(string_copy(dst, "abcdef", 4), 6u);
    EXPECT_STREQ(dst, "abc");
    // A null source writes an empty string and returns 0.
    EXPECT_EQ(string_copy(dst, nullptr, 4), 0u);
    EXPECT_STREQ(dst, "");
    // A null destination or size 0 writes nothing, but the call still reports the source length.
    EXPECT_EQ(string_copy(nullptr, "abc", 4), 3u);
    EXPECT_EQ(string_copy(dst, "abc", 0), 3u);
    EXPECT_EQ(string_copy(dst, "abc", sizeof dst), 3u);
    EXPECT_STREQ(dst, "abc");
}

TEST(StringCopy, BoundedSourceStopsAtZeroOrLength) {
    char dst[8];
    EXPECT_EQ(string_copy_n(dst, "abcdef", 3, sizeof dst), 3u);
    EXPECT_STREQ(dst, "abc");
    const char with_zero[] = {'a', 'b', '\0', 'c'};
    // The copy stops at the embedded zero, so 2 bytes are counted instead of 4.
    EXPECT_EQ(string_copy_n(dst, with_zero, 4, sizeof dst), 2u);
    EXPECT_STREQ(dst, "ab");
    // With size 3 only "ab" fits, and the return value is the bounded length, 6.
    EXPECT_EQ(string_copy_n(dst, "abcdef", 6, 3), 6u);
    EXPECT_STREQ(dst, "ab");
    EXPECT_EQ(string_copy_n(dst, nullptr, 6, sizeof dst), 0u);
    EXPECT_STREQ(dst, "");
}

TEST(StringConcat, AppendsWithinSize) {
    char dst[8] = "ab";
    // The return value is 2 + 8 = 10, and the buffer holds 7 characters and a terminator.
    EXPECT_EQ(string_concat(dst, "cdefghij", sizeof dst), 10u);
    EXPECT_STREQ(dst, "abcdefg");
    char full[4] = {'x', 'y', 'z', 'w'}; // no terminator within size
    // The buffer has no terminator within its size, so its length counts as 4. Nothing is written,
    // and the return value is 4 + 3.
    EXPECT_EQ(string_concat(full, "abc", sizeof full), 4u + 3u);
    EXPECT_EQ(std::memcmp(full, "xyzw", 4), 0);
}

TEST(StringCompare, NullOrdering) {
    EXPECT_TRUE(string_equals(nullptr, nullptr));
    EXPECT_FALSE(string_equals("a", nullptr));
    EXPECT_TRUE(string_equals("abc", "abc"));
    EXPECT_TRUE(string_equals_n("abcX", "abcY", 3));
    // Comparing zero bytes is equal even with a null operand.
    EXPECT_TRUE(string_equals_n(nullptr, "a", 0));
    EXPECT_FALSE(string_equals_n(nullptr, "a", 1));
    EXPECT_LT(string_compare(nullptr, "a"), 0);
    EXPECT_GT(string_compare("a", nullptr), 0);
    EXPECT_GT(string_compare("\xff", "a"), 0); // unsigned bytes
    EXPECT_EQ(string_length(nullptr), 0u);
}

TEST(StringHash, Fnv1aValues) {
    EXPECT_EQ(string_hash(nullptr), 0xCBF29CE484222325ull);
    // Null and "" give the same value, the hash's starting value, because no byte is mixed in.
    EXPECT_EQ(string_hash(""), 0xCBF29CE484222325ull);
    EXPECT_EQ(string_hash("a"), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(string_hash("foobar"), 0x85944171F73967E8ull);
    EXPECT_EQ(string_hash_n("foobar", 6), string_hash("foobar"));
}

TEST(StringParse, StrictIntegersAndDoubles) {
    struct Case {
        const char *text;
        bool ok;
        int64_t value;
    } cases[] = {
        {" 42", true, 42},   {"-17", true, -17}, {"+5", true, 5}, {"42abc", false, 0},
        {"", false, 0},      {"99999999999999999999", false, 0},  {"9223372036854775807", true, INT64_MAX},
    };
    for (const Case &c : cases) {
        int64_t out = 777;
        EXPECT_EQ(string_parse_int64(c.text, &out), c.ok) << c.text;
        // On failure the output keeps its sentinel value, 777.
        EXPECT_EQ(out, c.ok ? c.value : 777) << c.text;
    }
    double d = 1.0;
    EXPECT_TRUE(string_parse_double("2.5", &d));
    EXPECT_EQ(d, 2.5);
    EXPECT_FALSE(string_parse_double("2.5x", &d));
    EXPECT_FALSE(string_parse_double("", &d));
    // The failed parses left the 2.5 from the earlier success.
    EXPECT_EQ(d, 2.5);
}

TEST(StringMisc, FindDuplicateFormat) {
    EXPECT_EQ(string_find_char(nullptr, 'a'), nullptr);
    const char *t = "hello";
    EXPECT_EQ(string_find_char(t, 'l'), t + 2);
    EXPECT_EQ(string_find_string(t, "lo"), t + 3);
    EXPECT_EQ(string_find_string(t, nullptr), nullptr);
    char *copy = string_duplicate_alloc(t);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, t);
    free(copy);
    char buf[4];
    // Returns the full length, 5, but writes only the 3 characters that fit and a terminator.
    EXPECT_EQ(core_snprintf(buf, sizeof buf, "%d", 12345), 5);
    EXPECT_STREQ(buf, "123");
    int v[] = {3, 1, 2};
    core_sort(v, 3, sizeof(int), [](const void *a, const void *b) { return *(const int *)a - *(const int *)b; });
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[2], 3);
}
