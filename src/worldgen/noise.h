// noise: the coherent noise behind terrain generation (noise channels, block
// selection, placed-feature thresholds). A Noise is built once from a channel
// setting (or a settings record) and a 32-bit seed, is immutable afterwards,
// and may be sampled by any number of threads at once; nothing allocates or
// locks per sample. The creator owns it and frees it with noise_destroy.
//
// Outputs are part of every saved world: the same seed and settings give the
// same values on every machine and every run (no fused multiply-add, no
// fast-math, no library transcendental functions on the sampling path). They
// are pinned by golden-value tests; any change to them changes generated
// worlds.
//
// Noise types (all outputs lie in [-1, 1]):
//   OpenSimplex2   gradient noise on the simplex lattice (triangles in 2D,
//                  tetrahedra in 3D), kernel radius^2 0.5
//   OpenSimplex2S  smoother gradient noise: triangle lattice with kernel
//                  radius^2 2/3 in 2D, body-centred cubic lattice with kernel
//                  radius^2 3/4 in 3D
//   Cellular       Worley noise: one feature point per unit cell anywhere in
//                  the cell (jitter 1), Euclidean distance, returns the
//                  distance to the nearest point F1 mapped linearly from
//                  [0, sqrt(dimensions)] to [-1, 1]
//   Perlin         gradient noise on the cubic lattice, quintic fade
//   ValueCubic     lattice values blended by Catmull-Rom splines over 4^d
//                  points, scaled by 1.25^-d so overshoot stays in range
//   Value          lattice values blended with the quintic fade
// Fractal types, over `octaves` layers whose frequency grows by `lacunarity`
// and whose amplitude shrinks by `gain`, each octave on its own lattice
// hashed from (seed, octave index):
//   None      one layer at `frequency` (octaves, lacunarity and gain unused)
//   FBm       sum of amplitude * n
//   Ridged    sum of amplitude * (1 - 2|n|)
//   PingPong  sum of amplitude * (2 * pingpong((n + 1) * 2) - 1), where
//             pingpong folds its argument into [0, 1] with period 2
// Fractal sums are divided by the sum of |amplitude|, so they stay in
// [-1, 1]. Fixed choices (no setting): no octave weighting by the previous
// octave's value, ping-pong strength 2, the cellular settings above.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

enum NoiseType : uint8_t {
    NOISE_TYPE_OPENSIMPLEX2 = 0,
    NOISE_TYPE_OPENSIMPLEX2S = 1,
    NOISE_TYPE_CELLULAR = 2,
    NOISE_TYPE_PERLIN = 3,
    NOISE_TYPE_VALUE_CUBIC = 4,
    NOISE_TYPE_VALUE = 5,
};
constexpr int NOISE_TYPE_COUNT = 6;

enum NoiseFractal : uint8_t {
    NOISE_FRACTAL_NONE = 0,
    NOISE_FRACTAL_FBM = 1,
    NOISE_FRACTAL_RIDGED = 2,
    NOISE_FRACTAL_PINGPONG = 3,
};
constexpr int NOISE_FRACTAL_COUNT = 4;

// Octave counts are clamped to 1..NOISE_OCTAVES_MAX.
constexpr int NOISE_OCTAVES_MAX = 16;
// Lacunarity and gain are clamped to +-NOISE_FACTOR_MAX.
constexpr double NOISE_FACTOR_MAX = 1000.0;

struct Noise;

// The settings a noise is built from. Defaults: OpenSimplex2, no fractal,
// frequency 0.01, 3 octaves, lacunarity 2, gain 0.5.
struct NoiseSettings {
    NoiseType type = NOISE_TYPE_OPENSIMPLEX2;
    NoiseFractal fractal = NOISE_FRACTAL_NONE;
    double frequency = 0.01;
    int32_t octaves = 3;
    double lacunarity = 2.0;
    double gain = 0.5;
};

// The type named "OpenSimplex2S", "Cellular", "Perlin", "ValueCubic" or
// "Value"; anything else (null too) is OpenSimplex2.
NoiseType noise_type_parse(const char *name);
// The fractal named "FBm", "Ridged" or "PingPong"; anything else is none.
NoiseFractal noise_fractal_parse(const char *name);
// Display names ("OpenSimplex2" .. "Value", "None" .. "PingPong"); "?" when
// out of range.
const char *noise_type_name(NoiseType type);
const char *noise_fractal_name(NoiseFractal fractal);

// A noise from a channel object: "noise_type", "fractal_type" (names as
// above), "frequency", "octaves" (truncated to an integer), "lacunarity",
// "gain"; absent keys keep their defaults, other keys are ignored. Returns
// null for a null channel, and null with a warning for a channel that is not
// an object or when memory runs out. A setting of the wrong kind or out of
// range logs a warning and takes its default or nearest legal value.
Noise *noise_create(const nlohmann::ordered_json *channel, uint32_t seed);
// A noise from explicit settings (null settings means the defaults). Values
// are checked as in noise_create. Null only when memory runs out.
Noise *noise_create_settings(const NoiseSettings *settings, uint32_t seed);
// Releases a noise; null is allowed.
void noise_destroy(Noise *noise);

// The settings in force after checking (defaults for a null noise).
NoiseSettings noise_settings_get(const Noise *noise);

// The 3D noise at (x + ox, y, z + oz) in [-1, 1]; 0 for a null noise. The
// offsets hide the lattice origin per seed: ox from
// h = (seed + 0x243F6A8885A308D3) * 0x9E3779B97F4A7C15 and oz from
// h = (seed + 0x13198A2E03707344) * 0x9E3779B97F4A7C15 (64-bit wrapping),
// each the low 16 bits of h ^ (h >> 32) as a float plus 0.37f (seed as an
// unsigned 32-bit value). Coordinates are doubles; once scaled by an octave's
// frequency, a non-finite coordinate reads as 0 and one beyond +-2^48 is
// capped there. Any thread.
float noise_get(const Noise *noise, double x, double y, double z);
// The 2D noise at (x + ox, z + oz), same offsets, range and rules.
float noise_get_2d(const Noise *noise, double x, double z);
