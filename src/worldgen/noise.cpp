// Noise: lattice hashing, the six noise primitives, fractal sums and the
// creation from settings. Every primitive takes an octave key (a 64-bit value
// mixed from the seed and the octave index) and coordinates already multiplied
// by the octave's frequency, and returns a value in [-1, 1] (up to rounding,
// which the final clamp absorbs).
//
// Lattice hash: a lattice point (X, Y[, Z]) of an octave with key K hashes to
//   mix(K + X * PX + Y * PY [+ Z * PZ])   (unsigned 64-bit, wrapping)
// where mix is the SplitMix64 finaliser. Gradients take the top bits of the
// hash, lattice values its top 53 bits, cellular feature points three 21-bit
// fields. The kernel-based primitives are scaled by the reciprocal of the
// largest value their kernel sum can reach with unit gradients (found by a
// dense search over the lattice cell), so their output is bounded by 1.
#include "worldgen/noise.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/logger.h"
#include "engine/mem.h"

struct Noise {
    float (*sample_2d)(const Noise *noise, double x, double y);
    float (*sample_3d)(const Noise *noise, double x, double y, double z);
    NoiseSettings settings;
    uint32_t seed;
    double amplitude_scale; // 1 / sum of |octave amplitude|
    double offset_x;
    double offset_z;
    uint64_t keys[NOISE_OCTAVES_MAX]; // one lattice key per octave
};

