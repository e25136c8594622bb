// orient: the 24 orientations of a block (6 facings × 4 spins; the 6-bit
// index of a BlockWord, facing = (index / 4) mod 6, spin = index mod 4) and
// their action on directions, points and boxes of the unit cell. Pure
// functions, any thread.
#pragma once

#include <cstdint>

struct OrientVec {
    double x, y, z;
};
struct OrientVecI {
    int32_t x, y, z;
};
struct OrientBox {
    OrientVec min, max;
};

// The orientation's right, up and forward axes.
void orient_basis(uint32_t index, OrientVecI *right, OrientVecI *up, OrientVecI *forward);
// right·v.x + up·v.y + forward·v.z.
OrientVec orient_apply_dir(uint32_t index, OrientVec v);
OrientVecI orient_apply_dir_i(uint32_t index, OrientVecI v);
// Rotates a point of the unit cell about its centre.
OrientVec orient_apply_point(uint32_t index, OrientVec p);
// Rotates the box's 8 corners about the cell centre; returns their bounds.
OrientBox orient_apply_aabb(uint32_t index, OrientBox box);
// The orientation facing away from `face` (0 below .. 5 towards x+) whose
// forward axis points most along `yaw`.
uint32_t orient_from_face(uint32_t face, double yaw);
// Faces 0, 1 → 0; 2, 3 → 2; 4, 5 → 1.
uint32_t orient_axis_from_face(uint32_t face);
