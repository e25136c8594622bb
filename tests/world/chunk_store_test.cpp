#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "world/chunk.h"
#include "world/chunk_store.h"

namespace {
const BlockWord STONE = block_word_with_block_id(0, 7);
const BlockWord DIRT = block_word_with_block_id(0, 8);

Chunk *chunk_with(ChunkPos pos, BlockWord word) {
    Chunk *c = chunk_create(pos);
    chunk_block_set(c, 1, 2, 3, word);
    return c;
}

class Store : public ::testing::Test {
  protected:
    ChunkStore *store = chunk_store_create();
    void TearDown() override { chunk_store_destroy(store); }
};
} // namespace

TEST_F(Store, FirstPutWinsAndWorldCoordinates) {
    Chunk *a = chunk_with({0, 0, 0}, STONE);
    EXPECT_EQ(chunk_store_put(store, a), a);
    Chunk *b = chunk_with({0, 0, 0}, DIRT);
    EXPECT_EQ(chunk_store_put(store, b), a) << "the second chunk is destroyed";
    EXPECT_EQ(chunk_store_block_get(store, 1, 2, 3), STONE);
    // Cell -1 lies in chunk -1.
    Chunk *neg = chunk_create({-1, -1, -1});
    chunk_store_put(store, neg);
    EXPECT_TRUE(chunk_store_block_set(store, -1, -64, -33, DIRT));
    EXPECT_EQ(chunk_block_get(neg, 63, 0, 31), DIRT);
    EXPECT_EQ(chunk_store_block_get(store, 1000, 0, 0), 0u);
    EXPECT_FALSE(chunk_store_block_set(store, 1000, 0, 0, DIRT));
    auto positions = chunk_store_loaded_positions(store);
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[1], (ChunkPos{-1, -1, -1})) << "insertion order";
}

TEST_F(Store, PinnedRemovalAndReplacement) {
    Chunk *a = chunk_store_put(store, chunk_with({1, 0, 0}, STONE));
    EXPECT_EQ(chunk_store_acquire(store, {1, 0, 0}), a);
    EXPECT_TRUE(chunk_store_remove(store, {1, 0, 0}));
    EXPECT_TRUE(chunk_store_contains(store, {1, 0, 0})) << "pinned: still findable";
    // A put while pinned and marked removed replaces the live chunk.
    Chunk *b = chunk_with({1, 0, 0}, DIRT);
    EXPECT_EQ(chunk_store_put(store, b), b);
    EXPECT_EQ(chunk_store_block_get(store, 65, 2, 3), DIRT);
    chunk_store_release(store, a); // destroys the retired chunk, keeps b
    EXPECT_EQ(chunk_store_get(store, {1, 0, 0}), b);
    // Remove while pinned, then the last release deletes.
    chunk_store_acquire(store, {1, 0, 0});
    chunk_store_remove(store, {1, 0, 0});
    chunk_store_release(store, b);
    EXPECT_FALSE(chunk_store_contains(store, {1, 0, 0}));
    EXPECT_FALSE(chunk_store_remove(store, {1, 0, 0}));
}

// A pin holder that edits a chunk after it was removed must not lose the edit:
// neither the last release nor a reload from disk (a put) throws it away.
TEST_F(Store, ChunkEditedAfterRemovalIsKept) {
    Chunk *a = chunk_store_put(store, chunk_with({2, 0, 0}, STONE));
    chunk_store_acquire(store, {2, 0, 0});
    chunk_store_remove(store, {2, 0, 0});
    chunk_block_set(a, 5, 5, 5, DIRT);
    Chunk *stale = chunk_with({2, 0, 0}, STONE);
    EXPECT_EQ(chunk_store_put(store, stale), a) << "the edited chunk wins over the stored copy";
    chunk_store_acquire(store, {2, 0, 0});
    chunk_store_remove(store, {2, 0, 0});
    chunk_block_set(a, 6, 6, 6, DIRT);
    chunk_store_release(store, a);
    chunk_store_release(store, a);
    ASSERT_EQ(chunk_store_get(store, {2, 0, 0}), a) << "the last release keeps an edited chunk";
    EXPECT_EQ(chunk_block_get(a, 6, 6, 6), DIRT);
    // Unedited after its removal: the last release deletes it.
    chunk_store_acquire(store, {2, 0, 0});
    chunk_store_remove(store, {2, 0, 0});
    chunk_store_release(store, a);
    EXPECT_FALSE(chunk_store_contains(store, {2, 0, 0}));
}

