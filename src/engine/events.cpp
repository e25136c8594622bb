/*
 * Implements the event bus as one global EventBus guarded by a single mutex. Dispatch copies the
 * payload into a heap Event and appends it to a singly linked queue. A dedicated thread pops
 * events in order, snapshots the listeners of each event's type, and calls them with the mutex
 * released. Three condition variables link the two sides: work wakes the thread, idle wakes
 * events_flush, and delivered wakes events_unlisten when it waits out a call in progress. Type ids
 * are indexes into the types deque. Unregistering only marks a slot dead, and slots are dropped
 * only at shutdown, so ids are never reused while the bus runs.
 */
#include "engine/events.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/logger.h"

namespace {
struct Listener {
    uint64_t id;
    EventHandler handler;
    void *user;
};

struct EventType {
    std::string name;
    // Set false by events_type_unregister. The slot stays in place so later types keep their
    // indexes.
    bool live = false;
    std::vector<Listener> listeners;
};

struct EventBus {
    std::mutex mutex;
    std::condition_variable work;      // an event was queued, or the bus stops
    std::condition_variable idle;      // the queue ran empty with no handler running
    std::condition_variable delivered; // one event's handlers have all returned
    std::deque<EventType> types; // a deque: names stay put as it grows
    Event *head = nullptr;
    Event *tail = nullptr;
    bool running = false;
    bool busy = false;
    uint64_t delivery_seq = 0; // bumped after each delivered event
    std::vector<uint64_t> delivering; // listener ids of the event being delivered
    uint64_t next_listener = 1;
    std::thread thread;
    std::thread::id thread_id;
    bool initialized = false;
};
} // namespace

static EventBus g_bus;
static const EventsApi g_events_api = {events_type_register, events_type_unregister, events_listen,
                                       events_unlisten, events_dispatch};

// The payload was allocated as char[] in events_dispatch, so it is freed as an array. A
// payload-less event has null data, which delete[] ignores.
static void free_event(Event *e) {
    delete[] (char *)e->data;
    delete e;
}

// Runs under the mutex and leaves the loop only when the queue is empty and running is false.
// Every event queued before shutdown is therefore delivered first.
static void event_thread_main() {
    logger_log(LOG_DEBUG, "Events", "Event thread started");
    std::unique_lock<std::mutex> lock(g_bus.mutex);
    for (;;) {
        if (!g_bus.head) {
            if (!g_bus.running) break;
            g_bus.work.wait(lock);
            continue;
        }
        Event *e = g_bus.head;
        g_bus.head = e->next;
        if (!g_bus.head) g_bus.tail = nullptr;
        // The listeners are copied under the lock, so other threads or handlers can listen and
        // unlisten during delivery without disturbing this loop. An event whose type was
        // unregistered after dispatch gets an empty copy and is just freed.
        std::vector<Listener> copy;
        if (e->type < g_bus.types.size() && g_bus.types[e->type].live) copy = g_bus.types[e->type].listeners;
        // busy and delivering record what is in flight, so events_unlisten can tell whether it
        // must wait.
        g_bus.busy = true;
        g_bus.delivering.clear();
        for (const Listener &l : copy) g_bus.delivering.push_back(l.id);
        // Handlers run with the mutex released. They can therefore dispatch, listen or unlisten
        // without blocking on this non-recursive mutex.
        lock.unlock();
        for (const Listener &l : copy) l.handler(e, l.user);
        free_event(e);
        lock.lock();
        g_bus.busy = false;
        g_bus.delivering.clear();
        // The sequence bump lets an unlisten waiter see that this delivery ended, even if another
        // delivery has started by the time it wakes. idle is signalled only when nothing is left
        // queued.
        g_bus.delivery_seq++;
        g_bus.delivered.notify_all();
        if (!g_bus.head) g_bus.idle.notify_all();
    }
    lock.unlock();
    logger_log(LOG_DEBUG, "Events", "Event thread stopped");
}

