// events: the process-wide event bus. Types are registered by name and get
// stable small ids; dispatch copies the payload and queues it; one event
// thread delivers every event, in one global FIFO order, to the listeners of
// its type in listening order. Any thread may register, listen, unlisten and
// dispatch; handlers run only on the event thread.
#pragma once

#include <cstddef>
#include <cstdint>

// What a handler receives; valid only during the call. `data` is null for an
// event without payload.
struct Event {
    uint32_t type;
    void *data;
    size_t size;
    Event *next; // queue link, owned by the bus
};

using EventHandler = void (*)(const Event *event, void *user);

constexpr uint32_t EVENT_TYPE_INVALID = UINT32_MAX;

// Function table handed out through the engine record, in slot order.
struct EventsApi {
    uint32_t (*type_register)(const char *name);
    bool (*type_unregister)(uint32_t id);
    uint64_t (*listen)(uint32_t id, EventHandler handler, void *user);
    bool (*unlisten)(uint64_t listener_id);
    bool (*dispatch)(uint32_t id, const void *data, size_t size);
};

// Starts the event thread; returns the table (a second call warns and returns
// the same table), or null on failure.
const EventsApi *events_init();
const EventsApi *events_get();
// Stops accepting dispatches, delivers what is queued, joins the thread.
void events_shutdown();

// Id of a live type of that name, registering it when new; EVENT_TYPE_INVALID
// for a bad name (1..63 characters) or when the bus is down.
uint32_t events_type_register(const char *name);
bool events_type_unregister(uint32_t id);
// Listener id (> 0), or 0 on failure.
uint64_t events_listen(uint32_t id, EventHandler handler, void *user);
// Removes a listener. Called from outside the event thread, it returns only
// once no delivery is still calling that listener.
bool events_unlisten(uint64_t listener_id);
// Copies `size` bytes of `data` and queues the event; true when queued.
bool events_dispatch(uint32_t id, const void *data, size_t size);
// Blocks until the queue is empty and no handler runs. On the event thread it
// warns and returns at once (it would wait for itself).
void events_flush();
// Name of a live type, or null.
const char *events_type_name(uint32_t id);
