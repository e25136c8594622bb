/*
 * Tests the player registry, which maps a client id and a name to a stable, time-based player uuid
 * and keeps one JSON file per player under players/ in a temporary directory. The fixture
 * initializes the registry on that directory and shuts it down after each test. It also clears the
 * stack-limit callback, so one test's limit does not carry into the next. Tests act through the
 * resolve, rename, mode and inventory calls, then check both the in-memory record and the written
 * file through file_of.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/json.h"
#include "engine/uuid.h"
#include "world/players.h"
#include "engine/log_capture.h"
#include "temp_dir.h"

namespace {
class Players : public ::testing::Test {
  protected:
    TempDir dir;
    void SetUp() override { ASSERT_TRUE(players_init(dir.path.c_str())); }
    void TearDown() override {
        players_shutdown();
        // Resetting to null restores the default limit that UnknownItemsStackOne relies on.
        players_stack_limit_fn_set(nullptr);
    }
    // Builds a client id of fifteen zero bytes followed by tag, so each test gets its own client.
    static void client(uint8_t out[16], uint8_t tag) {
        std::memset(out, 0, 16);
        out[15] = tag;
    }
    Json file_of(const uint8_t uuid[16]) {
        // Room for 36 formatted characters plus the terminating NUL.
        char text[37];
        uuid_format(uuid, text);
        Json doc;
        json_parse(dir.read(std::string("players/") + text + ".json"), doc);
        return doc;
    }
};
} // namespace

TEST_F(Players, SameClientNewNameKeepsUuidAndCountsVisits) {
    uint8_t c[16], first[16], second[16];
    client(c, 1);
    ASSERT_TRUE(players_resolve(c, "Alice", first));
    // Same client with a new name: the uuid stays, the old name goes to last_names, and
    // connections counts both resolves.
    ASSERT_TRUE(players_resolve(c, "Alicia", second));
    EXPECT_TRUE(uuid_equals(first, second));
    Json doc = file_of(first);
    EXPECT_EQ(doc["name"], "Alicia");
    EXPECT_EQ(doc["last_names"], Json::array({"Alice"}));
    EXPECT_EQ(doc["connections"], 2);
    std::vector<std::string> keys;
    for (auto &[k, v] : doc.items()) keys.push_back(k);
    // The first eight keys of the file must appear in exactly this order.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8),
              (std::vector<std::string>{"uuid", "client_uuid", "name", "mode", "first_seen", "last_seen",
                                        "last_seen_ms", "connections"}));
    PlayerRecord rec;
    ASSERT_TRUE(players_record_get(first, &rec));
    EXPECT_EQ(rec.connections, 2u);
    EXPECT_STREQ(rec.mode, "DEFAULT");
    EXPECT_EQ(first[6] >> 4, 1) << "player uuids are time-based";
}

TEST_F(Players, SameNameTwoClientsAndLookupOrder) {
    uint8_t c1[16], c2[16], u1[16], u2[16], found[16];
    client(c1, 1);
    client(c2, 2);
    players_resolve(c1, "Bob", u1);
    players_resolve(c2, "Bob", u2);
    EXPECT_FALSE(uuid_equals(u1, u2));
    ASSERT_TRUE(players_uuid_by_name("Bob", found));
    // Lookup by name returns the first player resolved under that name, and it is case-sensitive,
    // as the failed "bob" lookup shows.
    EXPECT_TRUE(uuid_equals(found, u1));
    EXPECT_FALSE(players_uuid_by_name("bob", found));
    EXPECT_EQ(players_count(), 2u);
}

TEST_F(Players, RenameHistoryMovesOldNameToTheEnd) {
    uint8_t c[16], u[16];
    client(c, 3);
    players_resolve(c, "A", u);
    ASSERT_TRUE(players_rename(u, "B"));
    ASSERT_TRUE(players_rename(u, "A"));
    ASSERT_TRUE(players_rename(u, "B"));
    // Trace: A renamed to B gives history [A]; back to A appends B for [A, B]; then B again moves
    // A to the end, giving [B, A].
    EXPECT_EQ(file_of(u)["last_names"], Json::array({"B", "A"}));
    EXPECT_TRUE(players_rename(u, "B")) << "same name: nothing to do";
    EXPECT_FALSE(players_rename(u, ""));
    EXPECT_TRUE(players_mode_set(u, "GODMODE"));
    EXPECT_EQ(file_of(u)["mode"], "GODMODE");
    EXPECT_FALSE(players_mode_set(u, ""));
}

TEST_F(Players, HandsFillLeftFirstWithStackLimits) {
    players_stack_limit_fn_set([](const char *) -> uint32_t { return 64; });
    uint8_t c[16], u[16];
    client(c, 4);
    players_resolve(c, "Carol", u);
    // The return value is the amount not placed: 70 splits into 64 in the left hand and 6 in the
    // right, leaving 0.
    EXPECT_EQ(players_inventory_add(u, "base:stone", 70), 0u);
    char item[128];
    uint32_t count = 0;
    ASSERT_TRUE(players_slot_item_get(u, "slot.lefthand", item, sizeof item, &count));
    EXPECT_EQ(count, 64u);
    ASSERT_TRUE(players_slot_item_get(u, "slot.righthand", item, sizeof item, &count));
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(players_inventory_count(u, "base:stone"), 70u);
    players_slot_set(u, "slot.lefthand", "base:dirt", 1);
    players_slot_set(u, "slot.righthand", "base:sand", 1);
    EXPECT_EQ(players_inventory_add(u, "base:stone", 10), 10u) << "both hands hold other items";
    // Consuming the last item empties the slot, and after a flush the slot key is gone from the
    // file.
    EXPECT_TRUE(players_inventory_consume(u, "slot.righthand", 1));
    EXPECT_FALSE(players_slot_item_get(u, "slot.righthand", item, sizeof item, &count));
    players_flush();
    EXPECT_FALSE(file_of(u)["inventory"].contains("slot.righthand"));
    // Only the single dirt in the left hand can be taken, so 1 of the 5 asked for comes back.
    EXPECT_EQ(players_inventory_take(u, "base:dirt", 5), 1u);
}

TEST_F(Players, UnknownItemsStackOne) {
    uint8_t c[16], u[16];
    client(c, 5);
    players_resolve(c, "Dan", u);
    // With no limit callback, an unknown item stacks one per slot; the two hands take one each,
    // and 3 of the 5 are returned.
    EXPECT_EQ(players_inventory_add(u, "base:thing", 5), 3u);
}

TEST_F(Players, PositionsPersistAndBadFilesAreSkipped) {
    uint8_t c[16], u[16];
    client(c, 6);
    players_resolve(c, "Eve", u);
    // Position 1.5, 70, -3 in dimension 2, checked again after the restart.
    players_position_save(u, 1.5, 70, -3, 2);
    players_shutdown();
    // This file has no client_uuid; the count of 2 below shows it is not loaded.
    dir.write("players/no-client.json", R"({"uuid": "00112233-4455-6677-8899-aabbccddeeff", "name": "X"})");
    // A position with only two numbers still loads the player, but without a position.
    dir.write("players/two-numbers.json",
              R"({"uuid": "00112233-4455-6677-8899-aabbccddeef0", "client_uuid": "00112233-4455-6677-8899-aabbccddeef1",
                  "name": "Y", "position": [1, 2]})");
    dir.write("players/broken.json", "{");
    {
        LogCapture log;
        ASSERT_TRUE(players_init(dir.path.c_str()));
        // Of the bad files, only the unparseable one is expected to be logged by name.
        EXPECT_EQ(log.count("Player record 'broken.json' skipped"), 1u) << "a returning player must not vanish silently";
    }
    // Eve and Y load; X and the broken file do not.
    EXPECT_EQ(players_count(), 2u);
    PlayerRecord rec;
    ASSERT_TRUE(players_record_get(u, &rec));
    EXPECT_TRUE(rec.has_position);
    EXPECT_EQ(rec.x, 1.5);
    EXPECT_EQ(rec.dimension, 2);
    uint8_t y[16];
    ASSERT_TRUE(players_uuid_by_name("Y", y));
    ASSERT_TRUE(players_record_get(y, &rec));
    EXPECT_FALSE(rec.has_position);
}
