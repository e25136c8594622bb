/*
 * Exercises the access rules: list membership and name binding on JSON text, spawn scatter derived
 * from UUID bytes, password comparison and operator state. Lists are JSON arrays whose string
 * entries are either UUIDs, matched without regard to case, or player names, matched exactly.
 * Binding rewrites a player's name entries as their UUID. The operator functions share
 * process-wide state that access_reset clears, so the operator test resets it before and after it
 * runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "server/access.h"

namespace {
// The two UUIDs differ only in their last character; the byte arrays in the later tests spell the
// same UUIDs.
const char *const ALICE = "0a1b2c3d-0000-4000-8000-00000000000a";
const char *const BOB = "0a1b2c3d-0000-4000-8000-00000000000b";
} // namespace

TEST(Access, ListMembership) {
    struct Case {
        const char *label;
        const char *json;
        const char *name; // null: compare the UUID only
        bool contains, empty;
    };
    // Missing, unparseable, empty or non-array input counts as an empty list. Any array with
    // entries is non-empty even when none of them match, and a name entry matches only when a name
    // is passed.
    const Case cases[] = {
        {"missing value", nullptr, "alice", false, true},
        {"does not parse", "[\"alice\"", "alice", false, true},
        {"empty array", "[]", "alice", false, true},
        {"empty object", "{}", "alice", false, true},
        {"string, not an array", "\"alice\"", "alice", false, true},
        {"uuid listed", "[\"0a1b2c3d-0000-4000-8000-00000000000a\"]", nullptr, true, false},
        {"uuid in capitals", "[\"0A1B2C3D-0000-4000-8000-00000000000A\"]", nullptr, true, false},
        {"other uuid", "[\"0a1b2c3d-0000-4000-8000-00000000000b\"]", nullptr, false, false},
        {"name ignored for rights", "[\"alice\"]", nullptr, false, false},
        {"name matched when asked", "[\"alice\"]", "alice", true, false},
        {"names are case-sensitive", "[\"Alice\"]", "alice", false, false},
        {"non-strings skipped", "[1, null, {\"a\": 1}]", "alice", false, false},
    };
    for (const Case &c : cases) {
        AccessListCheck r = access_list_check(c.json, ALICE, c.name);
        EXPECT_EQ(r.contains, c.contains) << c.label;
        EXPECT_EQ(r.empty, c.empty) << c.label;
    }
}

TEST(Access, NameEntriesBindToTheJoiningPlayerInPlace) {
    // Name entries that match the player are replaced in place by the UUID, and the result is
    // written back as compact JSON.
    EXPECT_EQ(access_list_bind("[\"x\", \"alice\", 3, \"y\"]", ALICE, "alice").value_or(""),
              std::string("[\"x\",\"") + ALICE + "\",3,\"y\"]");
    // Already listed by UUID: the name entry just goes; duplicates go too.
    EXPECT_EQ(access_list_bind((std::string("[\"") + ALICE + "\", \"alice\", \"alice\"]").c_str(), ALICE, "alice")
                  .value_or(""),
              std::string("[\"") + ALICE + "\"]");
    // An empty optional means there was nothing to rewrite: no matching name, a value that is not
    // an array, or a "name" that is really UUID text.
    EXPECT_FALSE(access_list_bind("[\"bob\"]", ALICE, "alice"));
    EXPECT_FALSE(access_list_bind("{}", ALICE, "alice"));
    // A UUID text is never taken for a name.
    EXPECT_FALSE(access_list_bind((std::string("[\"") + BOB + "\"]").c_str(), ALICE, BOB));
}

TEST(Access, ScatterIsRepeatableWithinSixteenBlocks) {
    // a and b differ only in their last byte; the same input must give the same offset, and these
    // two inputs must give different offsets.
    uint8_t a[16] = {0x0a, 0x1b, 0x2c, 0x3d, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x0a};
    uint8_t b[16] = {0x0a, 0x1b, 0x2c, 0x3d, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x0b};
    int32_t ax, az, bx, bz, ax2, az2;
    access_spawn_scatter(a, &ax, &az);
    access_spawn_scatter(b, &bx, &bz);
    access_spawn_scatter(a, &ax2, &az2);
    EXPECT_EQ(ax, ax2);
    EXPECT_EQ(az, az2);
    EXPECT_NE(std::make_pair(ax, az), std::make_pair(bx, bz));
    std::set<std::pair<int32_t, int32_t>> seen;
    // Each of the 200 generated UUIDs varies two bytes; every offset stays within ±16 on both
    // axes, and more than half of them must be distinct.
    for (int i = 0; i < 200; i++) {
        uint8_t u[16] = {};
        u[0] = (uint8_t)i;
        u[9] = (uint8_t)(i * 7);
        int32_t x, z;
        access_spawn_scatter(u, &x, &z);
        ASSERT_LE(std::abs(x), 16);
        ASSERT_LE(std::abs(z), 16);
        seen.insert({x, z});
    }
    EXPECT_GT(seen.size(), 100u) << "offsets should spread";
}

TEST(Access, PasswordComparison) {
    EXPECT_TRUE(access_password_equals("hunter2", "hunter2"));
    EXPECT_FALSE(access_password_equals("hunter2", "hunter3"));
    // A prefix of the password does not match, whichever of the two strings is shorter.
    EXPECT_FALSE(access_password_equals("hunter2", "hunter"));
    EXPECT_FALSE(access_password_equals("hunter", "hunter2"));
    EXPECT_FALSE(access_password_equals("x", ""));
    // A null stored password compares equal to an empty one.
    EXPECT_TRUE(access_password_equals("", nullptr));
}

TEST(Access, SessionOperatorsByUuid) {
    access_reset();
    uint8_t alice[16] = {0x0a, 0x1b, 0x2c, 0x3d, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x0a};
    EXPECT_FALSE(access_is_op(alice));
    // The UUID text is given in capitals and still matches the byte form.
    access_session_op_add("0A1B2C3D-0000-4000-8000-00000000000A");
    EXPECT_TRUE(access_is_op(alice));
    access_reset();
    access_pending_op_add("alice");
    EXPECT_FALSE(access_is_op(alice)) << "a pending name grants nothing by itself";
    // Binding the pending name to ALICE's UUID is what turns it into operator rights.
    access_ops_bind(ALICE, "alice");
    EXPECT_TRUE(access_is_op(alice));
    access_reset();
}
