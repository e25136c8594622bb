// Block definitions: the per-cell reads hot paths make (flags, dense table,
// definition by id), parsing one definition, and a rescan of unchanged
// content over 2000 blocks, a 200-variant template and the flag tags.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "defs/blocks.h"
#include "defs/registries.h"
#include "engine/assets.h"
#include "engine/events.h"
#include "engine/file.h"
#include "engine/intern.h"
#include "engine/logger.h"

namespace {
// 2000 rock blocks are written in folders of 100 (group0 to group19). Only the first 200 are
// listed in the rocks tag.
constexpr int BLOCKS = 2000;
constexpr int MEMBERS = 200;

std::string g_root, g_logs;
// pack_setup fills this with 65536 ids.
std::vector<uint16_t> g_ids; // a cell-like stream of block ids

// Only the texture name and the solid density depend on i. For example, i = 2345 gives a density
// of 2000 + 345 = 2345. All other properties are the same for every rock.
std::string rock_json(int i) {
    return "{\"texture\": \"base:blocks/rock" + std::to_string(i) +
           "\", \"states\": {\"liquid\": {\"solid\": false, \"name\": \"base:blocks.lava\"}, \"gas\": {\"solid\": "
           "false}}, \"shapes\": [\"base:shapes/slab\", \"base:shapes/stairs\"], \"allow_shaped\": true, "
           "\"properties\": {\"density\": {\"solid\": " +
           std::to_string(2000 + i % 1000) +
           ", \"liquid\": 2400, \"gas\": 0.3}, \"heat_capacity\": 790, \"thermal_conductivity\": 2.5, "
           "\"viscosity\": 100, \"latent_heat\": 400000, \"latent_heat_vaporization\": 6000000, \"emissivity\": "
           "0.9, \"melting_point\": 1500, \"boiling_point\": 2900, \"support_reach\": 8, \"hardness\": 6}, "
           "\"fire\": {\"ignite_temperature_k\": 600, \"burn_time_ticks\": 200}}";
}

// The parent directories are created from everything before the last '/'. For example,
// "base/tags/blocks/rocks.json" creates root/base/tags/blocks first.
void write(const std::string &relative, const std::string &text) {
    std::string full = g_root + "/" + relative;
    file_dir_recursive_create(full.substr(0, full.rfind('/')).c_str());
    file_write(full.c_str(), text.data(), text.size());
}

void pack_setup(const benchmark::State &) {
    char root[] = "/tmp/qx-blocks-bench-XXXXXX";
    g_root = mkdtemp(root);
    char logs[] = "/tmp/qx-blocks-bench-logs-XXXXXX";
    g_logs = mkdtemp(logs);
    logger_init(g_logs.c_str(), LOG_WARN, false, "bench");
    std::string members;
    for (int i = 0; i < BLOCKS; i++) {
        write("base/blocks/group" + std::to_string(i / 100) + "/rock" + std::to_string(i) + ".json", rock_json(i));
        // This builds the tag member list "base:rock0", "base:rock1", … up to "base:rock199",
        // separated by commas.
        if (i < MEMBERS) members += std::string(i ? ", " : "") + "\"base:rock" + std::to_string(i) + "\"";
    }
    write("base/tags/blocks/rocks.json", "{\"values\": [" + members + "]}");
    // The bricks template takes its materials from the rocks tag, so its variants follow that
    // tag's 200 members.
    write("base/blocks/bricks.json",
          R"({"variants": {"materials": "#base:rocks"}, "properties": {"support_reach": 12}})");
    // Each of the five flag tags contains only a reference to the rocks tag.
    const char *flags[] = {"can_burn", "kills_fire", "receives_precipitation", "can_get_wet", "floodable"};
    for (const char *f : flags)
        write(std::string("base/tags/blocks/") + f + ".json", R"({"values": ["#base:rocks"]})");
    intern_init();
    events_init();
    assets_init();
    assets_folder_load(g_root.c_str());
    registries_init();
    // Interning, events, assets, the folder load and the registries are set up in that order.
    // Queued events are then flushed, so the work triggered by the load and by registry setup is
    // finished before ids are resolved below.
    events_flush();
    g_ids.clear();
    // This is an xorshift generator with shifts 13, 7 and 17 and a fixed seed, so every run
    // produces the same stream. Taking x % 2000 scatters the ids over all rocks, so reads do not
    // walk the table in order.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 1 << 16; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        g_ids.push_back(blocks_id_get(("base:rock" + std::to_string(x % BLOCKS)).c_str()));
    }
}

void pack_teardown(const benchmark::State &) {
    // Teardown calls assets_begin_shutdown before the registries shut down, and shuts down assets
    // only after that. Events, the logger and the temporary folders follow.
    assets_begin_shutdown();
    registries_shutdown();
    assets_shutdown(assets_get());
    events_shutdown();
    logger_shutdown();
    file_dir_remove(g_root.c_str());
    file_dir_remove(g_logs.c_str());
}

void BM_BlocksSimFlags(benchmark::State &state) {
    uint32_t sum = 0;
    // Each iteration reads the flags for all 65536 ids in the stream.
    for (auto _ : state)
        for (uint16_t id : g_ids)
            sum += blocks_sim_flags(id);
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)g_ids.size());
}
BENCHMARK(BM_BlocksSimFlags)->Setup(pack_setup)->Teardown(pack_teardown);

void BM_BlocksTableRead(benchmark::State &state) {
    float sum = 0;
    for (auto _ : state) {
        auto table = blocks_table_get(); // once per pass
        for (uint16_t id : g_ids) {
            const BlockPhysics &e = blocks_table_entry(*table, id);
            // Multiplying the solid density by the heat capacity forces both fields of each entry
            // to be loaded.
            sum += e.density[BLOCK_PHASE_SOLID] * e.heat_capacity;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)g_ids.size());
}
BENCHMARK(BM_BlocksTableRead)->Setup(pack_setup)->Teardown(pack_teardown);

void BM_BlocksDefById(benchmark::State &state) {
    float sum = 0;
    for (auto _ : state)
        for (uint16_t id : g_ids)
            sum += blocks_def_by_id(id)->density;
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)g_ids.size());
}
BENCHMARK(BM_BlocksDefById)->Setup(pack_setup)->Teardown(pack_teardown);

void BM_BlocksParse(benchmark::State &state) {
    // This benchmark has no setup, so it calls intern_init itself. The JSON text is parsed once
    // outside the loop; only blocks_parse and deleting its result are timed.
    intern_init();
    Json doc = Json::parse(rock_json(7));
    for (auto _ : state)
        delete blocks_parse("base:rock7", "base:blocks/rock7", doc);
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_BlocksParse);

// A rescan after an asset load that changed nothing: every block, variant and
// shape keeps its definition; the flags and the dense table are rebuilt.
void BM_BlocksRescanUnchanged(benchmark::State &state) {
    // The event type id is looked up by name. The payload carries the current assets_version, so
    // the rescan sees content that has not changed.
    uint32_t finished = events_type_register("assets:load_finished");
    AssetsLoadFinished payload{0, 0, assets_version()};
    for (auto _ : state) {
        events_dispatch(finished, &payload, sizeof payload);
        // Flushing inside the loop makes the rescan handlers run within the timed region.
        events_flush();
    }
    // Each iteration counts as 2200 items: 2000 blocks plus the 200 tag members.
    state.SetItemsProcessed((int64_t)state.iterations() * (BLOCKS + MEMBERS));
}
BENCHMARK(BM_BlocksRescanUnchanged)
    ->Setup(pack_setup)
    ->Teardown(pack_teardown)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
} // namespace
