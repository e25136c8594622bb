// The pieces of a bot that touch bytes and files: the shared asset cache
// (keys checked, synced hash only when the bundles add up, a reopened cache
// asks for nothing new), client uuids, and the block builders pick from
// REGISTRY_SYNC.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bots_bot.h"
#include "bots_cache.h"
#include "net/buffer.h"
#include "engine/string.h"
#include "net/server.h"
#include "temp_dir.h"

namespace {

// A bundle's key mixes its name with the hash of its content, so content that is changed but
// stored under the old key fails to match.
struct Bundle {
    std::string name, content;
    uint64_t key() const { return net_asset_bundle_key(name.c_str(), string_hash_n(content.data(), content.size())); }
};

// Sixteen zero-padded hex digits, the form the test expects for file names under cache/bundles.
std::string key_hex(uint64_t key) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)key);
    return text;
}

bool store(BotsCache *cache, const Bundle &b) {
    return bots_cache_store(cache, b.name, b.key(), (const uint8_t *)b.content.data(), b.content.size());
}

TEST(BotsCache, StoresCheckedBundlesAndRemembersTheSyncAcrossRuns) {
    TempDir dir;
    std::string folder = dir.path + "/cache";
    Bundle stone{"base/blocks/rock/stone.json", "{\"id\": 1}"}, empty{"base/lang/empty.json", ""};
    // The test expects the synced check to compare against the sum of the stored bundle keys. So
    // this hash matches only once both bundles are stored.
    uint64_t manifest_hash = stone.key() + empty.key();
    {
        BotsCache cache;
        ASSERT_TRUE(bots_cache_open(&cache, folder, nullptr));
        std::vector<uint64_t> keys;
        // A fresh folder holds no record of a sync: the request reports hash 0 and asks for no
        // keys.
        EXPECT_EQ(bots_cache_request(&cache, &keys), 0u);
        EXPECT_TRUE(keys.empty());
        // Content that does not hash to its key is refused.
        EXPECT_FALSE(bots_cache_store(&cache, stone.name, stone.key(), (const uint8_t *)"{}", 2));
        EXPECT_TRUE(store(&cache, stone));
        EXPECT_FALSE(bots_cache_synced(&cache, manifest_hash)) << "one bundle is still missing";
        EXPECT_TRUE(store(&cache, empty));
        EXPECT_TRUE(bots_cache_synced(&cache, manifest_hash));
    }
    {
        BotsCache cache;
        ASSERT_TRUE(bots_cache_open(&cache, folder, nullptr));
        std::vector<uint64_t> keys;
        // Reopening the same folder restores the synced hash and both stored keys without storing
        // anything again.
        EXPECT_EQ(bots_cache_request(&cache, &keys), manifest_hash);
        EXPECT_EQ(keys.size(), 2u);
        EXPECT_TRUE(bots_cache_has(&cache, stone.key()));
        EXPECT_EQ(dir.read("cache/bundles/" + key_hex(stone.key()) + ".bin"), stone.content);
        // The server dropped a bundle: the cache forgets it and no longer adds up.
        bots_cache_drop(&cache, {empty.key()});
        EXPECT_FALSE(bots_cache_has(&cache, empty.key()));
        EXPECT_FALSE(bots_cache_synced(&cache, manifest_hash));
        // After the drop only stone remains, so its key alone now matches the stored sum.
        EXPECT_TRUE(bots_cache_synced(&cache, stone.key()));
    }
    // A damaged synced file is ignored, not trusted.
    dir.write("cache/synced.json", "{\"asset_hash\": 12");
    BotsCache cache;
    ASSERT_TRUE(bots_cache_open(&cache, folder, nullptr));
    EXPECT_EQ(bots_cache_request(&cache, nullptr), 0u);
}

TEST(BotsCache, InMemoryCacheWritesNothing) {
    BotsCache cache;
    // An empty folder keeps the cache in memory. Store, sync and request still behave as they do
    // on disk.
    ASSERT_TRUE(bots_cache_open(&cache, "", nullptr));
    Bundle b{"base/a.json", "x"};
    EXPECT_TRUE(store(&cache, b));
    EXPECT_TRUE(bots_cache_synced(&cache, b.key()));
    EXPECT_EQ(bots_cache_request(&cache, nullptr), b.key());
}

// The same flag, seed and index must give the same uuid, and changing any one must give another.
// Each result must carry the version 4 nibble in byte 6 and the variant bits 10 in byte 8.
TEST(BotsIdentity, SeededUuidsAreStableDistinctAndVersion4) {
    uint8_t a[16], b[16], c[16], d[16];
    bots_client_uuid(true, 7, 3, a);
    bots_client_uuid(true, 7, 3, b);
    bots_client_uuid(true, 7, 4, c);
    bots_client_uuid(true, 8, 3, d);
    EXPECT_EQ(std::memcmp(a, b, 16), 0);
    EXPECT_NE(std::memcmp(a, c, 16), 0);
    EXPECT_NE(std::memcmp(a, d, 16), 0);
    for (const uint8_t *u : {a, c, d}) {
        EXPECT_EQ(u[6] >> 4, 4);
        EXPECT_EQ(u[8] & 0xC0, 0x80);
    }
    bots_client_uuid(false, 7, 3, b);
    EXPECT_NE(std::memcmp(a, b, 16), 0);
    EXPECT_EQ(b[6] >> 4, 4);
}

// A REGISTRY_SYNC body: registries of (type, [(index, name)]).
std::vector<uint8_t> registry_body(const std::vector<std::pair<const char *, std::vector<std::pair<uint32_t, const char *>>>> &set) {
    std::vector<uint8_t> bytes(4096);
    NetBuffer b;
    net_buffer_write_init(&b, bytes.data(), bytes.size());
    net_buffer_write_u16(&b, (uint16_t)set.size());
    for (auto &[type, entries] : set) {
        net_buffer_write_string(&b, type);
        net_buffer_write_u32(&b, (uint32_t)entries.size());
        for (auto &[index, name] : entries) {
            net_buffer_write_u32(&b, index);
            net_buffer_write_string(&b, name);
        }
    }
    bytes.resize(b.position);
    return bytes;
}

// Stone is expected to win wherever it sits. Without stone, the lowest index apart from base:void
// at 0 wins, so dirt at 3 beats sand at 7. With no block registry the answer is 0.
TEST(BotsRegistry, BuildersPickStoneElseTheLowestBlock) {
    auto with_stone = registry_body({{"shape", {{1, "base:full"}}},
                                     {"block", {{0, "base:void"}, {4, "base:dirt"}, {9, "base:stone"}}}});
    EXPECT_EQ(bots_registry_build_block(with_stone.data(), with_stone.size()), 9);
    auto without = registry_body({{"block", {{0, "base:void"}, {7, "base:sand"}, {3, "base:dirt"}}}});
    EXPECT_EQ(bots_registry_build_block(without.data(), without.size()), 3);
    auto none = registry_body({{"item", {{1, "base:stick"}}}});
    EXPECT_EQ(bots_registry_build_block(none.data(), none.size()), 0);
    // Cut short inside the block registry: nothing is trusted.
    auto cut = registry_body({{"block", {{0, "base:void"}, {7, "base:sand"}}}});
    // Dropping the last three bytes cuts the final name short. The test expects 0 then, not sand
    // or any other block read before the cut.
    EXPECT_EQ(bots_registry_build_block(cut.data(), cut.size() - 3), 0);
    EXPECT_EQ(bots_registry_build_block(nullptr, 0), 0);
}

} // namespace