namespace {

// -- Lattice hashing ------------------------------------------------------------

constexpr uint64_t PRIME_X = 0x9E3779B97F4A7C15ull;
constexpr uint64_t PRIME_Y = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t PRIME_Z = 0x165667B19E3779F9ull;

inline uint64_t mix(uint64_t h) {
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

// Lattice key of one octave. (seed, octave) maps one-to-one onto the mixed
// value, so no octave of one seed repeats an octave of another.
uint64_t octave_key(uint32_t seed, int octave) {
    return mix((((uint64_t)seed << 8) | (uint64_t)octave) * PRIME_X + 0x6A09E667F3BCC909ull);
}

// Lattice coordinates are capped so that floors fit in 64-bit integers with
// room for neighbour offsets; a non-finite coordinate reads as 0.
constexpr double COORD_LIMIT = 281474976710656.0; // 2^48

inline double bounded(double v) {
    if (v > COORD_LIMIT) return COORD_LIMIT;
    if (v < -COORD_LIMIT) return -COORD_LIMIT;
    return v == v ? v : 0.0;
}

inline int64_t floor_int(double v) {
    int64_t i = (int64_t)v;
    return v < (double)i ? i - 1 : i;
}

inline uint64_t lattice_x(int64_t x) { return (uint64_t)x * PRIME_X; }
inline uint64_t lattice_y(int64_t y) { return (uint64_t)y * PRIME_Y; }
inline uint64_t lattice_z(int64_t z) { return (uint64_t)z * PRIME_Z; }

// A lattice value in [-1, 1) from the top 53 bits of a hash.
inline double hash_value(uint64_t h) { return (double)(h >> 11) * 0x1p-52 - 1.0; }

// Quintic fade 6t^5 - 15t^4 + 10t^3: C2-continuous blending weight.
inline double fade(double t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); }

inline double lerp(double a, double b, double t) { return a + t * (b - a); }

// -- Gradients --------------------------------------------------------------------

struct Gradient2 {
    double x, y;
};

// 32 unit vectors at angles (k + 1/2) * 360/32 degrees: the first quadrant
// listed, the others are its quarter turns.
constexpr double GA = 0.9951847266721969, GA_ = 0.0980171403295606;  // 5.625 deg
constexpr double GB = 0.9569403357322088, GB_ = 0.29028467725446233; // 16.875 deg
constexpr double GC = 0.881921264348355, GC_ = 0.47139673682599764;  // 28.125 deg
constexpr double GD = 0.773010453362737, GD_ = 0.6343932841636455;   // 39.375 deg
constexpr Gradient2 GRADIENTS_2D[32] = {
    {GA, GA_},   {GB, GB_},   {GC, GC_},   {GD, GD_},   {GD_, GD},   {GC_, GC},   {GB_, GB},   {GA_, GA},
    {-GA_, GA},  {-GB_, GB},  {-GC_, GC},  {-GD_, GD},  {-GD, GD_},  {-GC, GC_},  {-GB, GB_},  {-GA, GA_},
    {-GA, -GA_}, {-GB, -GB_}, {-GC, -GC_}, {-GD, -GD_}, {-GD_, -GD}, {-GC_, -GC}, {-GB_, -GB}, {-GA_, -GA},
    {GA_, -GA},  {GB_, -GB},  {GC_, -GC},  {GD_, -GD},  {GD, -GD_},  {GC, -GC_},  {GB, -GB_},  {GA, -GA_},
};

inline double gradient_dot_2d(uint64_t h, double dx, double dy) {
    const Gradient2 &g = GRADIENTS_2D[h >> 59];
    return g.x * dx + g.y * dy;
}

// The 12 directions towards the edge midpoints of a cube, unit length.
constexpr double R = 0.70710678118654752; // 1 / sqrt(2)
struct Gradient3 {
    double x, y, z;
};
constexpr Gradient3 GRADIENTS_3D[12] = {
    {R, R, 0},  {-R, R, 0},  {R, -R, 0}, {-R, -R, 0}, {R, 0, R},  {-R, 0, R},
    {R, 0, -R}, {-R, 0, -R}, {0, R, R},  {0, -R, R},  {0, R, -R}, {0, -R, -R},
};

inline double gradient_dot_3d(uint64_t h, double dx, double dy, double dz) {
    const Gradient3 &g = GRADIENTS_3D[((h >> 32) * 12) >> 32];
    return g.x * dx + g.y * dy + g.z * dz;
}

// Falloff kernel (r^2 - d^2)^4 times the gradient ramp; 0 outside the radius.
// Written without branches: whether a vertex is in range is not predictable.
inline double kernel_2d(uint64_t h, double r2, double dx, double dy) {
    double a = std::max(r2 - dx * dx - dy * dy, 0.0);
    a *= a;
    return a * a * gradient_dot_2d(mix(h), dx, dy);
}

inline double kernel_3d(uint64_t h, double r2, double dx, double dy, double dz) {
    double a = std::max(r2 - dx * dx - dy * dy - dz * dz, 0.0);
    a *= a;
    return a * a * gradient_dot_3d(mix(h), dx, dy, dz);
}

// -- Simplex lattices (OpenSimplex2, OpenSimplex2S) --------------------------------

constexpr double SKEW_2D = 0.36602540378443864676;   // (sqrt(3) - 1) / 2
constexpr double UNSKEW_2D = 0.21132486540518711775; // (3 - sqrt(3)) / 6
constexpr double SKEW_3D = 1.0 / 3.0;
constexpr double UNSKEW_3D = 1.0 / 6.0;

// Peak kernel sums with unit gradients, found by a dense search.
constexpr double SIMPLEX_2D_SCALE = 1.0 / 0.010080204702793926;
constexpr double SIMPLEX_3D_SCALE = 1.0 / 0.0092890629254559001;
constexpr double SMOOTH_2D_SCALE = 1.0 / 0.055180410298355777;
constexpr double SMOOTH_3D_SCALE = 1.0 / 0.08677623918785457;

// The cell of the skewed (triangle) lattice holding (x, y): its base vertex
// and the offset of the point from it in unskewed space.
struct TriangleCell {
    int64_t i, j;
    double x0, y0;
};

inline TriangleCell triangle_cell(double x, double y) {
    double s = (x + y) * SKEW_2D;
    TriangleCell c;
    c.i = floor_int(x + s);
    c.j = floor_int(y + s);
    double t = (double)(c.i + c.j) * UNSKEW_2D;
    c.x0 = x - ((double)c.i - t);
    c.y0 = y - ((double)c.j - t);
    return c;
}

// Three corners of the containing triangle; radius^2 0.5 is the height of the
// triangle, so no other vertex reaches the point.
double simplex_2d(uint64_t key, double x, double y) {
    TriangleCell c = triangle_cell(x, y);
    bool lower = c.x0 > c.y0;
    uint64_t base = key + lattice_x(c.i) + lattice_y(c.j);
    double sum = kernel_2d(base, 0.5, c.x0, c.y0);
    if (lower)
        sum += kernel_2d(base + PRIME_X, 0.5, c.x0 - 1.0 + UNSKEW_2D, c.y0 + UNSKEW_2D);
    else
        sum += kernel_2d(base + PRIME_Y, 0.5, c.x0 + UNSKEW_2D, c.y0 - 1.0 + UNSKEW_2D);
    sum += kernel_2d(base + PRIME_X + PRIME_Y, 0.5, c.x0 - 1.0 + 2.0 * UNSKEW_2D, c.y0 - 1.0 + 2.0 * UNSKEW_2D);
    return sum * SIMPLEX_2D_SCALE;
}

// Radius^2 2/3 (the edge length squared): the three corners of the triangle
// and the three vertices across its edges can reach the point, no others.
struct LatticeOffset {
    int a, b;
};
constexpr LatticeOffset SMOOTH_2D_LOWER[6] = {{0, 0}, {1, 0}, {1, 1}, {0, -1}, {2, 1}, {0, 1}};
constexpr LatticeOffset SMOOTH_2D_UPPER[6] = {{0, 0}, {0, 1}, {1, 1}, {-1, 0}, {1, 2}, {1, 0}};

double smooth_simplex_2d(uint64_t key, double x, double y) {
    TriangleCell c = triangle_cell(x, y);
    const LatticeOffset *offsets = c.x0 > c.y0 ? SMOOTH_2D_LOWER : SMOOTH_2D_UPPER;
    uint64_t base = key + lattice_x(c.i) + lattice_y(c.j);
    double sum = 0.0;
    for (int k = 0; k < 6; k++) {
        int a = offsets[k].a, b = offsets[k].b;
        double t = (double)(a + b) * UNSKEW_2D;
        uint64_t h = base + (uint64_t)(int64_t)a * PRIME_X + (uint64_t)(int64_t)b * PRIME_Y;
        sum += kernel_2d(h, 2.0 / 3.0, c.x0 - (double)a + t, c.y0 - (double)b + t);
    }
    return sum * SMOOTH_2D_SCALE;
}

// Four corners of the containing tetrahedron of the skewed cubic lattice,
// radius^2 0.5.
double simplex_3d(uint64_t key, double x, double y, double z) {
    double s = (x + y + z) * SKEW_3D;
    int64_t i = floor_int(x + s), j = floor_int(y + s), k = floor_int(z + s);
    double t = (double)(i + j + k) * UNSKEW_3D;
    double x0 = x - ((double)i - t), y0 = y - ((double)j - t), z0 = z - ((double)k - t);

    // The corners after the base: a step along the axis of the largest
    // offset, then along the two largest (ties go to x, then y).
    int xy = x0 >= y0, xz = x0 >= z0, yz = y0 >= z0;
    int nxy = !xy, nxz = !xz, nyz = !yz;
    int i1 = xy & xz, j1 = nxy & yz, k1 = nxz & nyz;
    int i2 = xy | xz, j2 = nxy | yz, k2 = nxz | nyz;
    uint64_t base = key + lattice_x(i) + lattice_y(j) + lattice_z(k);
    auto step = [](int a, int b, int c) { return (a ? PRIME_X : 0) + (b ? PRIME_Y : 0) + (c ? PRIME_Z : 0); };
    double sum = kernel_3d(base, 0.5, x0, y0, z0);
    sum += kernel_3d(base + step(i1, j1, k1), 0.5, x0 - i1 + UNSKEW_3D, y0 - j1 + UNSKEW_3D, z0 - k1 + UNSKEW_3D);
    sum += kernel_3d(base + step(i2, j2, k2), 0.5, x0 - i2 + 2.0 * UNSKEW_3D, y0 - j2 + 2.0 * UNSKEW_3D,
                     z0 - k2 + 2.0 * UNSKEW_3D);
    sum += kernel_3d(base + PRIME_X + PRIME_Y + PRIME_Z, 0.5, x0 - 1.0 + 3.0 * UNSKEW_3D, y0 - 1.0 + 3.0 * UNSKEW_3D,
                     z0 - 1.0 + 3.0 * UNSKEW_3D);
    return sum * SIMPLEX_3D_SCALE;
}

// Body-centred cubic lattice: the integer points and the cube centres. With
// radius^2 3/4 (< 1) only the 8 corners of the cube holding the point, in
// each of the two cubic sub-lattices, can reach it. Points are hashed by
// their doubled coordinates (even for corners, odd for centres).
double smooth_simplex_3d(uint64_t key, double x, double y, double z) {
    double sum = 0.0;
    for (int shifted = 0; shifted < 2; shifted++) {
        double half = shifted ? 0.5 : 0.0;
        double sx = x - half, sy = y - half, sz = z - half;
        int64_t i = floor_int(sx), j = floor_int(sy), k = floor_int(sz);
        double fx = sx - (double)i, fy = sy - (double)j, fz = sz - (double)k;
        uint64_t base = key + lattice_x(2 * i + shifted) + lattice_y(2 * j + shifted) + lattice_z(2 * k + shifted);
        for (int corner = 0; corner < 8; corner++) {
            int a = corner & 1, b = (corner >> 1) & 1, c = corner >> 2;
            uint64_t h = base + (a ? 2 * PRIME_X : 0) + (b ? 2 * PRIME_Y : 0) + (c ? 2 * PRIME_Z : 0);
            sum += kernel_3d(h, 0.75, fx - a, fy - b, fz - c);
        }
    }
    return sum * SMOOTH_3D_SCALE;
}

// -- Perlin -------------------------------------------------------------------------

constexpr double PERLIN_2D_SCALE = 1.4142135623730951; // 1 / (sqrt(2) / 2)
constexpr double PERLIN_3D_SCALE = 1.1547005383792515; // 1 / (sqrt(3) / 2)

double perlin_2d(uint64_t key, double x, double y) {
    int64_t i = floor_int(x), j = floor_int(y);
    double fx = x - (double)i, fy = y - (double)j;
    uint64_t x0 = lattice_x(i), x1 = x0 + PRIME_X;
    uint64_t y0 = key + lattice_y(j), y1 = y0 + PRIME_Y;
    double u = fade(fx), v = fade(fy);
    double a = lerp(gradient_dot_2d(mix(x0 + y0), fx, fy), gradient_dot_2d(mix(x1 + y0), fx - 1.0, fy), u);
    double b = lerp(gradient_dot_2d(mix(x0 + y1), fx, fy - 1.0), gradient_dot_2d(mix(x1 + y1), fx - 1.0, fy - 1.0), u);
    return lerp(a, b, v) * PERLIN_2D_SCALE;
}

double perlin_3d(uint64_t key, double x, double y, double z) {
    int64_t i = floor_int(x), j = floor_int(y), k = floor_int(z);
    double fx = x - (double)i, fy = y - (double)j, fz = z - (double)k;
    uint64_t x0 = lattice_x(i), x1 = x0 + PRIME_X;
    uint64_t y0 = lattice_y(j), y1 = y0 + PRIME_Y;
    uint64_t z0 = key + lattice_z(k), z1 = z0 + PRIME_Z;
    double u = fade(fx), v = fade(fy), w = fade(fz);
    double gx0 = fx, gx1 = fx - 1.0, gy0 = fy, gy1 = fy - 1.0, gz0 = fz, gz1 = fz - 1.0;
    double a0 =
        lerp(gradient_dot_3d(mix(x0 + y0 + z0), gx0, gy0, gz0), gradient_dot_3d(mix(x1 + y0 + z0), gx1, gy0, gz0), u);
    double b0 =
        lerp(gradient_dot_3d(mix(x0 + y1 + z0), gx0, gy1, gz0), gradient_dot_3d(mix(x1 + y1 + z0), gx1, gy1, gz0), u);
    double a1 =
        lerp(gradient_dot_3d(mix(x0 + y0 + z1), gx0, gy0, gz1), gradient_dot_3d(mix(x1 + y0 + z1), gx1, gy0, gz1), u);
    double b1 =
        lerp(gradient_dot_3d(mix(x0 + y1 + z1), gx0, gy1, gz1), gradient_dot_3d(mix(x1 + y1 + z1), gx1, gy1, gz1), u);
    return lerp(lerp(a0, b0, v), lerp(a1, b1, v), w) * PERLIN_3D_SCALE;
}

// -- Value and cubic value ---------------------------------------------------------

double value_2d(uint64_t key, double x, double y) {
    int64_t i = floor_int(x), j = floor_int(y);
    double u = fade(x - (double)i), v = fade(y - (double)j);
    uint64_t x0 = lattice_x(i), x1 = x0 + PRIME_X;
    uint64_t y0 = key + lattice_y(j), y1 = y0 + PRIME_Y;
    double a = lerp(hash_value(mix(x0 + y0)), hash_value(mix(x1 + y0)), u);
    double b = lerp(hash_value(mix(x0 + y1)), hash_value(mix(x1 + y1)), u);
    return lerp(a, b, v);
}

double value_3d(uint64_t key, double x, double y, double z) {
    int64_t i = floor_int(x), j = floor_int(y), k = floor_int(z);
    double u = fade(x - (double)i), v = fade(y - (double)j), w = fade(z - (double)k);
    uint64_t x0 = lattice_x(i), x1 = x0 + PRIME_X;
    uint64_t y0 = lattice_y(j), y1 = y0 + PRIME_Y;
    uint64_t z0 = key + lattice_z(k), z1 = z0 + PRIME_Z;
    double a0 = lerp(hash_value(mix(x0 + y0 + z0)), hash_value(mix(x1 + y0 + z0)), u);
    double b0 = lerp(hash_value(mix(x0 + y1 + z0)), hash_value(mix(x1 + y1 + z0)), u);
    double a1 = lerp(hash_value(mix(x0 + y0 + z1)), hash_value(mix(x1 + y0 + z1)), u);
    double b1 = lerp(hash_value(mix(x0 + y1 + z1)), hash_value(mix(x1 + y1 + z1)), u);
    return lerp(lerp(a0, b0, v), lerp(a1, b1, v), w);
}

// Catmull-Rom weights of the lattice points at -1, 0, 1, 2 for a fraction t.
// They sum to 1 and their absolute values to 1 + t - t^2 <= 1.25.
inline void catmull_rom(double t, double w[4]) {
    double t2 = t * t;
    w[0] = 0.5 * (t * ((2.0 - t) * t - 1.0));
    w[1] = 0.5 * (t2 * (3.0 * t - 5.0) + 2.0);
    w[2] = 0.5 * (t * ((4.0 - 3.0 * t) * t + 1.0));
    w[3] = 0.5 * (t2 * (t - 1.0));
}

constexpr double CUBIC_2D_SCALE = 1.0 / (1.25 * 1.25);
constexpr double CUBIC_3D_SCALE = 1.0 / (1.25 * 1.25 * 1.25);

double value_cubic_2d(uint64_t key, double x, double y) {
    int64_t i = floor_int(x), j = floor_int(y);
    double wx[4], wy[4];
    catmull_rom(x - (double)i, wx);
    catmull_rom(y - (double)j, wy);
    uint64_t x0 = lattice_x(i - 1), y0 = key + lattice_y(j - 1);
    double sum = 0.0;
    for (int b = 0; b < 4; b++) {
        uint64_t row = y0 + (uint64_t)b * PRIME_Y;
        double line = 0.0;
        for (int a = 0; a < 4; a++)
            line += wx[a] * hash_value(mix(row + x0 + (uint64_t)a * PRIME_X));
        sum += wy[b] * line;
    }
    return sum * CUBIC_2D_SCALE;
}

double value_cubic_3d(uint64_t key, double x, double y, double z) {
    int64_t i = floor_int(x), j = floor_int(y), k = floor_int(z);
    double wx[4], wy[4], wz[4];
    catmull_rom(x - (double)i, wx);
    catmull_rom(y - (double)j, wy);
    catmull_rom(z - (double)k, wz);
    uint64_t x0 = lattice_x(i - 1), y0 = lattice_y(j - 1), z0 = key + lattice_z(k - 1);
    double sum = 0.0;
    for (int c = 0; c < 4; c++) {
        uint64_t layer = z0 + (uint64_t)c * PRIME_Z;
        double plane = 0.0;
        for (int b = 0; b < 4; b++) {
            uint64_t row = layer + y0 + (uint64_t)b * PRIME_Y;
            double line = 0.0;
            for (int a = 0; a < 4; a++)
                line += wx[a] * hash_value(mix(row + x0 + (uint64_t)a * PRIME_X));
            plane += wy[b] * line;
        }
        sum += wz[c] * plane;
    }
    return sum * CUBIC_3D_SCALE;
}

// -- Cellular -------------------------------------------------------------------------

// Feature point of a cell: three 21-bit fractions of the cell's hash.
inline double feature(uint64_t h, int field) { return (double)((h >> (21 * field)) & 0x1FFFFF) * 0x1p-21; }

// Nearest squared distance to the feature points of the cells whose offsets
// from the point's cell lie in [-reach, reach] per axis (`skip_inner`: leave
// out the cells within 1, already visited).
double nearest_2d(uint64_t key, int64_t i, int64_t j, double fx, double fy, int reach, bool skip_inner, double best) {
    for (int b = -reach; b <= reach; b++) {
        uint64_t row = key + lattice_y(j + b);
        for (int a = -reach; a <= reach; a++) {
            if (skip_inner && a >= -1 && a <= 1 && b >= -1 && b <= 1) continue;
            uint64_t h = mix(row + lattice_x(i + a));
            double dx = (double)a + feature(h, 0) - fx, dy = (double)b + feature(h, 1) - fy;
            best = std::min(best, dx * dx + dy * dy);
        }
    }
    return best;
}

double nearest_3d(uint64_t key, int64_t i, int64_t j, int64_t k, const double f[3], int reach, bool skip_inner,
                  double best) {
    for (int c = -reach; c <= reach; c++) {
        uint64_t layer = key + lattice_z(k + c);
        for (int b = -reach; b <= reach; b++) {
            uint64_t row = layer + lattice_y(j + b);
            for (int a = -reach; a <= reach; a++) {
                if (skip_inner && a >= -1 && a <= 1 && b >= -1 && b <= 1 && c >= -1 && c <= 1) continue;
                uint64_t h = mix(row + lattice_x(i + a));
                double dx = (double)a + feature(h, 0) - f[0];
                double dy = (double)b + feature(h, 1) - f[1];
                double dz = (double)c + feature(h, 2) - f[2];
                best = std::min(best, dx * dx + dy * dy + dz * dz);
            }
        }
    }
    return best;
}

// Distance from a fraction in [0, 1) to the faces of the 3-cell block around
// its cell: cells beyond the block are at least this far.
inline double block_margin(double f) { return std::min(f + 1.0, 2.0 - f); }

// F1 lies in [0, sqrt(2)): the point's own feature is inside its cell. The
// 3 x 3 search is exact unless F1 exceeds the margin to the block faces; then
// the 5 x 5 ring (beyond which every point is at least 2 away) is searched.
double cellular_2d(uint64_t key, double x, double y) {
    int64_t i = floor_int(x), j = floor_int(y);
    double fx = x - (double)i, fy = y - (double)j;
    double best = nearest_2d(key, i, j, fx, fy, 1, false, 4.0);
    double margin = std::min(block_margin(fx), block_margin(fy));
    if (best > margin * margin) best = nearest_2d(key, i, j, fx, fy, 2, true, best);
    return std::sqrt(best) * 1.4142135623730951 - 1.0; // 2 / sqrt(2)
}

double cellular_3d(uint64_t key, double x, double y, double z) {
    int64_t i = floor_int(x), j = floor_int(y), k = floor_int(z);
    double f[3] = {x - (double)i, y - (double)j, z - (double)k};
    double best = nearest_3d(key, i, j, k, f, 1, false, 9.0);
    double margin = std::min({block_margin(f[0]), block_margin(f[1]), block_margin(f[2])});
    if (best > margin * margin) best = nearest_3d(key, i, j, k, f, 2, true, best);
    return std::sqrt(best) * 1.1547005383792515 - 1.0; // 2 / sqrt(3)
}

// -- Fractal sums -----------------------------------------------------------------------

using Primitive2 = double (*)(uint64_t key, double x, double y);
using Primitive3 = double (*)(uint64_t key, double x, double y, double z);

template <NoiseFractal F> inline double octave_shape(double n) {
    if constexpr (F == NOISE_FRACTAL_RIDGED) {
        return 1.0 - 2.0 * std::fabs(n);
    } else if constexpr (F == NOISE_FRACTAL_PINGPONG) {
        double t = (n + 1.0) * 2.0;                 // ping-pong strength 2
        double f = t - 2.0 * std::floor(t * 0.5);   // t mod 2, in [0, 2)
        return 2.0 * (f < 1.0 ? f : 2.0 - f) - 1.0; // fold to [0, 1], map to [-1, 1]
    } else {
        return n;
    }
}

inline float finish(double v) { return (float)std::clamp(v, -1.0, 1.0); }

template <Primitive2 P, NoiseFractal F> float fractal_2d(const Noise *noise, double x, double y) {
    const NoiseSettings &s = noise->settings;
    x *= s.frequency;
    y *= s.frequency;
    if constexpr (F == NOISE_FRACTAL_NONE) {
        return finish(P(noise->keys[0], bounded(x), bounded(y)));
    } else {
        double sum = 0.0, amplitude = 1.0;
        for (int octave = 0; octave < s.octaves; octave++) {
            sum += amplitude * octave_shape<F>(P(noise->keys[octave], bounded(x), bounded(y)));
            x *= s.lacunarity;
            y *= s.lacunarity;
            amplitude *= s.gain;
        }
        return finish(sum * noise->amplitude_scale);
    }
}

template <Primitive3 P, NoiseFractal F> float fractal_3d(const Noise *noise, double x, double y, double z) {
    const NoiseSettings &s = noise->settings;
    x *= s.frequency;
    y *= s.frequency;
    z *= s.frequency;
    if constexpr (F == NOISE_FRACTAL_NONE) {
        return finish(P(noise->keys[0], bounded(x), bounded(y), bounded(z)));
    } else {
        double sum = 0.0, amplitude = 1.0;
        for (int octave = 0; octave < s.octaves; octave++) {
            sum += amplitude * octave_shape<F>(P(noise->keys[octave], bounded(x), bounded(y), bounded(z)));
            x *= s.lacunarity;
            y *= s.lacunarity;
            z *= s.lacunarity;
            amplitude *= s.gain;
        }
        return finish(sum * noise->amplitude_scale);
    }
}

using Sampler2 = float (*)(const Noise *, double, double);
using Sampler3 = float (*)(const Noise *, double, double, double);

template <Primitive2 P>
constexpr Sampler2 SAMPLERS_2D_OF[NOISE_FRACTAL_COUNT] = {
    fractal_2d<P, NOISE_FRACTAL_NONE>, fractal_2d<P, NOISE_FRACTAL_FBM>, fractal_2d<P, NOISE_FRACTAL_RIDGED>,
    fractal_2d<P, NOISE_FRACTAL_PINGPONG>};
template <Primitive3 P>
constexpr Sampler3 SAMPLERS_3D_OF[NOISE_FRACTAL_COUNT] = {
    fractal_3d<P, NOISE_FRACTAL_NONE>, fractal_3d<P, NOISE_FRACTAL_FBM>, fractal_3d<P, NOISE_FRACTAL_RIDGED>,
    fractal_3d<P, NOISE_FRACTAL_PINGPONG>};

// Indexed by NoiseType.
constexpr const Sampler2 *SAMPLERS_2D[NOISE_TYPE_COUNT] = {
    SAMPLERS_2D_OF<simplex_2d>, SAMPLERS_2D_OF<smooth_simplex_2d>, SAMPLERS_2D_OF<cellular_2d>,
    SAMPLERS_2D_OF<perlin_2d>,  SAMPLERS_2D_OF<value_cubic_2d>,    SAMPLERS_2D_OF<value_2d>};
constexpr const Sampler3 *SAMPLERS_3D[NOISE_TYPE_COUNT] = {
    SAMPLERS_3D_OF<simplex_3d>, SAMPLERS_3D_OF<smooth_simplex_3d>, SAMPLERS_3D_OF<cellular_3d>,
    SAMPLERS_3D_OF<perlin_3d>,  SAMPLERS_3D_OF<value_cubic_3d>,    SAMPLERS_3D_OF<value_3d>};

// -- Settings ---------------------------------------------------------------------------

constexpr const char *TYPE_NAMES[NOISE_TYPE_COUNT] = {"OpenSimplex2", "OpenSimplex2S", "Cellular",
                                                      "Perlin",       "ValueCubic",    "Value"};
constexpr const char *FRACTAL_NAMES[NOISE_FRACTAL_COUNT] = {"None", "FBm", "Ridged", "PingPong"};

// A finite factor within +-NOISE_FACTOR_MAX, else the default or the nearest
// bound, with a warning.
double checked_factor(const char *name, double value, double fallback) {
    if (!std::isfinite(value)) {
        logger_log(LOG_WARN, "Worldgen", "Noise setting '%s' is not finite, using %g", name, fallback);
        return fallback;
    }
    if (std::fabs(value) > NOISE_FACTOR_MAX) {
        double bound = value > 0 ? NOISE_FACTOR_MAX : -NOISE_FACTOR_MAX;
        logger_log(LOG_WARN, "Worldgen", "Noise setting '%s' (%g) is out of range, using %g", name, value, bound);
        return bound;
    }
    return value;
}

NoiseSettings checked_settings(const NoiseSettings &in) {
    NoiseSettings s = in;
    NoiseSettings defaults;
    if ((int)s.type >= NOISE_TYPE_COUNT) s.type = defaults.type;
    if ((int)s.fractal >= NOISE_FRACTAL_COUNT) s.fractal = defaults.fractal;
    if (!std::isfinite(s.frequency)) {
        logger_log(LOG_WARN, "Worldgen", "Noise setting 'frequency' is not finite, using %g", defaults.frequency);
        s.frequency = defaults.frequency;
    }
    if (s.octaves < 1 || s.octaves > NOISE_OCTAVES_MAX) {
        int32_t bound = s.octaves < 1 ? 1 : NOISE_OCTAVES_MAX;
        logger_log(LOG_WARN, "Worldgen", "Noise setting 'octaves' (%d) is out of range, using %d", (int)s.octaves,
                   (int)bound);
        s.octaves = bound;
    }
    s.lacunarity = checked_factor("lacunarity", s.lacunarity, defaults.lacunarity);
    s.gain = checked_factor("gain", s.gain, defaults.gain);
    return s;
}

// Offset that hides the lattice origin: low 16 bits of h ^ (h >> 32) plus 0.37.
double origin_offset(uint32_t seed, uint64_t salt) {
    uint64_t h = ((uint64_t)seed + salt) * 0x9E3779B97F4A7C15ull;
    return (double)((float)((h ^ (h >> 32)) & 0xFFFFu) + 0.37f);
}

// Reads a number member into `out`; a member of another kind is warned about
// and leaves `out` unchanged.
bool channel_number(const nlohmann::ordered_json &channel, const char *key, double *out) {
    auto it = channel.find(key);
    if (it == channel.end()) return false;
    if (!it->is_number()) {
        logger_log(LOG_WARN, "Worldgen", "Noise setting '%s' is not a number, using the default", key);
        return false;
    }
    *out = it->get<double>();
    return true;
}

const char *channel_text(const nlohmann::ordered_json &channel, const char *key) {
    auto it = channel.find(key);
    if (it == channel.end() || !it->is_string()) return nullptr;
    return it->get_ref<const std::string &>().c_str();
}

} // namespace

