/*
 * Tests the thread pool, one-time initialisation, join and the null rules of the mutex helpers. A
 * Gate task holds the pool's only worker so that later tasks wait in the queue. That lets the test
 * check the pending count and the order set by front and back submission. Recorder and Step let
 * several tasks add their ids to one vector under a mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "engine/thread.h"

namespace {
// Tasks running on pool threads share the order vector, so the mutex guards each append.
struct Recorder {
    std::mutex m;
    std::vector<int> order;
};
struct Step {
    Recorder *rec;
    int id;
};
void record(void *arg) {
    Step *s = (Step *)arg;
    std::lock_guard<std::mutex> g(s->rec->m);
    s->rec->order.push_back(s->id);
}
// Holds the only worker until released, so the queue can be inspected.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
};
// Sets entered so the test knows the worker is busy. Then it polls every 1 ms until open is set.
void block_until_open(void *arg) {
    Gate *g = (Gate *)arg;
    g->entered = true;
    while (!g->open) thread_sleep_ms(1);
}
} // namespace

TEST(ThreadPool, FrontAndBackSubmissionOrder) {
    ThreadPool *pool = thread_pool_create(1);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(thread_pool_thread_count(pool), 1u);
    Gate gate;
    ASSERT_TRUE(thread_pool_submit(pool, block_until_open, &gate));
    while (!gate.entered) thread_sleep_ms(1);

    Recorder rec;
    Step s1{&rec, 1}, s2{&rec, 2}, s3{&rec, 3}, s4{&rec, 4};
    thread_pool_submit(pool, record, &s1);
    thread_pool_submit(pool, record, &s2);
    thread_pool_submit_front(pool, record, &s3);
    // Each front submission goes ahead of the whole queue, so s4 comes before s3 and both come
    // before s1 and s2.
    thread_pool_submit_front(pool, record, &s4);
    EXPECT_EQ(thread_pool_pending_get(pool), 4u);
    gate.open = true;
    thread_pool_wait(pool);
    EXPECT_EQ(thread_pool_pending_get(pool), 0u);
    // After the gate opens, the queue runs in the order built above.
    EXPECT_EQ(rec.order, (std::vector<int>{4, 3, 1, 2}));
    thread_pool_destroy(pool);
}

TEST(ThreadPool, DestroyDrainsQueueAndRefusesNull) {
    ThreadPool *pool = thread_pool_create(2);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> count{0};
    for (int i = 0; i < 100; i++)
        thread_pool_submit(pool, [](void *a) { ((std::atomic<int> *)a)->fetch_add(1); }, &count);
    // Destroy runs all 100 queued tasks before it returns.
    thread_pool_destroy(pool);
    EXPECT_EQ(count.load(), 100);
    EXPECT_FALSE(thread_pool_submit(nullptr, record, nullptr));
    EXPECT_EQ(thread_pool_thread_count(nullptr), 0u);
}

TEST(ThreadPool, DefaultSizeAndIdleWait) {
    ThreadPool *pool = thread_pool_create(0);
    ASSERT_NE(pool, nullptr);
    // A requested size of 0 gives one thread per hardware thread.
    EXPECT_EQ(thread_pool_thread_count(pool), thread_hardware_concurrency());
    EXPECT_FALSE(thread_pool_submit(pool, nullptr, nullptr));
    thread_pool_wait(pool); // idle: returns at once
    thread_pool_destroy(pool);
}

TEST(Thread, OnceRunsExactlyOnce) {
    static ThreadOnce flag{0};
    static std::atomic<int> runs{0};
    std::vector<ThreadHandle *> threads;
    for (int i = 0; i < 8; i++)
        threads.push_back(thread_create(
            [](void *) -> void * {
                // All 8 threads race into thread_once. One thread runs the callback, and the
                // others wait until it has finished, so each thread sees runs == 1.
                thread_once(&flag, [](ThreadOnce *) {
                    thread_sleep_ms(5);
                    runs++;
                });
                EXPECT_EQ(runs.load(), 1);
                return nullptr;
            },
            nullptr));
    for (ThreadHandle *t : threads) EXPECT_TRUE(thread_join(t, nullptr));
    EXPECT_EQ(runs.load(), 1);
    // The flag ends at 2, its value once the callback has completed.
    EXPECT_EQ(flag.load(), 2);
}

TEST(Thread, JoinReturnsResultAndMutexNullRules) {
    // The thread returns its argument, which join passes back through result.
    ThreadHandle *t = thread_create([](void *a) -> void * { return a; }, (void *)0x1234);
    void *result = nullptr;
    ASSERT_TRUE(thread_join(t, &result));
    EXPECT_EQ(result, (void *)0x1234);
    EXPECT_FALSE(thread_join(nullptr, nullptr));
    EXPECT_FALSE(thread_mutex_init(nullptr));
    EXPECT_FALSE(thread_mutex_try_lock(nullptr));
    thread_mutex_destroy(nullptr);
    ThreadMutex m;
    ASSERT_TRUE(thread_mutex_init(&m));
    EXPECT_TRUE(thread_mutex_try_lock(&m));
    // The mutex is already held, so a second try_lock fails.
    EXPECT_FALSE(thread_mutex_try_lock(&m));
    thread_mutex_unlock(&m);
    thread_mutex_destroy(&m);
}
