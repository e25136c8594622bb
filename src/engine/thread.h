// thread: threads, mutexes, condition variables, one-time initialisation,
// sleeping, and the general-purpose worker pool. All functions are
// thread-safe. Modules are free to use std::mutex directly; these wrappers
// exist for records that embed a POSIX mutex and for the C-style services.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

struct ThreadHandle;
struct ThreadPool;

using ThreadFunction = void *(*)(void *argument);
using ThreadJob = void (*)(void *argument);
using ThreadMutex = pthread_mutex_t;
using ThreadCond = pthread_cond_t;
// 0 = not run, 1 = running, 2 = done.
using ThreadOnce = std::atomic<int32_t>;

// -- Threads ------------------------------------------------------------------

// Starts `function(argument)` on a new thread; null (and error "Failed to
// create thread") on failure.
ThreadHandle *thread_create(ThreadFunction function, void *argument);
// Waits for the thread, stores its result when `result_out` is given, frees
// the handle. False for a null handle or a failed join.
bool thread_join(ThreadHandle *handle, void **result_out);
// Frees the handle and lets the thread run on.
void thread_detach(ThreadHandle *handle);
// Sleep at least that long (interrupted sleeps continue).
void thread_sleep_ms(uint32_t ms);
void thread_sleep_us(uint64_t us);
uint64_t thread_current_id();
// Number of logical processors (at least 1).
uint32_t thread_hardware_concurrency();
// Runs `function(flag)` exactly once per flag; other callers wait until done.
void thread_once(ThreadOnce *flag, void (*function)(ThreadOnce *flag));

// -- Mutexes and conditions (a null object: init/try_lock false, others no-op)
bool thread_mutex_init(ThreadMutex *mutex);
void thread_mutex_destroy(ThreadMutex *mutex);
void thread_mutex_lock(ThreadMutex *mutex);
bool thread_mutex_try_lock(ThreadMutex *mutex);
void thread_mutex_unlock(ThreadMutex *mutex);
bool thread_cond_init(ThreadCond *cond);
void thread_cond_destroy(ThreadCond *cond);
void thread_cond_wait(ThreadCond *cond, ThreadMutex *mutex);
void thread_cond_signal(ThreadCond *cond);
void thread_cond_broadcast(ThreadCond *cond);

// -- Thread pools ---------------------------------------------------------------

// A pool of `count` workers (0 = one per logical processor); null on failure.
// Starting fewer workers than asked logs a warning; starting none, an error.
ThreadPool *thread_pool_create(uint32_t count);
// As thread_pool_create; the background flag is recorded, nothing more.
ThreadPool *thread_pool_create_background(uint32_t count);
// Queue at the back / at the front (the newest front job runs first). False
// for a null pool or function, a failed allocation or a stopping pool.
bool thread_pool_submit(ThreadPool *pool, ThreadJob function, void *argument);
bool thread_pool_submit_front(ThreadPool *pool, ThreadJob function, void *argument);
// Blocks until no job is queued or running. Never call it from a job of the
// same pool (it would wait for itself).
void thread_pool_wait(ThreadPool *pool);
// Jobs queued and not yet taken.
uint32_t thread_pool_pending_get(ThreadPool *pool);
// Workers actually started (0 for null).
uint32_t thread_pool_thread_count(ThreadPool *pool);
// Stops accepting jobs, lets the workers drain the queue, joins them, frees.
void thread_pool_destroy(ThreadPool *pool);