// -- Public interface -------------------------------------------------------------------

NoiseType noise_type_parse(const char *name) {
    if (!name) return NOISE_TYPE_OPENSIMPLEX2;
    for (int t = 0; t < NOISE_TYPE_COUNT; t++)
        if (std::strcmp(name, TYPE_NAMES[t]) == 0) return (NoiseType)t;
    return NOISE_TYPE_OPENSIMPLEX2;
}

NoiseFractal noise_fractal_parse(const char *name) {
    if (!name) return NOISE_FRACTAL_NONE;
    for (int f = 0; f < NOISE_FRACTAL_COUNT; f++)
        if (std::strcmp(name, FRACTAL_NAMES[f]) == 0) return (NoiseFractal)f;
    return NOISE_FRACTAL_NONE;
}

const char *noise_type_name(NoiseType type) { return (int)type < NOISE_TYPE_COUNT ? TYPE_NAMES[type] : "?"; }

const char *noise_fractal_name(NoiseFractal fractal) {
    return (int)fractal < NOISE_FRACTAL_COUNT ? FRACTAL_NAMES[fractal] : "?";
}

Noise *noise_create_settings(const NoiseSettings *settings, uint32_t seed) {
    Noise *noise = (Noise *)mem_calloc(1, sizeof(Noise));
    if (!noise) return nullptr;
    noise->settings = checked_settings(settings ? *settings : NoiseSettings{});
    const NoiseSettings &s = noise->settings;
    noise->seed = seed;
    noise->sample_2d = SAMPLERS_2D[s.type][s.fractal];
    noise->sample_3d = SAMPLERS_3D[s.type][s.fractal];
    double amplitude = 1.0, total = 0.0;
    for (int octave = 0; octave < s.octaves; octave++) {
        total += std::fabs(amplitude);
        amplitude *= s.gain;
    }
    noise->amplitude_scale = 1.0 / total;
    for (int octave = 0; octave < NOISE_OCTAVES_MAX; octave++)
        noise->keys[octave] = octave_key(seed, octave);
    noise->offset_x = origin_offset(seed, 0x243F6A8885A308D3ull);
    noise->offset_z = origin_offset(seed, 0x13198A2E03707344ull);
    return noise;
}

