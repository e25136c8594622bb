// Terrain generation cost: milliseconds per 64^3 chunk (median and mean over
// 100 chunks, one thread) for the default generator and the flat one, for
// chunks at the surface (y 0..63 and -64..-1, coast, plains and mountains),
// underground (-192..-129, where caves are carved) and in the sky
// (256..319). Also the cost of one 16 x 16 height-region summary.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "defs/blocks.h"
#include "defs/registries.h"
#include "engine/assets.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/json.h"
#include "engine/locale.h"
#include "net/packet_world.h"
#include "world/chunk.h"
#include "world/worlds.h"
#include "worldgen/worldgen.h"

namespace {

// The base content pack, loaded once for every benchmark of this file.
void content_start() {
    static bool started = false;
    if (started) return;
    started = true;
    static Engine engine{};
    intern_init();
    engine.cmdline = cmdline_init();
    engine.events = events_init();
    char arg0[] = "quarnix-bench";
    char *argv[] = {arg0};
    cmdline_parse(1, argv);
    config_init(&engine, nullptr);
    assets_init();
    std::string here = __FILE__;
    assets_folder_load((here.substr(0, here.rfind("/bench/")) + "/server-assets").c_str());
    events_flush();
    const LocaleApi *locale = locale_init();
    registries_init();
    events_flush();
    // The event thread must be joined before the process exits.
    static const LocaleApi *locale_instance = locale;
    std::atexit([] {
        assets_begin_shutdown();
        registries_shutdown();
        locale_shutdown(locale_instance);
        assets_shutdown(assets_get());
        config_shutdown();
        events_shutdown();
        cmdline_shutdown();
    });
}

Worldgen *generator(const char *worldgen, const char *dimension_key) {
    content_start();
    Worldgen *wg = worldgen_create(worldgen, 0x5EED, blocks_id_get("base:air"));
    static std::shared_ptr<const Json> doc;
    doc = assets_json_get(dimension_key);
    WorldDimension dimension;
    if (doc && doc->contains("physics")) dimension.physics = &(*doc)["physics"];
    worldgen_ambient_set(wg, &dimension, nullptr, nullptr);
    return wg;
}

enum Kind { SURFACE, UNDERGROUND, SKY };

void BM_WorldgenChunk(benchmark::State &state) {
    bool flat = state.range(0) == 1;
    Kind kind = (Kind)state.range(1);
    Worldgen *wg = flat ? generator("base:worldgen/flat", "base:dimensions/flat")
                        : generator("base:worldgen/overworld", "base:dimensions/overworld");
    std::vector<double> ms;
    for (auto _ : state) {
        ms.clear();
        for (int i = 0; i < 100; i++) {
            // Spread over a wide area so coasts, plains and mountains all occur.
            ChunkPos pos{(i % 10) * 7 - 30, 0, (i / 10) * 7 - 30};
            pos.y = kind == SKY ? 4 : kind == UNDERGROUND ? -3 : (i % 2 ? 0 : -1);
            Chunk *chunk = chunk_create(pos);
            auto t0 = std::chrono::steady_clock::now();
            worldgen_chunk_fill(wg, chunk, nullptr);
            auto t1 = std::chrono::steady_clock::now();
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            chunk_destroy(chunk);
        }
    }
    std::sort(ms.begin(), ms.end());
    double mean = 0;
    for (double v : ms)
        mean += v;
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["mean_ms"] = mean / ms.size();
    state.counters["max_ms"] = ms.back();
    const char *kinds[] = {"surface", "underground", "sky"};
    state.SetLabel(std::string(flat ? "flat " : "default ") + kinds[kind]);
    worldgen_destroy(wg);
}

void BM_WorldgenHeightRegion(benchmark::State &state) {
    Worldgen *wg = generator("base:worldgen/overworld", "base:dimensions/overworld");
    PacketHeightRegionData data{};
    int32_t r = 0;
    for (auto _ : state) {
        worldgen_height_region_sample(wg, r % 16, r / 16, 4, &data);
        benchmark::DoNotOptimize(data.ground_y[0]);
        r++;
    }
    worldgen_destroy(wg);
}

} // namespace

BENCHMARK(BM_WorldgenChunk)
    ->ArgsProduct({{0, 1}, {SURFACE, UNDERGROUND, SKY}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorldgenHeightRegion)->Unit(benchmark::kMicrosecond);