const EventsApi *events_init() {
    std::lock_guard<std::mutex> lock(g_bus.mutex);
    if (g_bus.initialized) {
        logger_log(LOG_WARN, "Events", "Event bus already initialized");
        return &g_events_api;
    }
    // Counting starts at 1 because 0 is the failure return of events_listen.
    g_bus.next_listener = 1;
    g_bus.running = true;
    try {
        // std::thread throws when it cannot start a thread; running is then turned back off and
        // init fails.
        g_bus.thread = std::thread(event_thread_main);
    } catch (...) {
        g_bus.running = false;
        logger_log(LOG_ERROR, "Events", "Failed to create event bus thread");
        return nullptr;
    }
    // The thread's id is kept so events_unlisten and events_flush can tell when they are called
    // from inside a handler.
    g_bus.thread_id = g_bus.thread.get_id();
    g_bus.initialized = true;
    logger_log(LOG_DEBUG, "Events", "Event bus initialized");
    return &g_events_api;
}

const EventsApi *events_get() {
    std::lock_guard<std::mutex> lock(g_bus.mutex);
    return g_bus.initialized ? &g_events_api : nullptr;
}

void events_shutdown() {
    {
        std::lock_guard<std::mutex> lock(g_bus.mutex);
        if (!g_bus.initialized) return;
        logger_log(LOG_DEBUG, "Events", "Event bus shutting down");
        // With running false, dispatch refuses new events. The thread drains the queue and exits.
        // The join happens outside the lock because the thread needs the mutex to finish.
        g_bus.running = false;
        g_bus.work.notify_all();
    }
    g_bus.thread.join();
    std::lock_guard<std::mutex> lock(g_bus.mutex);
    g_bus.initialized = false;
    // Dropping the types frees their listener lists, and ids start again from 0 after the next
    // init.
    g_bus.types.clear();
    logger_log(LOG_DEBUG, "Events", "Event bus shut down");
}

uint32_t events_type_register(const char *name) {
    if (!name || !*name || std::strlen(name) > 63) {
        logger_log(LOG_WARN, "Events", "Invalid event type name '%s'", name ? name : "(null)");
        return EVENT_TYPE_INVALID;
    }
    std::lock_guard<std::mutex> lock(g_bus.mutex);
    if (!g_bus.initialized) return EVENT_TYPE_INVALID;
    // Linear search over live types. Registering a name that is already live returns its existing
    // id, so a duplicate gets no second slot.
    for (size_t i = 0; i < g_bus.types.size(); i++)
        if (g_bus.types[i].live && g_bus.types[i].name == name) return (uint32_t)i;
    try {
        EventType t;
        t.name = name;
        t.live = true;
        g_bus.types.push_back(std::move(t));
    } catch (...) {
        logger_log(LOG_ERROR, "Events", "Failed to allocate memory for event type '%s'", name);
        return EVENT_TYPE_INVALID;
    }
    // The new type is the last slot; for example, the third type ever registered gets id 2.
    uint32_t id = (uint32_t)(g_bus.types.size() - 1);
    logger_log(LOG_DEBUG, "Events", "Registered event type '%s' (%u)", name, id);
    return id;
}

bool events_type_unregister(uint32_t id) {
    std::lock_guard<std::mutex> lock(g_bus.mutex);
    if (!g_bus.initialized || id >= g_bus.types.size() || !g_bus.types[id].live) {
        logger_log(LOG_WARN, "Events", "Cannot unregister unknown event type %u", id);
        return false;
    }
    EventType &t = g_bus.types[id];
    logger_log(LOG_DEBUG, "Events", "Unregistered event type '%s' (%u)", t.name.c_str(), id);
    t.live = false;
    // shrink_to_fit releases the listener storage, so a dead slot keeps only its name.
    t.listeners.clear();
    t.listeners.shrink_to_fit();
    return true;
}

