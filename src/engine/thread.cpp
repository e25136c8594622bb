/*
 * Wraps pthreads in handle-based threads, null-checked mutex and condition calls, a spin-waiting
 * once flag and a worker pool. The pool keeps a singly linked job queue under one mutex: submits
 * link a job and signal work, workers pop it and run it unlocked, then broadcast idle when nothing
 * is queued or running. Destroy sets stopping and wakes all workers, which leave only once the
 * queue is empty; then they are joined and the pool is freed.
 */
#include "engine/thread.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "engine/logger.h"

// -- Threads --------------------------------------------------------------------

struct ThreadHandle {
    pthread_t thread;
};

ThreadHandle *thread_create(ThreadFunction function, void *argument) {
    ThreadHandle *h = new (std::nothrow) ThreadHandle;
    // The handle is allocated before the function is checked, so a null function also frees it and
    // logs the same error.
    if (!h || !function || pthread_create(&h->thread, nullptr, function, argument) != 0) {
        delete h;
        logger_log(LOG_ERROR, "Thread", "Failed to create thread");
        return nullptr;
    }
    return h;
}

bool thread_join(ThreadHandle *handle, void **result_out) {
    if (!handle) return false;
    void *result = nullptr;
    bool ok = pthread_join(handle->thread, &result) == 0;
    if (ok && result_out) *result_out = result;
    // The handle is freed whether or not the join succeeded, so it must not be used afterwards.
    delete handle;
    return ok;
}

void thread_detach(ThreadHandle *handle) {
    if (!handle) return;
    pthread_detach(handle->thread);
    delete handle;
}