TEST_F(Store, CachedMissSeesLaterPutFromAnotherThread) {
    EXPECT_EQ(chunk_store_get(store, {5, 5, 5}), nullptr);
    Chunk *made = nullptr;
    std::thread t([&] { made = chunk_store_put(store, chunk_create({5, 5, 5})); });
    t.join();
    EXPECT_EQ(chunk_store_get(store, {5, 5, 5}), made);
}

TEST_F(Store, SnapshotsAreImmutableAndReused) {
    Chunk *c = chunk_store_put(store, chunk_with({0, 0, 0}, STONE));
    ChunkSnapshot *before = chunk_snapshot_acquire(c);
    ASSERT_NE(before, nullptr);
    chunk_store_block_set(store, 1, 2, 3, DIRT);
    ASSERT_TRUE(chunk_snapshot_publish(c));
    ChunkSnapshot *after = chunk_snapshot_acquire(c);
    EXPECT_NE(after, before);
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(before), 1, 2, 3), STONE);
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(after), 1, 2, 3), DIRT);
    ASSERT_TRUE(chunk_snapshot_publish(c));
    ChunkSnapshot *again = chunk_snapshot_acquire(c);
    EXPECT_EQ(again, after) << "no change: the same snapshot";
    chunk_store_touch(store, 0, 0, 0);
    chunk_snapshot_publish(c);
    ChunkSnapshot *touched = chunk_snapshot_acquire(c);
    EXPECT_NE(touched, after);
    // Snapshots outlive the chunk.
    chunk_store_remove(store, {0, 0, 0});
    EXPECT_EQ(chunk_block_get(chunk_snapshot_chunk_get(before), 1, 2, 3), STONE);
    for (ChunkSnapshot *s : {before, after, again, touched})
        chunk_snapshot_release(s);
}

TEST_F(Store, AwakePositionsFollowTiers) {
    Chunk *c = chunk_store_put(store, chunk_create({0, 0, 0}));
    chunk_store_put(store, chunk_create({1, 0, 0}));
    EXPECT_TRUE(chunk_store_awake_positions(store, CHUNK_TIERS_ALL).empty());
    chunk_store_dynamics_wake(store, 3, 3, 3, 300.0f, 0.0f, CHUNK_TIER_1);
    auto awake = chunk_store_awake_positions(store, CHUNK_TIER_1);
    ASSERT_EQ(awake.size(), 1u);
    EXPECT_EQ(awake[0], chunk_pos_get(c));
    EXPECT_TRUE(chunk_store_awake_positions(store, CHUNK_TIER_4).empty());
}

// Three threads: one puts and removes chunks (as generation and eviction
// would, under one edit lock), one pins and reads snapshots (as saving and
// serving would; the unpin, which may destroy, takes the edit lock), one
// edits and publishes under the edit lock. Run it under
// the sanitizer build: a use of a freed chunk or snapshot fails there.
TEST_F(Store, StressPutSnapshotRemove) {
    std::mutex edit_lock;
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    const int N = 8;
    std::thread owner([&] {
        for (int round = 0; round < 2000; round++) {
            ChunkPos p{round % N, 0, 0};
            std::lock_guard<std::mutex> g(edit_lock);
            if (round % 3 == 0)
                chunk_store_remove(store, p);
            else
                chunk_store_put(store, chunk_with(p, STONE));
        }
        stop = true;
    });
    std::thread reader([&] {
        while (!stop) {
            for (int i = 0; i < N; i++) {
                Chunk *c = chunk_store_acquire(store, {i, 0, 0});
                if (!c) continue;
                ChunkSnapshot *s = chunk_snapshot_acquire(c);
                {
                    std::lock_guard<std::mutex> g(edit_lock); // the last release may destroy
                    chunk_store_release(store, c);
                }
                if (!s) continue;
                BlockWord w = chunk_block_get(chunk_snapshot_chunk_get(s), 1, 2, 3);
                if (w != STONE && w != DIRT) ADD_FAILURE() << "torn snapshot";
                chunk_snapshot_release(s);
                reads++;
            }
        }
    });
    std::thread editor([&] {
        while (!stop) {
            for (int i = 0; i < N; i++) {
                std::lock_guard<std::mutex> g(edit_lock);
                Chunk *c = chunk_store_get(store, {i, 0, 0});
                if (!c) continue;
                chunk_block_set(c, 1, 2, 3, (reads.load() & 1) ? DIRT : STONE);
                chunk_snapshot_publish(c);
            }
        }
    });
    owner.join();
    reader.join();
    editor.join();
    EXPECT_GT(reads.load(), 0);
}