Noise *noise_create(const nlohmann::ordered_json *channel, uint32_t seed) {
    if (!channel) return nullptr;
    if (!channel->is_object()) {
        logger_log(LOG_WARN, "Worldgen", "Ignoring noise channel: expected an object, got %s", channel->type_name());
        return nullptr;
    }
    NoiseSettings s;
    s.type = noise_type_parse(channel_text(*channel, "noise_type"));
    s.fractal = noise_fractal_parse(channel_text(*channel, "fractal_type"));
    channel_number(*channel, "frequency", &s.frequency);
    channel_number(*channel, "lacunarity", &s.lacunarity);
    channel_number(*channel, "gain", &s.gain);
    double octaves = s.octaves;
    if (channel_number(*channel, "octaves", &octaves))
        s.octaves = octaves != octaves ? 0 : (int32_t)std::clamp(octaves, -1e9, 1e9);
    return noise_create_settings(&s, seed);
}

void noise_destroy(Noise *noise) { mem_free(noise); }

NoiseSettings noise_settings_get(const Noise *noise) { return noise ? noise->settings : NoiseSettings{}; }

float noise_get(const Noise *noise, double x, double y, double z) {
    if (!noise) return 0.0f;
    return noise->sample_3d(noise, x + noise->offset_x, y, z + noise->offset_z);
}

float noise_get_2d(const Noise *noise, double x, double z) {
    if (!noise) return 0.0f;
    return noise->sample_2d(noise, x + noise->offset_x, z + noise->offset_z);
}
