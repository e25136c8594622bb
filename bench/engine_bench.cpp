// Logger throughput and thread-pool round trip.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "engine/file.h"
#include "engine/logger.h"
#include "engine/thread.h"

namespace {
std::string g_log_dir;

void logger_setup(const benchmark::State &) {
    char tmpl[] = "/tmp/qx-bench-XXXXXX";
    g_log_dir = mkdtemp(tmpl);
    logger_init(g_log_dir.c_str(), LOG_INFO, false, "bench");
}

void logger_teardown(const benchmark::State &) {
    logger_shutdown();
    file_dir_remove(g_log_dir.c_str());
}
} // namespace

// Written lines per second, two threads logging into one file.
static void BM_LoggerLog(benchmark::State &state) {
    int64_t i = 0;
    for (auto _ : state) logger_log(LOG_INFO, "Bench", "line %lld from thread %d", (long long)i++, state.thread_index());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoggerLog)->Threads(2)->UseRealTime()->Setup(logger_setup)->Teardown(logger_teardown);

// A line below the current level: one atomic load, no formatting.
static void BM_LoggerLogFiltered(benchmark::State &state) {
    for (auto _ : state) logger_log(LOG_DEBUG, "Bench", "filtered %d", 1);
}
BENCHMARK(BM_LoggerLogFiltered);

// Submit one job and wait until it has run: the pool's round-trip latency.
static void BM_ThreadPoolSubmitRoundTrip(benchmark::State &state) {
    ThreadPool *pool = thread_pool_create(2);
    std::atomic<int> done{0};
    for (auto _ : state) {
        thread_pool_submit(pool, [](void *a) { ((std::atomic<int> *)a)->fetch_add(1, std::memory_order_release); },
                           &done);
        thread_pool_wait(pool);
    }
    thread_pool_destroy(pool);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreadPoolSubmitRoundTrip)->UseRealTime();
