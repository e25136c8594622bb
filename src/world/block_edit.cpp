/*
 * Decides whether a liquid may share a cell with a block, using the block's registry entry and how
 * many units of the cell its shape fills.
 */
#include "world/block_edit.h"

#include "defs/blocks.h"
#include "defs/shapes.h"

bool block_edit_is_floodable(uint16_t block, uint8_t shape) {
    const BlockDef *def = block ? blocks_def_by_id(block) : nullptr;
    if (!def || def->render_kind == BLOCK_KIND_VOID) return false;
    if (shape != 0) {
        uint32_t units = shapes_units(shape);
        return units >= 1 && units <= 15;
    }
    if (def->render_kind == BLOCK_KIND_MODELED) return (blocks_sim_flags(block) & BLOCK_FLAG_FLOODABLE) != 0;
    return false;
}