// On EINTR nanosleep stores the unslept time in rem, and the loop sleeps again for just that
// remainder.
static void sleep_timespec(struct timespec req) {
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void thread_sleep_ms(uint32_t ms) {
    // 1500 ms becomes {1 s, 500000000 ns}, keeping tv_nsec below one second as nanosleep requires.
    sleep_timespec({(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L});
}

void thread_sleep_us(uint64_t us) {
    sleep_timespec({(time_t)(us / 1000000ull), (long)(us % 1000000ull) * 1000L});
}

uint64_t thread_current_id() { return (uint64_t)syscall(SYS_gettid); }

uint32_t thread_hardware_concurrency() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (uint32_t)n : 1u;
}

void thread_once(ThreadOnce *flag, void (*function)(ThreadOnce *flag)) {
    if (!flag || !function) return;
    if (flag->load(std::memory_order_acquire) == 2) return;
    int32_t expected = 0;
    // Only the caller that moves the flag from 0 to 1 runs the function; every other caller yields
    // in a loop until that caller stores 2.
    if (flag->compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        function(flag);
        flag->store(2, std::memory_order_release);
        return;
    }
    while (flag->load(std::memory_order_acquire) != 2) sched_yield();
}

// -- Mutexes and conditions ------------------------------------------------------

bool thread_mutex_init(ThreadMutex *m) { return m && pthread_mutex_init(m, nullptr) == 0; }
void thread_mutex_destroy(ThreadMutex *m) { if (m) pthread_mutex_destroy(m); }
void thread_mutex_lock(ThreadMutex *m) { if (m) pthread_mutex_lock(m); }
bool thread_mutex_try_lock(ThreadMutex *m) { return m && pthread_mutex_trylock(m) == 0; }
void thread_mutex_unlock(ThreadMutex *m) { if (m) pthread_mutex_unlock(m); }
bool thread_cond_init(ThreadCond *c) { return c && pthread_cond_init(c, nullptr) == 0; }
void thread_cond_destroy(ThreadCond *c) { if (c) pthread_cond_destroy(c); }
void thread_cond_wait(ThreadCond *c, ThreadMutex *m) { if (c && m) pthread_cond_wait(c, m); }
void thread_cond_signal(ThreadCond *c) { if (c) pthread_cond_signal(c); }
void thread_cond_broadcast(ThreadCond *c) { if (c) pthread_cond_broadcast(c); }

// -- Thread pools ------------------------------------------------------------------

namespace {
struct PoolJob {
    ThreadJob function;
    void *argument;
    PoolJob *next;
};
} // namespace

struct ThreadPool {
    ThreadHandle **workers = nullptr;
    uint32_t worker_count = 0;
    ThreadMutex mutex;
    ThreadCond work;   // a job was queued, or the pool is stopping
    ThreadCond idle;   // nothing queued and nothing running
    PoolJob *head = nullptr;
    PoolJob *tail = nullptr;
    // pending counts queued jobs not yet taken, and active counts jobs being run. A worker moves a
    // job from one to the other in the same locked step, so thread_pool_wait never sees both at
    // zero during the handoff.
    uint32_t pending = 0;
    uint32_t active = 0;
    bool stopping = false;
    bool background = false;
};

static void *pool_worker(void *argument) {
    ThreadPool *pool = (ThreadPool *)argument;
    for (;;) {
        pthread_mutex_lock(&pool->mutex);
        // The stopping check sits inside the empty-queue loop, so a stopping pool still runs every
        // queued job before its workers return.
        while (!pool->head) {
            if (pool->stopping) {
                pthread_mutex_unlock(&pool->mutex);
                return nullptr;
            }
            pthread_cond_wait(&pool->work, &pool->mutex);
        }
        PoolJob *job = pool->head;
        pool->head = job->next;
        if (!pool->head) pool->tail = nullptr;
        pool->pending--;
        pool->active++;
        // The lock is released while the job runs so other workers and submitters are not blocked;
        // the worker owns and frees the job record.
        pthread_mutex_unlock(&pool->mutex);

        job->function(job->argument);
        delete job;

        pthread_mutex_lock(&pool->mutex);
        pool->active--;
        // Broadcast, not signal, because several threads may be waiting in thread_pool_wait.
        if (pool->active == 0 && !pool->head) pthread_cond_broadcast(&pool->idle);
        pthread_mutex_unlock(&pool->mutex);
    }
}

static void pool_free(ThreadPool *pool) {
    // Jobs still queued here are freed without being run; on the destroy path the workers have
    // already drained the queue.
    while (pool->head) {
        PoolJob *next = pool->head->next;
        delete pool->head;
        pool->head = next;
    }
    delete[] pool->workers;
    pthread_cond_destroy(&pool->idle);
    pthread_cond_destroy(&pool->work);
    pthread_mutex_destroy(&pool->mutex);
    delete pool;
}

static ThreadPool *pool_create(uint32_t count, bool background) {
    if (count == 0) count = thread_hardware_concurrency();
    ThreadPool *pool = new (std::nothrow) ThreadPool;
    if (!pool) return nullptr;
    pool->background = background;
    pool->workers = new (std::nothrow) ThreadHandle *[count];
    if (!pool->workers) {
        delete pool;
        return nullptr;
    }
    pthread_mutex_init(&pool->mutex, nullptr);
    pthread_cond_init(&pool->work, nullptr);
    pthread_cond_init(&pool->idle, nullptr);
    for (uint32_t i = 0; i < count; i++) {
        ThreadHandle *h = thread_create(pool_worker, pool);
        // Workers start in order, and the first failure ends the loop; worker_count holds how many
        // were started.
        if (!h) break;
        pool->workers[pool->worker_count++] = h;
    }
    if (pool->worker_count < count)
        logger_log(LOG_WARN, "Thread", "Requested %u pool threads, started %u", count, pool->worker_count);
    if (pool->worker_count == 0) {
        logger_log(LOG_ERROR, "Thread", "Failed to start any pool worker threads");
        pool_free(pool);
        return nullptr;
    }
    logger_log(LOG_DEBUG, "Thread", "Thread pool created with %u worker(s)", pool->worker_count);
    return pool;
}

ThreadPool *thread_pool_create(uint32_t count) { return pool_create(count, false); }
ThreadPool *thread_pool_create_background(uint32_t count) { return pool_create(count, true); }

static bool pool_submit(ThreadPool *pool, ThreadJob function, void *argument, bool front) {
    if (!pool || !function) return false;
    PoolJob *job = new (std::nothrow) PoolJob{function, argument, nullptr};
    if (!job) return false;
    pthread_mutex_lock(&pool->mutex);
    if (pool->stopping) {
        pthread_mutex_unlock(&pool->mutex);
        delete job;
        return false;
    }
    if (front) {
        job->next = pool->head;
        pool->head = job;
        // A push onto an empty queue must also set tail, so a later back submit links after this
        // job.
        if (!pool->tail) pool->tail = job;
    } else {
        if (pool->tail) pool->tail->next = job;
        else pool->head = job;
        pool->tail = job;
    }
    pool->pending++;
    pthread_cond_signal(&pool->work);
    pthread_mutex_unlock(&pool->mutex);
    return true;
}

bool thread_pool_submit(ThreadPool *pool, ThreadJob function, void *argument) {
    return pool_submit(pool, function, argument, false);
}

bool thread_pool_submit_front(ThreadPool *pool, ThreadJob function, void *argument) {
    return pool_submit(pool, function, argument, true);
}

// Waits on idle until pending and active are both zero, rechecking after each wake.
void thread_pool_wait(ThreadPool *pool) {
    if (!pool) return;
    pthread_mutex_lock(&pool->mutex);
    while (pool->pending || pool->active) pthread_cond_wait(&pool->idle, &pool->mutex);
    pthread_mutex_unlock(&pool->mutex);
}

uint32_t thread_pool_pending_get(ThreadPool *pool) {
    if (!pool) return 0;
    pthread_mutex_lock(&pool->mutex);
    uint32_t n = pool->pending;
    pthread_mutex_unlock(&pool->mutex);
    return n;
}

uint32_t thread_pool_thread_count(ThreadPool *pool) { return pool ? pool->worker_count : 0; }

void thread_pool_destroy(ThreadPool *pool) {
    if (!pool) return;
    pthread_mutex_lock(&pool->mutex);
    // stopping is set under the lock and every worker is woken, so sleeping workers see it and new
    // submits are refused.
    pool->stopping = true;
    pthread_cond_broadcast(&pool->work);
    pthread_mutex_unlock(&pool->mutex);
    for (uint32_t i = 0; i < pool->worker_count; i++) thread_join(pool->workers[i], nullptr);
    pool_free(pool);
}
