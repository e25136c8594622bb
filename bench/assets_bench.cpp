// Asset store: loading a generated tree of 5000 JSON assets, and lookups by key.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/assets.h"
#include "engine/events.h"
#include "engine/file.h"
#include "engine/logger.h"

namespace {
constexpr int FILES = 5000;
constexpr int PER_FOLDER = 100;

std::string g_root, g_logs;
uint64_t g_bytes = 0;
std::vector<std::string> g_keys;

// One block-like definition of about a kilobyte.
std::string block_json(int i) {
    // The material, density, hardness and color vary with i, so each file is distinct. For
    // example, i = 1703 gives density 1000 + 1703 % 1700 = 1003, written as "1003.5", and hardness
    // 1703 % 9 = 2. For every i below 5000 the color is 100000 + i, which is always six digits.
    std::string s = "{\n  \"kind\": \"solid\",\n  \"material\": \"base:stone_" + std::to_string(i) + "\",\n";
    s += "  \"density\": " + std::to_string(1000 + i % 1700) + ".5,\n  \"hardness\": " + std::to_string(i % 9) + ",\n";
    s += "  \"color\": \"#" + std::to_string(100000 + i % 899999) +
         "\",\n  \"tags\": [\"base:rock\", \"base:natural\"],\n";
    s += "  \"thermal\": {\"conductivity\": 2.5, \"heat_capacity\": 790, \"melting_point\": 1473.15},\n";
    s += "  \"sounds\": {\"step\": \"base:step/stone\", \"dig\": \"base:dig/stone\", \"place\": "
         "\"base:place/stone\"},\n";
    s += "  \"drops\": [";
    // Each definition gets eight drop entries with counts 0 through 7. A separator is added before
    // every entry except the first.
    for (int d = 0; d < 8; d++)
        s += std::string(d ? ", " : "") + "{\"item\": \"base:cobble\", \"count\": " + std::to_string(d) + "}";
    s += "],\n  \"visual\": {\"solid\": {\"texture\": \"base:stone\", \"model\": \"base:cube\"}, "
         "\"liquid\": {\"texture\": \"base:lava\"}, \"gas\": {\"texture\": \"base:smoke\"}}\n}\n";
    return s;
}

void tree_setup(const benchmark::State &) {
    char root[] = "/tmp/qx-assets-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in the local array in place. The resulting directory name is
    // copied into g_root before the array goes out of scope.
    g_root = mkdtemp(root);
    char logs[] = "/tmp/qx-assets-bench-logs-XXXXXX";
    g_logs = mkdtemp(logs);
    // Logging is set to LOG_WARN, so only warnings and above reach the log files during loads.
    logger_init(g_logs.c_str(), LOG_WARN, false, "bench");
    g_bytes = 0;
    g_keys.clear();
    for (int i = 0; i < FILES; i++) {
        std::string folder = g_root + "/base/blocks/group" + std::to_string(i / PER_FOLDER);
        // The folder is created only for the first file of each group of 100. Files 0 to 99 go to
        // group0, and so on up to group49.
        if (i % PER_FOLDER == 0) file_dir_recursive_create(folder.c_str());
        std::string text = block_json(i);
        std::string name = "block" + std::to_string(i);
        file_write((folder + "/" + name + ".json").c_str(), text.data(), text.size());
        g_bytes += text.size();
        // The key mirrors the file's path under the root, without ".json". For example, i = 4321
        // is written to base/blocks/group43/block4321.json and gets the key
        // "base:blocks/group43/block4321", which is what BM_AssetsJsonGet looks up.
        g_keys.push_back("base:blocks/group" + std::to_string(i / PER_FOLDER) + "/" + name);
    }
    // Events are initialised before assets. tree_teardown shuts them down in the reverse order:
    // assets first, then events, then the logger.
    events_init();
    assets_init();
}

void tree_teardown(const benchmark::State &) {
    assets_shutdown(assets_get());
    events_shutdown();
    logger_shutdown();
    file_dir_remove(g_root.c_str());
    file_dir_remove(g_logs.c_str());
}
} // namespace

// Files/s and bytes/s of a full load of the tree: walk, read, parse, hash,
// version, publish.
static void BM_AssetsLoad5000Json(benchmark::State &state) {
    // The first full load runs before the timed loop. Each iteration then reloads all 5000 files.
    if (!assets_folder_load(g_root.c_str())) state.SkipWithError("load failed");
    for (auto _ : state) {
        if (!assets_reload()) state.SkipWithError("reload failed");
    }
    // Events queued by the reloads are drained after the loop, so draining them is not timed.
    events_flush();
    // Items are iterations times 5000 files, and bytes are iterations times the total generated
    // JSON size in g_bytes.
    state.SetItemsProcessed(state.iterations() * FILES);
    state.SetBytesProcessed(state.iterations() * (int64_t)g_bytes);
    state.counters["entries"] = (double)assets_snapshot()->entries.size();
}
BENCHMARK(BM_AssetsLoad5000Json)
    ->Setup(tree_setup)
    ->Teardown(tree_teardown)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One lookup by key in a store of 5000 JSON assets.
static void BM_AssetsJsonGet(benchmark::State &state) {
    // The tree is loaded once before timing starts; its result is not checked here.
    assets_folder_load(g_root.c_str());
    size_t i = 0;
    for (auto _ : state) {
        // Keys are read in creation order and wrap after all 5000 have been looked up once.
        auto doc = assets_json_get(g_keys[i++ % g_keys.size()].c_str());
        benchmark::DoNotOptimize(doc);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssetsJsonGet)->Setup(tree_setup)->Teardown(tree_teardown);
