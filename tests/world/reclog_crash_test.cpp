// Crash tests: a child process works on a record log and is killed with
// SIGKILL at a random moment; the parent then reopens the log and checks
// that nothing acknowledged is missing.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <new>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/time.h"
#include "reclog_support.h"

using namespace reclog_test;

namespace {

constexpr int KEYS = 48;
constexpr int WRITERS = 3;

// Progress the child shares with the parent (anonymous shared mapping).
struct Shared {
    std::atomic<uint32_t> next_version[KEYS]; // versions handed out (a save may be running)
    std::atomic<uint32_t> acked[KEYS];        // newest version whose save returned true
    std::atomic<uint32_t> durable[KEYS];      // newest version acknowledged before a completed flush
};

template <typename T> T *shared_alloc() {
    void *p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) T();
}

RecLogKey crash_key(int k) { return {k - KEYS / 2, k * 3, -k}; }

uint32_t crash_length(int k, uint32_t version) { return 16 + (uint32_t)((k * 7919u + version * 104729u) % 6000u); }

std::string crash_payload(int k, uint32_t version) {
    return payload((uint64_t)k << 32 | version, crash_length(k, version));
}

// Child: writer threads save ever newer versions of their keys while the main
// thread flushes (publishing what the flush covered) and now and then
// compacts. Runs until killed; exit codes report unexpected failures.
[[noreturn]] void saves_child(const std::string &path, Shared *shared, uint64_t seed) {
    RecLogConfig c = config();
    RecLog *log = reclog_create(path.c_str(), &c);
    if (!log) _exit(3);
    std::atomic<bool> failed{false};
    for (int t = 0; t < WRITERS; t++)
        std::thread([=, &failed] {
            uint64_t state = seed + (uint64_t)t;
            for (;;) {
                int k = t + WRITERS * (int)(rand_next_u64(&state) % (KEYS / WRITERS));
                uint32_t v = shared->next_version[k].fetch_add(1) + 1;
                std::string bytes = crash_payload(k, v);
                if (!save(log, crash_key(k), bytes, v)) failed = true;
                else shared->acked[k].store(v);
            }
        }).detach();
    uint32_t snapshot[KEYS];
    for (int round = 1; !failed; round++) {
        for (int k = 0; k < KEYS; k++) snapshot[k] = shared->acked[k].load();
        if (!reclog_flush(log)) _exit(4);
        for (int k = 0; k < KEYS; k++)
            if (snapshot[k] > shared->durable[k].load()) shared->durable[k].store(snapshot[k]);
        if (round % 16 == 0 && !reclog_compact(log)) _exit(5);
        usleep(300);
    }
    _exit(6);
}

// Every durable version (or a newer one that was at least started) is there,
// intact.
void saves_verify(const std::string &path, Shared *shared) {
    RecLogConfig c = config();
    RecLog *log = reclog_create(path.c_str(), &c);
    ASSERT_NE(log, nullptr);
    ASSERT_FALSE(reclog_stats_get(log).read_only);
    for (int k = 0; k < KEYS; k++) {
        uint32_t durable = shared->durable[k].load();
        RecLogRead status;
        uint32_t version = 0;
        std::string got = load(log, crash_key(k), &status, &version);
        if (durable == 0 && status == RECLOG_READ_ABSENT) continue;
        ASSERT_EQ(status, RECLOG_READ_OK) << "key " << k << " durable version " << durable;
        ASSERT_GE(version, durable) << "key " << k;
        ASSERT_LE(version, shared->next_version[k].load()) << "key " << k;
        ASSERT_TRUE(got == crash_payload(k, version)) << "key " << k << " version " << version << ": " << got.size() << " bytes";
        uint64_t check = 0;
        ASSERT_TRUE(reclog_entry_get(log, crash_key(k), &check, nullptr));
        ASSERT_EQ(check, reclog_hash(got.data(), got.size()));
    }
    reclog_destroy(log);
}

pid_t spawn(const std::function<void()> &child) {
    pid_t pid = fork();
    if (pid == 0) {
        child();
        _exit(0);
    }
    return pid;
}

// Kills `pid` after `delay_us` and checks it did not stop by itself.
void kill_after(pid_t pid, uint64_t delay_us) {
    usleep((useconds_t)delay_us);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with code " << WEXITSTATUS(status);
}

} // namespace

TEST(RecLogCrash, KilledSavesLoseNothingFlushed) {
    TempDir dir;
    std::string path = dir.file("chunks.qxr");
    Shared *shared = shared_alloc<Shared>();
    ASSERT_NE(shared, nullptr);
    uint64_t rng = 0x5EED;
    const int iterations = 240;
    uint32_t flushed_saves = 0;
    for (int i = 0; i < iterations; i++) {
        SCOPED_TRACE("iteration " + std::to_string(i));
        uint64_t seed = rand_next_u64(&rng);
        pid_t pid = spawn([&] { saves_child(path, shared, seed); });
        ASSERT_GT(pid, 0);
        kill_after(pid, 500 + rand_next_u64(&rng) % 12000);
        if (HasFatalFailure()) break;
        saves_verify(path, shared);
        if (HasFatalFailure()) break;
    }
    for (int k = 0; k < KEYS; k++) flushed_saves += shared->durable[k].load();
    // The children did real work (a loaded machine, e.g. a sanitizer build
    // running beside other tests, gets fewer flushes in before each kill).
    EXPECT_GT(flushed_saves, (uint32_t)iterations / 4);
    munmap(shared, sizeof(Shared));
}

// A kill at any moment of a compaction leaves a log that holds every record.
TEST(RecLogCrash, KilledCompactionLosesNothing) {
    TempDir dir;
    std::string path = dir.file("chunks.qxr");
    RecLogConfig c = config();
    const int count = 300;
    RecLog *log = reclog_create(path.c_str(), &c);
    for (int round = 0; round < 2; round++)
        for (int k = 0; k < count; k++) ASSERT_TRUE(save(log, {k, round, 0}, payload(k * 2 + round, 500 + k * 7)));
    for (int k = 0; k < count; k += 2) ASSERT_TRUE(save(log, {k, 0, 0}, payload(k * 2 + 5, 300 + k)));
    reclog_destroy(log);
    auto expected = [](int k, int round) { return round == 0 && k % 2 == 0 ? payload(k * 2 + 5, 300 + k) : payload(k * 2 + round, 500 + k * 7); };

    uint64_t rng = 0xC0FFEE;
    for (int i = 0; i < 60; i++) {
        SCOPED_TRACE("iteration " + std::to_string(i));
        pid_t pid = spawn([&] {
            RecLog *child = reclog_create(path.c_str(), &c);
            if (!child) _exit(3);
            for (;;)
                if (!reclog_compact(child)) _exit(5);
        });
        ASSERT_GT(pid, 0);
        kill_after(pid, rand_next_u64(&rng) % 15000);
        if (HasFatalFailure()) break;
        log = reclog_create(path.c_str(), &c);
        ASSERT_NE(log, nullptr);
        EXPECT_FALSE(file_exists((path + ".tmp").c_str()));
        ASSERT_EQ(reclog_stats_get(log).live_count, (uint32_t)(2 * count));
        for (int round = 0; round < 2; round++)
            for (int k = 0; k < count; k++) ASSERT_EQ(load(log, {k, round, 0}), expected(k, round)) << k;
        reclog_destroy(log);
    }
    EXPECT_EQ(files_with_prefix(dir.path, "chunks.qxr.corrupt-"), 0u);
}
