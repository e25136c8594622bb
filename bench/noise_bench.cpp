// Noise sampling cost: nanoseconds per 2D and 3D sample for every noise type,
// single layer and 4-octave FBm, over the cells of a chunk-sized block (the
// access pattern of terrain generation).
#include <benchmark/benchmark.h>

#include "worldgen/noise.h"

namespace {

// range(0) selects the noise type and range(1) selects FBm or no fractal. Octaves, frequency and
// seed are fixed, so each type is measured under the same settings.
Noise *bench_noise(const benchmark::State &state) {
    NoiseSettings settings;
    settings.type = (NoiseType)state.range(0);
    settings.fractal = state.range(1) ? NOISE_FRACTAL_FBM : NOISE_FRACTAL_NONE;
    settings.octaves = 4;
    settings.frequency = 0.02;
    return noise_create_settings(&settings, 0x5EED);
}

void label(benchmark::State &state) {
    // For example, a run with FBm enabled gets the type's name followed by " FBm x4".
    state.SetLabel(std::string(noise_type_name((NoiseType)state.range(0))) + (state.range(1) ? " FBm x4" : ""));
}

void BM_NoiseSample2D(benchmark::State &state) {
    Noise *noise = bench_noise(state);
    int cell = 0;
    float sink = 0;
    for (auto _ : state) {
        // The low 6 bits give x and the next 6 give y, walking a 64 x 64 grid that repeats every
        // 4096 samples.
        sink += noise_get_2d(noise, (double)(cell & 63), (double)((cell >> 6) & 63));
        cell++;
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
    label(state);
    noise_destroy(noise);
}

void BM_NoiseSample3D(benchmark::State &state) {
    Noise *noise = bench_noise(state);
    int cell = 0;
    float sink = 0;
    for (auto _ : state) {
        // Bits 0 to 5 give x, bits 6 to 11 give z and bits 12 to 17 give y, so the walk covers all
        // 262144 cells of a 64^3 block before repeating.
        sink += noise_get(noise, (double)(cell & 63), (double)((cell >> 12) & 63), (double)((cell >> 6) & 63));
        cell++;
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
    label(state);
    noise_destroy(noise);
}

void noise_args(benchmark::internal::Benchmark *bench) {
    // Every type is registered first without a fractal and then with FBm, giving 2 x
    // NOISE_TYPE_COUNT runs for each benchmark.
    for (int fbm = 0; fbm < 2; fbm++)
        for (int type = 0; type < NOISE_TYPE_COUNT; type++)
            bench->Args({type, fbm});
}

} // namespace

BENCHMARK(BM_NoiseSample2D)->Apply(noise_args);
BENCHMARK(BM_NoiseSample3D)->Apply(noise_args);
