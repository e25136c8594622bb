/*
 * Tests collision checks between a player's box and the blocks in a small chunk store, and also
 * tests the orientation helpers. The fixture loads content, puts two chunks into a fresh store and
 * builds a stone word, so each test only places blocks and probes positions. TearDown frees the
 * store before the content base class tears down.
 */
#include <gtest/gtest.h>

#include "content_fixture.h"
#include "defs/blocks.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/orient.h"
#include "world/player_move.h"

namespace {
class PlayerMove : public ContentTest {
  protected:
    ChunkStore *store = nullptr;
    BlockWord stone = 0;
    void SetUp() override {
        start(content_pack_dir());
        store = chunk_store_create();
        chunk_store_put(store, chunk_create({0, 0, 0}));
        chunk_store_put(store, chunk_create({0, 1, 0}));
        // The stone id comes from the loaded content, so the assertion below fails the fixture if
        // content did not load.
        stone = block_word_with_block_id(0, (uint16_t)blocks_id_get("base:stone"));
        ASSERT_NE(block_word_block_id(stone), 0);
    }
    void TearDown() override {
        chunk_store_destroy(store);
        ContentTest::TearDown();
    }
};
} // namespace

TEST_F(PlayerMove, StandingOnAFullBlock) {
    chunk_store_block_set(store, 10, 63, 10, stone);
    EXPECT_TRUE(player_move_position_valid(store, 10.5, 64.0, 10.5)) << "touching the top face only";
    // Feet at 63.5 sit inside the block that spans y 63 to 64.
    EXPECT_FALSE(player_move_position_valid(store, 10.5, 63.5, 10.5));
    // With a null store every probed position counts as valid.
    EXPECT_TRUE(player_move_position_valid(nullptr, 10.5, 63.5, 10.5));
    EXPECT_TRUE(player_move_position_valid(store, 10.5, 500.0, 10.5)) << "unloaded chunks never block";
}

TEST_F(PlayerMove, PositiveSidesTolerateATinyReach) {
    chunk_store_block_set(store, 11, 64, 10, stone);
    // Box max x = 10.69995 + 0.3 = 10.99995 + 0.0001 reach into x = 11 is not examined.
    EXPECT_TRUE(player_move_position_valid(store, 11.0 - 0.3 + 0.00005, 64.0, 10.5));
    // A center of 10.71 puts max x at 11.01, which is 0.01 into the block and past the tolerated
    // reach.
    EXPECT_FALSE(player_move_position_valid(store, 11.0 - 0.3 + 0.01, 64.0, 10.5));
    chunk_store_block_set(store, 9, 64, 10, stone);
    // The block at x 9 spans 9 to 10; a center of 10.29995 puts min x at 9.99995, and that 0.00005
    // overlap is rejected on this side.
    EXPECT_FALSE(player_move_position_valid(store, 10.0 + 0.3 - 0.00005, 64.0, 10.5)) << "negative side: any reach";
}

TEST_F(PlayerMove, SlabsAlongTheVerticalAxis) {
    // Orientation axis 3 (low bits 3): slabs along y. Fill 128 -> the word's slab spans 0..0.5.
    BlockWord half = block_word_with_fill(block_word_with_orientation(stone, 3), 128);
    chunk_store_block_set(store, 5, 64, 5, half);
    // Feet at 64.2 lie inside the slab spanning 64 to 64.5; at 64.5 they rest exactly on its top.
    EXPECT_FALSE(player_move_position_valid(store, 5.5, 64.2, 5.5));
    EXPECT_TRUE(player_move_position_valid(store, 5.5, 64.5, 5.5));
}

TEST(Orient, FromFaceAndIndicesModulo) {
    uint32_t up = orient_from_face(1, 0);
    EXPECT_EQ(up / 4, 0u);
    OrientVecI f;
    orient_basis(up, nullptr, nullptr, &f);
    EXPECT_EQ(f.z, 1);
    OrientVecI a, b;
    orient_basis(5, &a, nullptr, nullptr);
    // Orientation indices wrap modulo 24, so 5 and 29 give the same basis.
    orient_basis(5 + 24, &b, nullptr, nullptr);
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    // Orientation 8 turns a box that is 0.5 tall into one whose y extent is 1.
    OrientBox box = orient_apply_aabb(8, {{0, 0, 0}, {1, 0.5, 1}});
    EXPECT_NEAR(box.max.y - box.min.y, 1.0, 1e-12);
    EXPECT_EQ(orient_axis_from_face(4), 1u);
}