uint64_t events_listen(uint32_t id, EventHandler handler, void *user) {
    if (!handler) return 0;
    std::lock_guard<std::mutex> lock(g_bus.mutex);
    if (!g_bus.initialized) return 0;
    if (id >= g_bus.types.size() || !g_bus.types[id].live) {
        logger_log(LOG_WARN, "Events", "Cannot listen to unknown event type %u", id);
        return 0;
    }
    // The counter advances only after push_back succeeds, so a failed listen uses up no id.
    uint64_t lid = g_bus.next_listener;
    try {
        g_bus.types[id].listeners.push_back({lid, handler, user});
    } catch (...) {
        logger_log(LOG_ERROR, "Events", "Failed to allocate memory for listener on event type %u", id);
        return 0;
    }
    g_bus.next_listener++;
    return lid;
}

bool events_unlisten(uint64_t listener_id) {
    std::unique_lock<std::mutex> lock(g_bus.mutex);
    for (EventType &t : g_bus.types) {
        if (!t.live) continue;
        for (size_t i = 0; i < t.listeners.size(); i++) {
            if (t.listeners[i].id != listener_id) continue;
            // erase keeps the remaining listeners in their listening order.
            t.listeners.erase(t.listeners.begin() + (long)i);
            // The event being delivered may still call this listener from its
            // copy: wait for that delivery unless we are inside it.
            if (std::this_thread::get_id() != g_bus.thread_id) {
                // The wait ends when no event is being delivered, or when delivery_seq has moved
                // on, or when the current snapshot never held this listener. Example: with seq 7
                // and this id in delivering, the thread later sets busy false and seq to 8, which
                // releases the wait.
                uint64_t seq = g_bus.delivery_seq;
                auto in_flight = [&] {
                    for (uint64_t id : g_bus.delivering)
                        if (id == listener_id) return true;
                    return false;
                };
                g_bus.delivered.wait(lock, [&] { return !g_bus.busy || g_bus.delivery_seq != seq || !in_flight(); });
            }
            return true;
        }
    }
    logger_log(LOG_WARN, "Events", "Cannot unlisten unknown listener %llu", (unsigned long long)listener_id);
    return false;
}

bool events_dispatch(uint32_t id, const void *data, size_t size) {
    // The event and its payload copy are built before locking, so allocation and memcpy run
    // outside the mutex.
    Event *e = new (std::nothrow) Event{id, nullptr, 0, nullptr};
    if (!e) return false;
    if (data && size) {
        e->data = new (std::nothrow) char[size];
        if (!e->data) {
            delete e;
            return false;
        }
        std::memcpy(e->data, data, size);
        e->size = size;
    }
    {
        std::lock_guard<std::mutex> lock(g_bus.mutex);
        // An event is refused when the bus is down or stopping, or when its type is unknown or
        // dead. The copy is then freed and false returned.
        if (g_bus.initialized && g_bus.running && id < g_bus.types.size() && g_bus.types[id].live) {
            if (g_bus.tail) g_bus.tail->next = e;
            else g_bus.head = e;
            g_bus.tail = e;
            // notify_one is enough because the event thread is the only waiter on work.
            g_bus.work.notify_one();
        } else {
            free_event(e);
            return false;
        }
    }
    logger_log(LOG_DEBUG, "Events", "Dispatched event type %u (size=%zu)", id, size);
    return true;
}

void events_flush() {
    std::unique_lock<std::mutex> lock(g_bus.mutex);
    if (!g_bus.initialized) return;
    if (std::this_thread::get_id() == g_bus.thread_id) {
        logger_log(LOG_WARN, "Events", "events_flush called from an event handler; not waiting");
        return;
    }
    // Waits for both conditions, and the event thread signals idle only once both hold.
    g_bus.idle.wait(lock, [] { return !g_bus.head && !g_bus.busy; });
}

const char *events_type_name(uint32_t id) {
    std::lock_guard<std::mutex> lock(g_bus.mutex);
    if (id >= g_bus.types.size() || !g_bus.types[id].live) return nullptr;
    // The pointer refers to the name stored in the deque slot. The name is not changed after
    // registration, so the pointer stays valid until shutdown clears the types.
    return g_bus.types[id].name.c_str();
}
