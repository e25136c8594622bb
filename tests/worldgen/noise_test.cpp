/*
 * Tests the noise module through its C-style API. A noise is built from a NoiseSettings struct or
 * a JSON channel object, sampled in 2D and 3D, and its checked settings are read back. The groups
 * cover output range, continuity, determinism and seed independence, the seed-derived origin
 * offset, settings parsing and clamping, and golden values that fix exact output bits. Every noise
 * is held in NoisePtr, a unique_ptr with noise_destroy as deleter, so it is freed even when an
 * ASSERT returns early. Sample points come from Points, a seeded generator, so every run samples
 * the same coordinates.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/rand.h"
#include "worldgen/noise.h"

namespace {

using json = nlohmann::ordered_json;
using NoisePtr = std::unique_ptr<Noise, decltype(&noise_destroy)>;

// Builds from a NoiseSettings struct; the other overload goes through a JSON channel object, and
// several tests check that both paths agree.
NoisePtr make_noise(const NoiseSettings &settings, uint32_t seed) {
    return NoisePtr(noise_create_settings(&settings, seed), noise_destroy);
}

NoisePtr make_noise(const json &channel, uint32_t seed) {
    return NoisePtr(noise_create(&channel, seed), noise_destroy);
}

// Fills type, fractal, frequency and octaves from plain ints; lacunarity and gain keep whatever a
// fresh NoiseSettings holds. The casts let loops over 0 to COUNT - 1 reach every enum value.
NoiseSettings settings_of(int type, int fractal, double frequency = 0.05, int octaves = 4) {
    NoiseSettings s;
    s.type = (NoiseType)type;
    s.fractal = (NoiseFractal)fractal;
    s.frequency = frequency;
    s.octaves = octaves;
    return s;
}

// Trace label of the form type name / fractal name, so a failure inside the nested loops says
// which combination broke.
std::string combo_name(int type, int fractal) {
    return std::string(noise_type_name((NoiseType)type)) + "/" + noise_fractal_name((NoiseFractal)fractal);
}

// Reproducible sample points spread over +-range.
struct Points {
    // Generator state; a fixed starting value makes every run draw the same points.
    uint64_t state;
    double range;
    // The top 53 bits scaled by 2^-53 give a double in [0, 1). Subtracting 0.5 and doubling maps
    // it to [-1, 1), and range scales it. With range 5000, a draw of 0.75 gives 2500.
    double next() { return ((double)(rand_next_u64(&state) >> 11) * 0x1p-53 - 0.5) * 2.0 * range; }
};

// -- Range ----------------------------------------------------------------------------------

TEST(NoiseRange, EveryTypeAndFractalStaysInUnitRangeAndUsesIt) {
    // The range checks are written as v >= -1 && v <= 1, so a NaN result fails too: every
    // comparison with NaN is false.
    for (int type = 0; type < NOISE_TYPE_COUNT; type++) {
        for (int fractal = 0; fractal < NOISE_FRACTAL_COUNT; fractal++) {
            SCOPED_TRACE(combo_name(type, fractal));
            NoisePtr noise = make_noise(settings_of(type, fractal), 42);
            // type * 16 + fractal gives each combination its own point set, distinct while fractal
            // stays below 16.
            Points points{(uint64_t)(type * 16 + fractal), 5000.0};
            // Minimum and maximum start reversed (1 and -1), so the first sample sets both.
            float low2 = 1, high2 = -1, low3 = 1, high3 = -1;
            for (int i = 0; i < 20000; i++) {
                double x = points.next(), y = points.next(), z = points.next();
                float v2 = noise_get_2d(noise.get(), x, z);
                float v3 = noise_get(noise.get(), x, y, z);
                ASSERT_TRUE(v2 >= -1.0f && v2 <= 1.0f) << v2 << " at " << x << "," << z;
                ASSERT_TRUE(v3 >= -1.0f && v3 <= 1.0f) << v3 << " at " << x << "," << y << "," << z;
                low2 = std::min(low2, v2), high2 = std::max(high2, v2);
                low3 = std::min(low3, v3), high3 = std::max(high3, v3);
            }
            // A field stuck near one value is as broken as one out of range.
            EXPECT_GT(high2 - low2, 0.5f);
            // The 3D field must spread by 0.4 rather than the 0.5 asked of 2D.
            EXPECT_GT(high3 - low3, 0.4f);
        }
    }
}

// Settings far outside normal use, each crossed with every type and fractal. Lacunarity sits at
// 1000, the bound the parser clamps to. Gain is negative or zero, and frequency is huge, zero or
// negative.
TEST(NoiseRange, ExtremeFractalSettingsStayInRange) {
    struct Case {
        const char *name;
        int octaves;
        double lacunarity, gain, frequency;
    } cases[] = {
        {"growing octaves", 16, 0.5, 2.5, 0.3},
        {"negative gain", 8, 2.0, -1.0, 0.1},
        {"zero gain", 5, 2.0, 0.0, 0.1},
        {"lacunarity at its bound", 16, 1000.0, 0.5, 1.0},
        {"huge frequency", 3, 3.0, 0.7, 1e30},
        {"zero frequency", 3, 2.0, 0.5, 0.0},
        {"negative frequency", 4, -2.0, 0.5, -0.2},
    };
    for (const Case &c : cases) {
        for (int type = 0; type < NOISE_TYPE_COUNT; type++) {
            for (int fractal = 0; fractal < NOISE_FRACTAL_COUNT; fractal++) {
                SCOPED_TRACE(std::string(c.name) + " " + combo_name(type, fractal));
                NoiseSettings s = settings_of(type, fractal, c.frequency, c.octaves);
                s.lacunarity = c.lacunarity;
                s.gain = c.gain;
                NoisePtr noise = make_noise(s, 9);
                // Points spread over +-1e6, far beyond the range test, with 300 samples per
                // combination.
                Points points{77, 1e6};
                for (int i = 0; i < 300; i++) {
                    double x = points.next(), y = points.next(), z = points.next();
                    // 2D samples (x, y) here, and 3D adds z.
                    float v2 = noise_get_2d(noise.get(), x, y);
                    float v3 = noise_get(noise.get(), x, y, z);
                    ASSERT_TRUE(v2 >= -1.0f && v2 <= 1.0f) << v2;
                    ASSERT_TRUE(v3 >= -1.0f && v3 <= 1.0f) << v3;
                }
            }
        }
    }
}

// Inputs include NaN, both infinities, +-1e300 and values near 2^62 and 2^48, where a double keeps
// few or no fractional bits. All must still give a value in [-1, 1].
TEST(NoiseRange, NonFiniteAndHugeCoordinatesGiveValuesInRange) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double coordinates[] = {nan, inf, -inf, 1e300, -1e300, 0x1p62, -0x1p62, 0x1p48, -0x1p48 + 0.5};
    for (int type = 0; type < NOISE_TYPE_COUNT; type++) {
        // FBm with 8 octaves at frequency 1, so each higher octave scales these inputs further.
        NoisePtr noise = make_noise(settings_of(type, NOISE_FRACTAL_FBM, 1.0, 8), 3);
        // Every pair (a, b) is tried, including a with itself; 3D reuses a as z.
        for (double a : coordinates) {
            for (double b : coordinates) {
                float v2 = noise_get_2d(noise.get(), a, b);
                float v3 = noise_get(noise.get(), a, b, a);
                // EXPECT rather than ASSERT, so every failing pair is reported.
                EXPECT_TRUE(v2 >= -1.0f && v2 <= 1.0f) << noise_type_name((NoiseType)type) << " " << a << "," << b;
                EXPECT_TRUE(v3 >= -1.0f && v3 <= 1.0f) << noise_type_name((NoiseType)type) << " " << a << "," << b;
            }
        }
    }
}

// -- Continuity -----------------------------------------------------------------------------

// Every type is continuous (ridges and ping-pong folds included): walking a
// line in tiny steps never jumps. A missed lattice point or a wrong cell
// search shows up as a jump where the walk crosses a cell boundary.
TEST(NoiseContinuity, NearbyPointsGiveNearbyValues) {
    // 40000 steps of 1e-4 walk 4 lattice units. Both directions are unit vectors: 0.8^2 + 0.6^2 =
    // 1 and 0.48^2 + 0.6^2 + 0.64^2 = 1. So each step moves exactly 1e-4, and the largest change
    // allowed per step is 100 * 1e-4 = 0.01.
    const double step = 1e-4;     // in lattice units (frequency 1)
    const double max_slope = 100; // measured slopes stay below 40
    for (int type = 0; type < NOISE_TYPE_COUNT; type++) {
        for (int fractal = 0; fractal < NOISE_FRACTAL_COUNT; fractal++) {
            SCOPED_TRACE(combo_name(type, fractal));
            // Frequency 1 makes coordinates lattice units; the 3 octaves add finer cells for the
            // walk to cross.
            NoisePtr noise = make_noise(settings_of(type, fractal, 1.0, 3), 1234);
            // The walk starts from a point off the lattice.
            float last2 = noise_get_2d(noise.get(), -7.3, 2.1);
            float last3 = noise_get(noise.get(), -7.3, 2.1, 0.4);
            float worst2 = 0, worst3 = 0;
            for (int i = 1; i <= 40000; i++) {
                double t = i * step;
                float v2 = noise_get_2d(noise.get(), -7.3 + 0.8 * t, 2.1 + 0.6 * t);
                float v3 = noise_get(noise.get(), -7.3 + 0.48 * t, 2.1 + 0.6 * t, 0.4 + 0.64 * t);
                worst2 = std::max(worst2, std::fabs(v2 - last2));
                worst3 = std::max(worst3, std::fabs(v3 - last3));
                last2 = v2, last3 = v3;
            }
            EXPECT_LT(worst2, max_slope * step);
            EXPECT_LT(worst3, max_slope * step);
        }
    }
}

// -- Determinism and seeds ----------------------------------------------------------------------

TEST(NoiseDeterminism, SameSeedAndSettingsGiveTheSameBits) {
    for (int type = 0; type < NOISE_TYPE_COUNT; type++) {
        for (int fractal = 0; fractal < NOISE_FRACTAL_COUNT; fractal++) {
            SCOPED_TRACE(combo_name(type, fractal));
            NoiseSettings s = settings_of(type, fractal, 0.021, 5);
            NoisePtr a = make_noise(s, 0xDEADBEEF);
            NoisePtr b = make_noise(s, 0xDEADBEEF);
            json channel = {{"noise_type", noise_type_name(s.type)},
                            {"fractal_type", noise_fractal_name(s.fractal)},
                            {"frequency", 0.021},
                            {"octaves", 5}};
            // The channel uses the strings from noise_type_name and noise_fractal_name, so the
            // names must also parse back to the same enums.
            NoisePtr c = make_noise(channel, 0xDEADBEEF);
            Points points{5, 3000.0};
            for (int i = 0; i < 200; i++) {
                double x = points.next(), y = points.next(), z = points.next();
                uint32_t bits = std::bit_cast<uint32_t>(noise_get(a.get(), x, y, z));
                ASSERT_EQ(bits, std::bit_cast<uint32_t>(noise_get(b.get(), x, y, z)));
                ASSERT_EQ(bits, std::bit_cast<uint32_t>(noise_get(c.get(), x, y, z)));
                // 2D compares only the struct-built and JSON-built noise.
                uint32_t bits2 = std::bit_cast<uint32_t>(noise_get_2d(a.get(), x, z));
                ASSERT_EQ(bits2, std::bit_cast<uint32_t>(noise_get_2d(c.get(), x, z)));
            }
        }
    }
}

// Pearson correlation from running sums. va and vb are n times each variance and the numerator is
// n times the covariance, so n cancels. Identical vectors give 1, and unrelated ones give values
// near 0.
double correlation(const std::vector<double> &a, const std::vector<double> &b) {
    double n = (double)a.size(), sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (size_t i = 0; i < a.size(); i++) {
        sa += a[i], sb += b[i], saa += a[i] * a[i], sbb += b[i] * b[i], sab += a[i] * b[i];
    }
    double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    return (sab - sa * sb / n) / std::sqrt(va * vb);
}

// Neighbouring seeds, seeds one bit apart, and the seed against the seed of a
// channel derived from it must give unrelated fields, also for fractals (whose
// octaves must not repeat the octaves of another seed).
TEST(NoiseSeeds, DifferentSeedsGiveUnrelatedFields) {
    // Pairs are neighbouring seeds, seeds differing only in the top bit, a seed against itself XOR
    // a fixed constant, and a second neighbouring pair.
    const uint32_t pairs[][2] = {{1, 2}, {0, 0x80000000u}, {7, 7 ^ 0x51ED2701u}, {100, 101}};
    for (int type = 0; type < NOISE_TYPE_COUNT; type++) {
        // Only None and FBm are checked; FBm adds the demand that octaves of one seed do not line
        // up with those of the other.
        for (int fractal : {NOISE_FRACTAL_NONE, NOISE_FRACTAL_FBM}) {
            for (const auto &pair : pairs) {
                SCOPED_TRACE(combo_name(type, fractal) + " seeds " + std::to_string(pair[0]) + "," +
                             std::to_string(pair[1]));
                NoisePtr a = make_noise(settings_of(type, fractal, 0.5, 4), pair[0]);
                NoisePtr b = make_noise(settings_of(type, fractal, 0.5, 4), pair[1]);
                std::vector<double> va, vb;
                size_t differ = 0;
                for (int i = 0; i < 2000; i++) {
                    // Same world position for both seeds, spaced further than
                    // a lattice cell so the samples are nearly independent.
                    double x = (i % 50) * 3.7, z = (i / 50) * 3.7, y = (i % 7) * 2.9;
                    float p = noise_get(a.get(), x, y, z), q = noise_get(b.get(), x, y, z);
                    va.push_back(p), vb.push_back(q);
                    // Counts samples whose values differ; equal values should only happen by
                    // chance.
                    differ += p != q;
                }
                // At most 20 of the 2000 samples may coincide, and the correlation must stay under
                // 0.12 in magnitude.
                EXPECT_GT(differ, 1980u);
                EXPECT_LT(std::fabs(correlation(va, vb)), 0.12);
            }
        }
    }
}

// The sampling point is shifted by offsets derived from the seed alone. Perlin
// noise at frequency 1 is exactly 0 on lattice points, so sampling at
// (k - ox, j, m - oz) finds 0 only if the offsets are the documented ones.
TEST(NoiseOrigin, OffsetsHideTheLatticeOriginPerSeed) {
    // Recomputes the expected offset. The seed plus a salt is multiplied by a 64-bit constant, the
    // high half is XORed into the low half, and the low 16 bits are kept. 0.37 is then added in
    // float, so each offset lies between 0.37 and 65535.37. The float rounding has to match the
    // noise's for the subtraction below to land exactly on a lattice point.
    auto offset = [](uint32_t seed, uint64_t salt) {
        uint64_t h = ((uint64_t)seed + salt) * 0x9E3779B97F4A7C15ull;
        return (double)((float)((h ^ (h >> 32)) & 0xFFFFu) + 0.37f);
    };
    for (uint32_t seed : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(seed);
        // Separate salts give separate x and z offsets. y has none, so a lattice point needs an
        // integer y, as 2 * k is.
        double ox = offset(seed, 0x243F6A8885A308D3ull), oz = offset(seed, 0x13198A2E03707344ull);
        // Perlin at frequency 1 with no fractal, so sample coordinates are lattice coordinates
        // directly.
        NoisePtr noise = make_noise(settings_of(NOISE_TYPE_PERLIN, NOISE_FRACTAL_NONE, 1.0), seed);
        for (int k = -3; k <= 3; k++) {
            EXPECT_EQ(noise_get(noise.get(), k - ox, 2 * k, 5 - k - oz), 0.0f);
            EXPECT_EQ(noise_get_2d(noise.get(), k - ox, 5 - k - oz), 0.0f);
            // Half a cell in x and a quarter in z moves off the lattice, where Perlin is not zero.
            EXPECT_NE(noise_get(noise.get(), k - ox + 0.5, 2 * k, 5 - k - oz + 0.25), 0.0f);
        }
        // Without the offsets the origin is not a lattice point.
        EXPECT_NE(noise_get(noise.get(), 0, 0, 0), 0.0f);
    }
}

// -- Settings --------------------------------------------------------------------------------

TEST(NoiseSettingsParse, ChannelObjectSetsEveryField) {
    // Every field is set away from its default; octaves 6.9 is truncated to 6. per_column is
    // accepted but not read back here.
    json channel = {{"noise_type", "ValueCubic"}, {"fractal_type", "PingPong"},
                    {"frequency", 0.25},          {"octaves", 6.9},
                    {"lacunarity", 1.5},          {"gain", 0.75},
                    {"per_column", true}};
    NoisePtr noise = make_noise(channel, 1);
    ASSERT_NE(noise, nullptr);
    NoiseSettings s = noise_settings_get(noise.get());
    EXPECT_EQ(s.type, NOISE_TYPE_VALUE_CUBIC);
    EXPECT_EQ(s.fractal, NOISE_FRACTAL_PINGPONG);
    EXPECT_EQ(s.frequency, 0.25);
    EXPECT_EQ(s.octaves, 6);
    EXPECT_EQ(s.lacunarity, 1.5);
    EXPECT_EQ(s.gain, 0.75);

    // An empty object gives the defaults: OpenSimplex2, no fractal, frequency 0.01, 3 octaves,
    // lacunarity 2 and gain 0.5.
    NoisePtr defaults = make_noise(json::object(), 1);
    ASSERT_NE(defaults, nullptr);
    s = noise_settings_get(defaults.get());
    EXPECT_EQ(s.type, NOISE_TYPE_OPENSIMPLEX2);
    EXPECT_EQ(s.fractal, NOISE_FRACTAL_NONE);
    EXPECT_EQ(s.frequency, 0.01);
    EXPECT_EQ(s.octaves, 3);
    EXPECT_EQ(s.lacunarity, 2.0);
    EXPECT_EQ(s.gain, 0.5);
}

// Name matching is exact and case-sensitive. "perlin" and "fbm" fall back to OpenSimplex2 and
// None, as do the empty string and null.
TEST(NoiseSettingsParse, NamesAreExactAndUnknownOnesFallBack) {
    const struct {
        const char *name;
        NoiseType type;
    } types[] = {{"OpenSimplex2", NOISE_TYPE_OPENSIMPLEX2}, {"OpenSimplex2S", NOISE_TYPE_OPENSIMPLEX2S},
                 {"Cellular", NOISE_TYPE_CELLULAR},         {"Perlin", NOISE_TYPE_PERLIN},
                 {"ValueCubic", NOISE_TYPE_VALUE_CUBIC},    {"Value", NOISE_TYPE_VALUE},
                 {"perlin", NOISE_TYPE_OPENSIMPLEX2},       {"", NOISE_TYPE_OPENSIMPLEX2},
                 {nullptr, NOISE_TYPE_OPENSIMPLEX2}};
    for (const auto &t : types)
        EXPECT_EQ(noise_type_parse(t.name), t.type) << (t.name ? t.name : "(null)");
    const struct {
        const char *name;
        NoiseFractal fractal;
    } fractals[] = {{"FBm", NOISE_FRACTAL_FBM},           {"Ridged", NOISE_FRACTAL_RIDGED},
                    {"PingPong", NOISE_FRACTAL_PINGPONG}, {"None", NOISE_FRACTAL_NONE},
                    {"fbm", NOISE_FRACTAL_NONE},          {nullptr, NOISE_FRACTAL_NONE}};
    for (const auto &f : fractals)
        EXPECT_EQ(noise_fractal_parse(f.name), f.fractal) << (f.name ? f.name : "(null)");

    // A number or an array where a name is expected also falls back to the default instead of
    // failing creation.
    json channel = {{"noise_type", 3}, {"fractal_type", json::array()}};
    NoisePtr noise = make_noise(channel, 1);
    ASSERT_NE(noise, nullptr);
    EXPECT_EQ(noise_settings_get(noise.get()).type, NOISE_TYPE_OPENSIMPLEX2);
    EXPECT_EQ(noise_settings_get(noise.get()).fractal, NOISE_FRACTAL_NONE);
}

// Each case sets only some keys, and the rest must stay at their defaults. Wrong JSON types take
// the default. Octaves clamp to 1..16: 0 and -5 give 1, while 17 and 1e12 give 16. Lacunarity 5000
// clamps to 1000 and gain -1e9 to -1000.
TEST(NoiseSettingsParse, BadValuesTakeTheDefaultOrTheNearestBound) {
    const struct {
        json channel;
        double frequency;
        int octaves;
        double lacunarity, gain;
    } cases[] = {
        {{{"frequency", "fast"}, {"octaves", nullptr}}, 0.01, 3, 2.0, 0.5},
        {{{"octaves", 0}}, 0.01, 1, 2.0, 0.5},
        {{{"octaves", -5}}, 0.01, 1, 2.0, 0.5},
        {{{"octaves", 17}}, 0.01, 16, 2.0, 0.5},
        {{{"octaves", 1e12}}, 0.01, 16, 2.0, 0.5},
        {{{"lacunarity", 5000}, {"gain", -1e9}}, 0.01, 3, 1000.0, -1000.0},
        {{{"lacunarity", true}, {"gain", json::object()}}, 0.01, 3, 2.0, 0.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channel.dump());
        NoisePtr noise = make_noise(c.channel, 1);
        ASSERT_NE(noise, nullptr);
        NoiseSettings s = noise_settings_get(noise.get());
        EXPECT_EQ(s.frequency, c.frequency);
        EXPECT_EQ(s.octaves, c.octaves);
        EXPECT_EQ(s.lacunarity, c.lacunarity);
        EXPECT_EQ(s.gain, c.gain);
    }
    // The struct path is checked as well. A NaN frequency and an infinite gain take the defaults,
    // not a bound, and out-of-range enum values fall back to OpenSimplex2 and None.
    NoiseSettings s;
    s.frequency = std::numeric_limits<double>::quiet_NaN();
    s.gain = std::numeric_limits<double>::infinity();
    s.type = (NoiseType)200;
    s.fractal = (NoiseFractal)9;
    NoisePtr noise = make_noise(s, 1);
    NoiseSettings checked = noise_settings_get(noise.get());
    EXPECT_EQ(checked.frequency, 0.01);
    EXPECT_EQ(checked.gain, 0.5);
    EXPECT_EQ(checked.type, NOISE_TYPE_OPENSIMPLEX2);
    EXPECT_EQ(checked.fractal, NOISE_FRACTAL_NONE);
}

TEST(NoiseSettingsParse, NullAndNonObjectChannelsGiveNoNoise) {
    // A null or non-object channel gives no noise, while noise_create_settings with null still
    // builds one with default settings.
    EXPECT_EQ(noise_create(nullptr, 1), nullptr);
    for (const json &channel : {json(nullptr), json(3), json("Perlin"), json::array({1, 2})}) {
        EXPECT_EQ(noise_create(&channel, 1), nullptr) << channel.dump();
    }
    // Sampling a null noise gives 0, and noise_destroy accepts null.
    EXPECT_EQ(noise_get(nullptr, 1, 2, 3), 0.0f);
    EXPECT_EQ(noise_get_2d(nullptr, 1, 2), 0.0f);
    noise_destroy(nullptr);
    NoisePtr from_null_settings(noise_create_settings(nullptr, 5), noise_destroy);
    EXPECT_EQ(noise_settings_get(from_null_settings.get()).type, NOISE_TYPE_OPENSIMPLEX2);
}

// -- Golden values ------------------------------------------------------------------------------

// Generated worlds depend on these exact values. They were produced once by
// this implementation; a change here changes every world generated from now
// on and must be deliberate.
struct Golden {
    // One row per type and fractal combination.
    NoiseType type;
    NoiseFractal fractal;
    float v2[3]; // noise_get_2d at GOLDEN_POINTS_2D
    float v3[3]; // noise_get at GOLDEN_POINTS_3D
};

// The origin, a negative point with fractional parts, and a far point with half and quarter
// fractions, in both the 2D and 3D sets.
constexpr double GOLDEN_POINTS_2D[3][2] = {{0.0, 0.0}, {-123.456, 78.9}, {100003.5, -250000.25}};
constexpr double GOLDEN_POINTS_3D[3][3] = {{0.0, 0.0, 0.0}, {-123.456, 78.9, 3.25}, {100003.5, -64.0, -250000.25}};
// A non-zero seed, so seed mixing is part of what the values fix.
constexpr uint32_t GOLDEN_SEED = 0x1234ABCDu;

constexpr Golden GOLDEN[] = {
    {NOISE_TYPE_OPENSIMPLEX2,
     NOISE_FRACTAL_NONE,
     {0x1.b65148p-5f, -0x1.33516p-3f, 0x1.1767dcp-1f},
     {-0x1.d2a144p-4f, 0x1.2c6a6p-2f, -0x1.a0fabap-1f}},
    {NOISE_TYPE_OPENSIMPLEX2,
     NOISE_FRACTAL_FBM,
     {0x1.afa90cp-4f, -0x1.3268d8p-5f, 0x1.068be8p-1f},
     {0x1.8112dap-3f, 0x1.16ba6ep-2f, -0x1.9e24f8p-2f}},
    {NOISE_TYPE_OPENSIMPLEX2,
     NOISE_FRACTAL_RIDGED,
     {0x1.2a4c76p-1f, 0x1.c618f4p-2f, -0x1.28606ap-5f},
     {0x1.734e48p-2f, 0x1.d28b22p-2f, -0x1.065598p-3f}},
    {NOISE_TYPE_OPENSIMPLEX2,
     NOISE_FRACTAL_PINGPONG,
     {-0x1.5263aap-3f, -0x1.6a108p-3f, 0x1.628b42p-1f},
     {-0x1.8a9332p-3f, 0x1.6ba6eep-4f, -0x1.70eaa8p-2f}},
    {NOISE_TYPE_OPENSIMPLEX2S,
     NOISE_FRACTAL_NONE,
     {-0x1.d7bfacp-8f, -0x1.35fd78p-3f, 0x1.28b404p-1f},
     {0x1.706288p-2f, -0x1.ae436ap-3f, 0x1.1d94bcp-1f}},
    {NOISE_TYPE_OPENSIMPLEX2S,
     NOISE_FRACTAL_FBM,
     {0x1.828a8p-6f, -0x1.60a58p-4f, 0x1.c1764ep-2f},
     {0x1.51ad52p-3f, -0x1.3c4adp-6f, 0x1.d41c2ap-2f}},
    {NOISE_TYPE_OPENSIMPLEX2S,
     NOISE_FRACTAL_RIDGED,
     {0x1.8d0046p-1f, 0x1.053552p-1f, 0x1.daa042p-4f},
     {0x1.bd251p-2f, 0x1.d9b01ap-2f, -0x1.c4013cp-6f}},
    {NOISE_TYPE_OPENSIMPLEX2S,
     NOISE_FRACTAL_PINGPONG,
     {-0x1.1a008ap-1f, -0x1.b53896p-4f, 0x1.9d2edep-2f},
     {0x1.0b6bc2p-3f, 0x1.327f2ap-4f, 0x1.8519aap-1f}},
    {NOISE_TYPE_CELLULAR,
     NOISE_FRACTAL_NONE,
     {-0x1.328f1cp-1f, -0x1.7a3f6ep-3f, -0x1.1cf6aep-1f},
     {-0x1.3e423ap-2f, -0x1.77a8eep-2f, -0x1.0cbafep-1f}},
    {NOISE_TYPE_CELLULAR,
     NOISE_FRACTAL_FBM,
     {-0x1.17ff5ep-1f, -0x1.3bd6d8p-2f, -0x1.22f8p-1f},
     {-0x1.6d2d1ap-2f, -0x1.5909a2p-2f, -0x1.2ab8eep-1f}},
    {NOISE_TYPE_CELLULAR,
     NOISE_FRACTAL_RIDGED,
     {-0x1.7ff5d6p-4f, 0x1.88525p-2f, -0x1.17c002p-3f},
     {0x1.25a5cap-2f, 0x1.4decbep-2f, -0x1.55c772p-3f}},
    {NOISE_TYPE_CELLULAR,
     NOISE_FRACTAL_PINGPONG,
     {0x1.0657e8p-1f, 0x1.c728f8p-5f, 0x1.11597ap-1f},
     {0x1.b2cfbap-2f, 0x1.642684p-2f, 0x1.551c46p-1f}},
    {NOISE_TYPE_PERLIN,
     NOISE_FRACTAL_NONE,
     {0x1.026476p-2f, -0x1.2a78p-2f, -0x1.a61408p-3f},
     {-0x1.3379bep-4f, -0x1.16583p-4f, -0x1.c7dd4ep-3f}},
    {NOISE_TYPE_PERLIN,
     NOISE_FRACTAL_FBM,
     {0x1.02b5c6p-3f, -0x1.bb685ap-3f, -0x1.d19ac6p-3f},
     {-0x1.c75b22p-4f, 0x1.96ff2cp-6f, -0x1.5778dap-3f}},
    {NOISE_TYPE_PERLIN,
     NOISE_FRACTAL_RIDGED,
     {0x1.1ee31ep-1f, 0x1.8a98eep-2f, 0x1.59a06ep-2f},
     {0x1.567352p-1f, 0x1.6127aap-1f, 0x1.267ceap-1f}},
    {NOISE_TYPE_PERLIN,
     NOISE_FRACTAL_PINGPONG,
     {-0x1.ee31dap-4f, 0x1.d59c44p-3f, 0x1.18b4acp-4f},
     {-0x1.59cd4cp-2f, -0x1.849ea6p-2f, -0x1.33e74ep-3f}},
    {NOISE_TYPE_VALUE_CUBIC,
     NOISE_FRACTAL_NONE,
     {-0x1.92882ep-5f, 0x1.63379p-3f, -0x1.13e2c2p-1f},
     {-0x1.ab2766p-3f, -0x1.fee6a6p-4f, 0x1.0a7b6p-4f}},
    {NOISE_TYPE_VALUE_CUBIC,
     NOISE_FRACTAL_FBM,
     {-0x1.034058p-5f, -0x1.af129cp-5f, -0x1.e2363p-2f},
     {-0x1.5f9494p-3f, -0x1.f2f75cp-5f, 0x1.298aa4p-6f}},
    {NOISE_TYPE_VALUE_CUBIC,
     NOISE_FRACTAL_RIDGED,
     {0x1.a36402p-1f, 0x1.d689acp-2f, 0x1.dc9cfep-5f},
     {0x1.4f426ap-1f, 0x1.624838p-1f, 0x1.a90f56p-1f}},
    {NOISE_TYPE_VALUE_CUBIC,
     NOISE_FRACTAL_PINGPONG,
     {-0x1.59c3c4p-1f, -0x1.35e718p-4f, 0x1.692f3ep-1f},
     {-0x1.3d09a6p-2f, -0x1.8920ep-2f, -0x1.521eacp-1f}},
    {NOISE_TYPE_VALUE,
     NOISE_FRACTAL_NONE,
     {0x1.1b57f6p-3f, 0x1.0f7aa4p-2f, -0x1.992f7p-1f},
     {-0x1.3aa772p-2f, -0x1.2beb7ep-2f, 0x1.03b604p-4f}},
    {NOISE_TYPE_VALUE,
     NOISE_FRACTAL_FBM,
     {0x1.5b8e2ep-4f, -0x1.2e63f6p-4f, -0x1.696e88p-1f},
     {-0x1.f4894cp-3f, -0x1.d87e22p-4f, -0x1.2a8dfap-6f}},
    {NOISE_TYPE_VALUE,
     NOISE_FRACTAL_RIDGED,
     {0x1.5a4386p-1f, 0x1.a5117cp-3f, -0x1.a5ba22p-2f},
     {0x1.c8f376p-2f, 0x1.ac6284p-2f, 0x1.6fee74p-1f}},
    {NOISE_TYPE_VALUE,
     NOISE_FRACTAL_PINGPONG,
     {-0x1.ce6156p-2f, -0x1.22d6b8p-3f, -0x1.0bbb74p-4f},
     {0x1.b8644ap-4f, 0x1.3626ap-4f, -0x1.bfb9ccp-2f}},
};

// Every field is set away from its default and passed as JSON, so the golden values also pin the
// parser and the name strings.
json golden_channel(NoiseType type, NoiseFractal fractal) {
    return {{"noise_type", noise_type_name(type)},
            {"fractal_type", noise_fractal_name(fractal)},
            {"frequency", 0.037},
            {"octaves", 4},
            {"lacunarity", 2.1},
            {"gain", 0.45}};
}

TEST(NoiseGolden, EveryTypeAndFractalIn2DAnd3D) {
    // The size check fails when an enum gains a value without a golden row.
    ASSERT_EQ(std::size(GOLDEN), (size_t)(NOISE_TYPE_COUNT * NOISE_FRACTAL_COUNT));
    for (const Golden &g : GOLDEN) {
        SCOPED_TRACE(combo_name(g.type, g.fractal));
        NoisePtr noise = make_noise(golden_channel(g.type, g.fractal), GOLDEN_SEED);
        for (int p = 0; p < 3; p++) {
            float v2 = noise_get_2d(noise.get(), GOLDEN_POINTS_2D[p][0], GOLDEN_POINTS_2D[p][1]);
            float v3 = noise_get(noise.get(), GOLDEN_POINTS_3D[p][0], GOLDEN_POINTS_3D[p][1], GOLDEN_POINTS_3D[p][2]);
            // Compared as bits, so the result must match exactly, sign of zero included.
            EXPECT_EQ(std::bit_cast<uint32_t>(v2), std::bit_cast<uint32_t>(g.v2[p])) << "2D point " << p << ": " << v2;
            EXPECT_EQ(std::bit_cast<uint32_t>(v3), std::bit_cast<uint32_t>(g.v3[p])) << "3D point " << p << ": " << v3;
        }
    }
}

// An empty channel object (every default) with seed 0, as a generator
// definition without settings gets it.
TEST(NoiseGolden, DefaultChannel) {
    NoisePtr noise = make_noise(json::object(), 0);
    // Exact float equality: changing any default alters these values.
    EXPECT_EQ(noise_get(noise.get(), 0, 0, 0), -0x1.056176p-4f);
    EXPECT_EQ(noise_get(noise.get(), 1000.5, 40, -2000.25), -0x1.de572cp-4f);
    EXPECT_EQ(noise_get_2d(noise.get(), -31.5, 17), 0x1.3645aap-1f);
}

} // namespace
