// Which cells a liquid may share with their block.
#include <gtest/gtest.h>

#include "content_fixture.h"
#include "defs/shapes.h"
#include "world/block_edit.h"

namespace {

class BlockEditFloodable : public ContentTest {
  protected:
    void SetUp() override { start(content_pack_dir()); }
};

TEST_F(BlockEditFloodable, ModeledFloodableBlocksAndPartialShapesOnly) {
    uint8_t slab = (uint8_t)shapes_id_get("base:shapes/slab");
    ASSERT_NE(slab, 0);
    EXPECT_TRUE(block_edit_is_floodable(id("base:tall_grass"), 0)); // modeled, tagged base:floodable
    EXPECT_FALSE(block_edit_is_floodable(id("base:stone"), 0));     // a full cube
    EXPECT_TRUE(block_edit_is_floodable(id("base:stone"), slab));   // half a cell
    EXPECT_FALSE(block_edit_is_floodable(id("base:stone"), (uint8_t)shapes_id_get("base:shapes/full")));
    EXPECT_FALSE(block_edit_is_floodable(0, slab));
    EXPECT_FALSE(block_edit_is_floodable(60000, 0));
}

} // namespace
