/*
 * Keeps a fixed table of named hook points, each holding its attachments sorted by ascending
 * priority, all guarded by the one mutex in g_hooks. hooks_init must run before points can be
 * registered or attached to, and hooks_shutdown empties the table. A fire copies a point's list
 * under the lock, calls each function with the lock released, and counts itself in fires_running
 * while it runs. hooks_detach removes an entry and then waits on fire_done until that count
 * reaches zero, so the detached function is no longer running when it returns.
 */
#include "engine/hooks.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/logger.h"

namespace {
// One attachment; handle is the unique id that hooks_attach returns and hooks_detach searches for.
struct Attachment {
    uint64_t handle;
    HookFunction function;
    void *user;
    void *owner;
    int32_t priority;
};

struct HookPoint {
    char name[48];
    Attachment attachments[HOOKS_MAX_ATTACHMENTS];
    // The first count entries of attachments are in use, kept sorted by priority.
    int count;
};

struct HooksState {
    std::mutex mutex;
    std::condition_variable fire_done;
    bool ready = false;
    HookPoint points[HOOKS_MAX_POINTS];
    int point_count = 0;
    uint64_t next_handle = 1;
    int fires_running = 0; // fires in progress on any thread
};
} // namespace

static HooksState g_hooks;
// How deep the current thread is inside hooks_fire_tick.
static thread_local int t_fire_depth = 0;

bool hooks_init() {
    std::lock_guard<std::mutex> lock(g_hooks.mutex);
    g_hooks.ready = true;
    // Resets the table without clearing the old names; hooks_point_register zeroes each slot as it
    // reuses it.
    g_hooks.point_count = 0;
    g_hooks.next_handle = 1;
    logger_log(LOG_DEBUG, "Hooks", "Hooks initialized");
    return true;
}

void hooks_shutdown() {
    std::lock_guard<std::mutex> lock(g_hooks.mutex);
    g_hooks.ready = false;
    g_hooks.point_count = 0;
    logger_log(LOG_DEBUG, "Hooks", "Hooks shut down");
}

static int find_locked(const char *name) {
    for (int i = 0; i < g_hooks.point_count; i++)
        if (std::strcmp(g_hooks.points[i].name, name) == 0) return i;
    return -1;
}

int32_t hooks_point_register(const char *name) {
    // Names must fit the 48-byte field with its terminator, so 47 characters at most.
    if (!name || !*name || std::strlen(name) > 47) return -1;
    std::lock_guard<std::mutex> lock(g_hooks.mutex);
    if (!g_hooks.ready) return -1;
    // A name already registered returns its existing id, so registering the same name twice is
    // harmless.
    int id = find_locked(name);
    if (id < 0) {
        if (g_hooks.point_count >= HOOKS_MAX_POINTS) {
            logger_log(LOG_ERROR, "Hooks", "Cannot register hook point '%s': the table is full", name);
            return -1;
        }
        id = g_hooks.point_count++;
        HookPoint &p = g_hooks.points[id];
        std::memset(&p, 0, sizeof p);
        std::strcpy(p.name, name);
    }
    logger_log(LOG_DEBUG, "Hooks", "Hook point '%s' (%u)", name, (unsigned)id);
    return id;
}

int32_t hooks_point_find(const char *name) {
    if (!name) return -1;
    std::lock_guard<std::mutex> lock(g_hooks.mutex);
    return g_hooks.ready ? find_locked(name) : -1;
}

uint64_t hooks_attach(int32_t point, HookFunction function, void *user, void *owner, int32_t priority) {
    if (!function) return 0;
    std::lock_guard<std::mutex> lock(g_hooks.mutex);
    if (!g_hooks.ready) return 0;
    if (point < 0 || point >= g_hooks.point_count) {
        logger_log(LOG_WARN, "Hooks", "Cannot attach to unknown hook point %u", (unsigned)point);
        return 0;
    }
    HookPoint &p = g_hooks.points[point];
    if (p.count >= HOOKS_MAX_ATTACHMENTS) {
        logger_log(LOG_WARN, "Hooks", "Hook point '%s' is full", p.name);
        return 0;
    }
    int at = 0;
    while (at < p.count && p.attachments[at].priority <= priority) at++;
    // Shifts the tail up one slot to open position at; the count check above guarantees there is
    // room.
    std::memmove(&p.attachments[at + 1], &p.attachments[at], sizeof(Attachment) * (size_t)(p.count - at));
    uint64_t handle = g_hooks.next_handle++;
    p.attachments[at] = {handle, function, user, owner, priority};
    p.count++;
    return handle;
}

bool hooks_detach(uint64_t handle) {
    std::unique_lock<std::mutex> lock(g_hooks.mutex);
    for (int i = 0; i < g_hooks.point_count; i++) {
        HookPoint &p = g_hooks.points[i];
        for (int k = 0; k < p.count; k++) {
            if (p.attachments[k].handle != handle) continue;
            // Closes the gap, keeping the remaining entries in order.
            std::memmove(&p.attachments[k], &p.attachments[k + 1], sizeof(Attachment) * (size_t)(p.count - k - 1));
            p.count--;
            // A fire that copied the list may still be calling the function:
            // wait for it, unless this thread is that fire.
            if (t_fire_depth == 0)
                g_hooks.fire_done.wait(lock, [] { return g_hooks.fires_running == 0; });
            return true;
        }
    }
    // An unknown handle returns false, as does any handle after hooks_shutdown has reset
    // point_count.
    return false;
}

int hooks_fire_tick(int32_t point, float dt) {
    Attachment copy[HOOKS_MAX_ATTACHMENTS];
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(g_hooks.mutex);
        if (!g_hooks.ready || point < 0 || point >= g_hooks.point_count) return 0;
        HookPoint &p = g_hooks.points[point];
        count = p.count;
        // Firing from a copy lets callbacks attach or detach mid-fire without changing what this
        // fire runs.
        std::memcpy(copy, p.attachments, sizeof(Attachment) * (size_t)count);
        // Counted only when something will run, so an empty fire never needs the matching
        // decrement.
        if (count) g_hooks.fires_running++;
    }
    if (count == 0) return 0;
    int result = 0;
    // Marks this thread as inside a fire, so a hooks_detach from a callback skips the wait, which
    // would otherwise deadlock on its own counted fire.
    t_fire_depth++;
    // Each call overwrites result, so only the last attachment's return value reaches the caller.
    for (int i = 0; i < count; i++) result = copy[i].function(copy[i].owner, dt, copy[i].user);
    t_fire_depth--;
    {
        std::lock_guard<std::mutex> lock(g_hooks.mutex);
        g_hooks.fires_running--;
    }
    // Wakes every waiting detacher even when other fires still run; each one rechecks
    // fires_running before returning.
    g_hooks.fire_done.notify_all();
    return result;
}
