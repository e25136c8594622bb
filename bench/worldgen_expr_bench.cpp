// Worldgen expressions: time per evaluation of typical terrain formulas, and
// the one-off cost of compiling one.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/rand.h"
#include "worldgen/worldgen_expr.h"

namespace {

// A stratum condition of the kind terrain definitions use: a scaled sum of
// noise channels clamped to the world, compared with the cell height, and a
// cave test.
const char *const TERRAIN_CONDITION =
    "clamp(continentalness * 40 + base * 12 - erosion * 8 + sea_level, 0, 200) - current_y"
    " > max(tunnels * 6, caverns * 4) && humidity > -0.5";
const char *const SURFACE_SPLINE =
    "sea_level + spline(continentalness, -1, -30, -0.2, -5, 0, 2, 0.5, 20, 1, 60) + erosion * 4";
const char *const SIMPLE_CONDITION = "current_y < sea_level";

// 1024 cells' worth of variable values, noise-like in -1..1, heights 0..127.
std::vector<double> make_inputs() {
    std::vector<double> values(1024 * WORLDGEN_VARS_MAX);
    uint64_t rng = 42;
    for (size_t cell = 0; cell < 1024; cell++) {
        double *v = &values[cell * WORLDGEN_VARS_MAX];
        for (int i = 0; i < WORLDGEN_VARS_MAX; i++) v[i] = rand_next_float(&rng) * 2 - 1;
        v[WORLDGEN_VAR_CURRENT_Y] = (double)(cell % 128);
        v[WORLDGEN_VAR_SEA_LEVEL] = 64;
    }
    return values;
}

void eval_formula(benchmark::State &state, const char *text) {
    WorldgenExpr *expr = worldgen_expr_compile(text, nullptr);
    if (!expr) {
        state.SkipWithError("formula did not compile");
        return;
    }
    std::vector<double> inputs = make_inputs();
    size_t cell = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(worldgen_expr_eval(expr, &inputs[cell * WORLDGEN_VARS_MAX]));
        cell = (cell + 1) & 1023;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["steps"] = expr->count;
    worldgen_expr_destroy(expr);
}

} // namespace

static void BM_WorldgenExprEvalTerrainCondition(benchmark::State &state) { eval_formula(state, TERRAIN_CONDITION); }
BENCHMARK(BM_WorldgenExprEvalTerrainCondition);

static void BM_WorldgenExprEvalSurfaceSpline(benchmark::State &state) { eval_formula(state, SURFACE_SPLINE); }
BENCHMARK(BM_WorldgenExprEvalSurfaceSpline);

static void BM_WorldgenExprEvalSimpleCondition(benchmark::State &state) { eval_formula(state, SIMPLE_CONDITION); }
BENCHMARK(BM_WorldgenExprEvalSimpleCondition);

static void BM_WorldgenExprCompile(benchmark::State &state) {
    for (auto _ : state) {
        WorldgenExpr *expr = worldgen_expr_compile(TERRAIN_CONDITION, nullptr);
        benchmark::DoNotOptimize(expr);
        worldgen_expr_destroy(expr);
    }
}
BENCHMARK(BM_WorldgenExprCompile);
