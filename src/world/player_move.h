// player_move: whether a player's box (0.6 × 1.8 × 0.6, feet at the reported
// position) fits in a dimension without overlapping solid matter — full
// blocks, shaped blocks with their collision boxes, and stacks of slabs in
// layered cells. Used to nudge stuck players up and to place spawns. Callers
// hold the world service's edit lock (it reads live chunks).
#pragma once

struct ChunkStore;

// True when no cell the box touches blocks it (a null store, or cells of
// unloaded chunks, never block).
bool player_move_position_valid(ChunkStore *store, double x, double y, double z);
