/*
 * Maps an orientation index to an integer right, up and forward basis and uses it to turn
 * directions, points about the cell centre, and boxes. The index splits into a facing (index / 4,
 * wrapped modulo 6) and a spin (index % 4) that rotates right and forward about up in quarter
 * turns. Placement picks a facing from a clicked face and the spin whose forward best matches the
 * yaw.
 */
#include "world/orient.h"

#include <algorithm>
#include <cmath>

// One right, up, forward triple per facing, read by orient_basis.
static const OrientVecI FACING_AXES[6][3] = {
    {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},  {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}, {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
    {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}, {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
};

static OrientVecI cross(OrientVecI a, OrientVecI b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

void orient_basis(uint32_t index, OrientVecI *right, OrientVecI *up, OrientVecI *forward) {
    uint32_t facing = (index / 4) % 6, spin = index % 4;
    OrientVecI r = FACING_AXES[facing][0], u = FACING_AXES[facing][1], f = FACING_AXES[facing][2];
    // Each quarter turn replaces r and f by up × r and up × f. Facing 0, spin 1: r (1,0,0) becomes
    // (0,0,-1) and f (0,0,1) becomes (1,0,0).
    for (uint32_t i = 0; i < spin; i++) {
        r = cross(u, r);
        f = cross(u, f);
    }
    if (right) *right = r;
    if (up) *up = u;
    if (forward) *forward = f;
}

OrientVec orient_apply_dir(uint32_t index, OrientVec v) {
    OrientVecI r, u, f;
    orient_basis(index, &r, &u, &f);
    return {r.x * v.x + u.x * v.y + f.x * v.z, r.y * v.x + u.y * v.y + f.y * v.z, r.z * v.x + u.z * v.y + f.z * v.z};
}

OrientVecI orient_apply_dir_i(uint32_t index, OrientVecI v) {
    OrientVecI r, u, f;
    orient_basis(index, &r, &u, &f);
    return {r.x * v.x + u.x * v.y + f.x * v.z, r.y * v.x + u.y * v.y + f.y * v.z, r.z * v.x + u.z * v.y + f.z * v.z};
}

OrientVec orient_apply_point(uint32_t index, OrientVec p) {
    // Shifting by 0.5 before and after rotates about the cell centre.
    OrientVec d = orient_apply_dir(index, {p.x - 0.5, p.y - 0.5, p.z - 0.5});
    return {d.x + 0.5, d.y + 0.5, d.z + 0.5};
}

OrientBox orient_apply_aabb(uint32_t index, OrientBox box) {
    // Starts inverted so the first transformed corner sets both bounds.
    OrientBox out{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
    for (int corner = 0; corner < 8; corner++) {
        OrientVec p{(corner & 1) ? box.max.x : box.min.x, (corner & 2) ? box.max.y : box.min.y,
                    (corner & 4) ? box.max.z : box.min.z};
        OrientVec q = orient_apply_point(index, p);
        out.min = {std::min(out.min.x, q.x), std::min(out.min.y, q.y), std::min(out.min.z, q.z)};
        out.max = {std::max(out.max.x, q.x), std::max(out.max.y, q.y), std::max(out.max.z, q.z)};
    }
    return out;
}

uint32_t orient_from_face(uint32_t face, double yaw) {
    static const uint32_t FACE_TO_FACING[6] = {1, 0, 3, 2, 5, 4};
    // Faces above 5 fall back to facing 0.
    uint32_t facing = face <= 5 ? FACE_TO_FACING[face] : 0;
    uint32_t best = 0;
    double best_score = -INFINITY;
    for (uint32_t spin = 0; spin < 4; spin++) {
        OrientVecI f;
        orient_basis(facing * 4 + spin, nullptr, nullptr, &f);
        // With yaw 0 this is f.z, so facing 0 scores 1 at spin 0 and 0 at spin 1.
        double score = -f.x * std::sin(yaw) + f.z * std::cos(yaw);
        // A later spin must win by more than 0.0001, so ties keep the lower spin.
        if (spin == 0 || score > best_score + 0.0001) {
            best = spin;
            best_score = score;
        }
    }
    return facing * 4 + best;
}

uint32_t orient_axis_from_face(uint32_t face) {
    // Faces 0–1 give axis 0, 2–3 give 2, and any other value gives 1.
    if (face <= 1) return 0;
    if (face <= 3) return 2;
    return 1;
}
