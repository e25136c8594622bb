// Record log throughput: saves and loads of 16 KB payloads, opening a 1 GB
// log, and compaction. Files go to a fresh folder under /tmp that is removed
// after each benchmark.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/file.h"
#include "engine/logger.h"
#include "engine/mem.h"
#include "engine/rand.h"
#include "world/reclog.h"

namespace {

constexpr uint32_t PAYLOAD = 16 * 1024;
constexpr int KEYS = 4096;

std::string g_dir;

std::string bench_path() { return g_dir + "/bench.qxr"; }

RecLogConfig bench_config(uint32_t sync_interval = 0) {
    static const char tag[] = {0x0E, 0x00, 0x40, 0x00, 0x00, 0x00};
    RecLogConfig c{};
    c.tag = tag;
    c.tag_length = sizeof tag;
    c.sync_interval = sync_interval;
    c.reset_on_unknown = true;
    return c;
}

std::vector<char> bench_payload() {
    std::vector<char> bytes(PAYLOAD);
    uint64_t state = 42;
    for (size_t i = 0; i < bytes.size(); i += 8) {
        uint64_t v = rand_next_u64(&state);
        for (size_t j = 0; j < 8; j++) bytes[i + j] = (char)(v >> (8 * j));
    }
    return bytes;
}

RecLogKey bench_key(int i) { return {i % 64, (i / 64) % 64, i / 4096}; }

void dir_setup(const benchmark::State &) {
    char tmpl[] = "/tmp/qx-reclog-bench-XXXXXX";
    g_dir = mkdtemp(tmpl);
    logger_level_set(LOG_ERROR);
}

void dir_teardown(const benchmark::State &) { file_dir_remove(g_dir.c_str()); }

// Writes `records` distinct 16 KB records and closes the log.
void log_fill(int records) {
    RecLogConfig c = bench_config();
    RecLog *log = reclog_create(bench_path().c_str(), &c);
    std::vector<char> bytes = bench_payload();
    for (int i = 0; i < records; i++) reclog_save(log, bench_key(i), bytes.data(), PAYLOAD, (uint64_t)i, PAYLOAD);
    reclog_destroy(log);
}

void open_setup(const benchmark::State &state) {
    dir_setup(state);
    log_fill(65536); // 65536 * (32 + 16384) bytes: just over 1 GiB
}

void load_setup(const benchmark::State &state) {
    dir_setup(state);
    log_fill(KEYS);
}

} // namespace

// Saves of 16 KB payloads to the page cache; with an argument, a flush to the
// device every that many saves.
static void BM_RecLogSave16K(benchmark::State &state) {
    RecLogConfig c = bench_config((uint32_t)state.range(0));
    RecLog *log = reclog_create(bench_path().c_str(), &c);
    std::vector<char> bytes = bench_payload();
    int i = 0;
    for (auto _ : state) {
        if (!reclog_save(log, bench_key(i % KEYS), bytes.data(), PAYLOAD, (uint64_t)i, PAYLOAD))
            state.SkipWithError("save failed");
        i++;
    }
    reclog_destroy(log);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)PAYLOAD);
}
BENCHMARK(BM_RecLogSave16K)->Arg(0)->Arg(1000)->Iterations(40000)->UseRealTime()->Setup(dir_setup)->Teardown(dir_teardown);

// Two threads saving at once (payload writes run outside the mutex).
static RecLog *g_shared_log = nullptr;
static void BM_RecLogSave16KTwoThreads(benchmark::State &state) {
    if (state.thread_index() == 0) {
        RecLogConfig c = bench_config();
        g_shared_log = reclog_create(bench_path().c_str(), &c);
    }
    std::vector<char> bytes = bench_payload();
    int i = state.thread_index() * KEYS;
    for (auto _ : state) {
        reclog_save(g_shared_log, bench_key(i % (2 * KEYS)), bytes.data(), PAYLOAD, (uint64_t)i, PAYLOAD);
        i++;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)PAYLOAD);
}
static void shared_teardown(const benchmark::State &state) {
    reclog_destroy(g_shared_log);
    g_shared_log = nullptr;
    dir_teardown(state);
}
BENCHMARK(BM_RecLogSave16KTwoThreads)->Threads(2)->Iterations(20000)->UseRealTime()->Setup(dir_setup)->Teardown(shared_teardown);

// Loads of random 16 KB records from a 64 MB log in the page cache.
static void BM_RecLogLoad16K(benchmark::State &state) {
    RecLogConfig c = bench_config();
    RecLog *log = reclog_create(bench_path().c_str(), &c);
    uint64_t rng = 7;
    for (auto _ : state) {
        uint32_t length = 0;
        RecLogRead status;
        void *bytes = reclog_load_alloc(log, bench_key((int)(rand_next_u64(&rng) % KEYS)), &length, nullptr, &status);
        if (status != RECLOG_READ_OK) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(bytes);
        mem_free(bytes);
    }
    reclog_destroy(log);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)PAYLOAD);
}
BENCHMARK(BM_RecLogLoad16K)->UseRealTime()->Setup(load_setup)->Teardown(dir_teardown);

// Opening a 1 GiB log of 65536 records (page cache warm): header check, scan
// and index build.
static void BM_RecLogOpen1G(benchmark::State &state) {
    RecLogConfig c = bench_config();
    uint64_t size = 0;
    for (auto _ : state) {
        RecLog *log = reclog_create(bench_path().c_str(), &c);
        if (!log || reclog_stats_get(log).live_count != 65536) state.SkipWithError("open failed");
        size = reclog_stats_get(log).end_offset;
        reclog_destroy(log);
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)size);
}
BENCHMARK(BM_RecLogOpen1G)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Setup(open_setup)->Teardown(dir_teardown);

// Compaction of a 64 MB log holding half dead records (reads, rewrites and
// syncs the 32 MB that stays live).
static void BM_RecLogCompact(benchmark::State &state) {
    RecLogConfig c = bench_config();
    RecLog *log = reclog_create(bench_path().c_str(), &c);
    std::vector<char> bytes = bench_payload();
    uint64_t live = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < KEYS; i++) reclog_save(log, bench_key(i % (KEYS / 2)), bytes.data(), PAYLOAD, 0, 0);
        reclog_flush(log);
        state.ResumeTiming();
        if (!reclog_compact(log)) state.SkipWithError("compaction failed");
        live = reclog_stats_get(log).live_bytes;
    }
    reclog_destroy(log);
    state.SetBytesProcessed(state.iterations() * (int64_t)live);
}
BENCHMARK(BM_RecLogCompact)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Setup(dir_setup)->Teardown(dir_teardown);
