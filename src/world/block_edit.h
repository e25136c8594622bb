// block_edit: the rules for changing the content of one cell. So far only the
// predicate that generation needs: whether a liquid may share a cell with a
// block. Pure over the block and shape registries; any thread.
#pragma once

#include <cstdint>

// Whether liquids may share a cell with `block` in shape `shape`: never for
// block 0, an undefined block or the void kind; with a shape, when the shape
// fills 1..15 sixteenths of the cell; without one, for modeled blocks flagged
// "base:floodable"; never for full cubes.
bool block_edit_is_floodable(uint16_t block, uint8_t shape);
