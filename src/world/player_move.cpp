/*
 * Decides whether a standing player's box fits by testing every cell it touches. Each cell is
 * classified from its block word, definition and strata. Shaped blocks are tested box by box after
 * their boxes are rotated by the word's orientation, layered cells are tested as a stack of slabs
 * along the orientation axis, and other solid cells block outright.
 */
#include "world/player_move.h"

#include <cmath>

#include "defs/blocks.h"
#include "defs/shapes.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/orient.h"

namespace {
// The float 0.3 widened to double, not the double 0.3; HEIGHT is formed the same way.
constexpr double HALF_WIDTH = (double)0.3f;
constexpr double HEIGHT = (double)1.8f;
// Boxes must interpenetrate by more than EPS on every axis to collide, and the cell range
// subtracts it so a box ending exactly on a cell boundary skips the next cell.
constexpr double EPS = 0.0001;

struct Box {
    double min[3], max[3];
};
} // namespace

// Standing at y = 1.0 on a block spanning [0, 1]: 1.0 < 1 − EPS fails, so resting on a face is not
// an overlap.
static bool overlaps(const Box &a, const Box &b) {
    for (int i = 0; i < 3; i++)
        if (!(a.min[i] < b.max[i] - EPS && a.max[i] > b.min[i] + EPS)) return false;
    return true;
}

// An oriented box of the unit cell placed at cell (cx, cy, cz).
static Box place(uint32_t orientation, OrientBox local, int32_t cx, int32_t cy, int32_t cz) {
    OrientBox r = orient_apply_aabb(orientation, local);
    return {{cx + r.min.x, cy + r.min.y, cz + r.min.z}, {cx + r.max.x, cy + r.max.y, cz + r.max.z}};
}

static bool word_solid_slab(const BlockDef *def, BlockWord w) {
    return def && def->render_kind != BLOCK_KIND_VOID && block_word_phase(w) == 0;
}

// A stack of slabs along the cell's orientation axis (1, 2 or 3).
static bool slabs_block(BlockWord w, const BlockDef *def, const ChunkStrata *strata, uint32_t axis, const Box &player,
                        int32_t cx, int32_t cy, int32_t cz) {
    // Orientation index that lays the stack along axis 1 or 2; axis 3 reuses index 0.
    static const uint32_t AXIS_ORIENT[4] = {0, 16, 8, 0};
    double reach = 0;
    auto slab = [&](bool solid, uint8_t level) {
        // Level 0 means a full cell; otherwise the level rounds up to sixteenths, e.g. 20 → (35 >>
        // 4) / 16 = 0.125 and 255 → 1.0.
        double top = level ? (double)((level + 15) >> 4) / 16.0 : 1.0;
        bool hit = false;
        if (solid && top > reach) {
            OrientBox local{{0, reach, 0}, {1, top, 1}};
            hit = overlaps(place(AXIS_ORIENT[axis], local, cx, cy, cz), player);
        }
        // Reach grows even for non-solid layers, so each later layer only covers the part above
        // everything before it.
        if (top > reach) reach = top;
        return hit;
    };
    // The cell's own block is the bottom layer, then each stratum in order.
    if (slab(word_solid_slab(def, w), block_word_fill(w))) return true;
    for (uint8_t i = 0; strata && i < strata->count; i++)
        if (slab(strata->strata[i].block_id && strata->strata[i].phase == 0, strata->strata[i].top)) return true;
    return false;
}

static bool cell_blocks(ChunkStore *store, int32_t cx, int32_t cy, int32_t cz, const Box &player) {
    BlockWord w = chunk_store_block_get(store, cx, cy, cz);
    const BlockDef *def = blocks_def_by_id(block_word_block_id(w));
    ChunkStrata strata{};
    bool has_strata = chunk_store_strata_get(store, cx, cy, cz, &strata);
    bool test;
    if (def && def->render_kind == BLOCK_KIND_MODELED) {
        if (def->no_collision) return false;
        test = true;
    } else if (def && def->render_kind != BLOCK_KIND_VOID && block_word_phase(w) == 0) {
        test = true;
    } else {
        test = false;
        for (uint8_t i = 0; has_strata && i < strata.count; i++)
            if (strata.strata[i].block_id && strata.strata[i].phase == 0) test = true;
    }
    if (!test) return false;

    uint32_t o = block_word_orientation(w);
    if (uint8_t shape = block_word_shape(w)) {
        const ShapeDef *s = shapes_def_by_id(shape);
        // An unknown shape, or one without boxes, blocks the whole cell.
        if (!s || s->box_count == 0) return true;
        for (uint8_t i = 0; i < s->box_count; i++) {
            const ShapeBox &b = s->boxes[i];
            OrientBox local{{b.min[0], b.min[1], b.min[2]}, {b.max[0], b.max[1], b.max[2]}};
            if (overlaps(place(o, local, cx, cy, cz), player)) return true;
        }
        return false;
    }
    uint32_t axis = o & 3;
    // Modeled blocks without a shape, and any cell whose orientation has axis 0, fill the whole
    // cell once the test above passed.
    if ((def && def->render_kind == BLOCK_KIND_MODELED) || axis == 0) return true;
    return slabs_block(w, def, has_strata ? &strata : nullptr, axis, player, cx, cy, cz);
}

bool player_move_position_valid(ChunkStore *store, double x, double y, double z) {
    // A null store accepts every position; with a store, non-finite coordinates are rejected.
    if (!store || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return store == nullptr;
    Box player{{x - HALF_WIDTH, y, z - HALF_WIDTH}, {x + HALF_WIDTH, y + HEIGHT, z + HALF_WIDTH}};
    // At x = 0.3 the span [0, 0.6] gives x0 = 0 and x1 = floor(0.5999) = 0, a single column.
    int32_t x0 = (int32_t)std::floor(x - HALF_WIDTH), x1 = (int32_t)std::floor(x + HALF_WIDTH - EPS);
    int32_t y0 = (int32_t)std::floor(y), y1 = (int32_t)std::floor(y + HEIGHT - EPS);
    int32_t z0 = (int32_t)std::floor(z - HALF_WIDTH), z1 = (int32_t)std::floor(z + HALF_WIDTH - EPS);
    for (int32_t cy = y0; cy <= y1; cy++)
        for (int32_t cz = z0; cz <= z1; cz++)
            for (int32_t cx = x0; cx <= x1; cx++)
                if (cell_blocks(store, cx, cy, cz, player)) return false;
    return true;
}
