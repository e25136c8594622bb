/*
 * Keeps a process-wide table of up to NET_CHANNELS_MAX named channels, each with a handler, and
 * moves their messages through a transport set by the caller. An outgoing message is an envelope
 * of a 2-byte wire id followed by the payload. On receipt, the wire id is mapped back to a local
 * slot and that slot's handler runs on the rest of the buffer. A server (no transport, or one with
 * broadcast) uses slot numbers as wire ids and publishes them with net_channels_table_write, while
 * a client reads that table and matches its channels by name. One mutex guards all state, but
 * handler and transport calls run unlocked and are counted, so unregister, transport_set and
 * shutdown wait for calls on other threads.
 */
#include "net/channels.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/logger.h"
#include "engine/string.h"
#include "net/buffer.h"

namespace {

// An empty name marks a free slot. `calls` may stay non-zero after the slot is cleared, which
// keeps registration from reusing it until running handlers end.
struct ChannelSlot {
    char name[NET_CHANNEL_NAME_MAX + 1];
    uint32_t flags;
    NetChannelHandler handler;
    void *user;
    void *context;
    uint16_t wire_id;
    uint32_t calls; // handler calls running now
};

// All fields are read and written under `mutex`.
struct Channels {
    std::mutex mutex;
    std::condition_variable idle; // a handler or transport call ended
    bool initialized = false;
    ChannelSlot slots[NET_CHANNELS_MAX + 1]{}; // index 0 unused
    bool has_transport = false;
    NetChannelTransport transport{};
    // Counts transport calls that run with the mutex released.
    uint32_t transport_calls = 0;
    // Peer's table (client side): names by wire id and wire id -> local id.
    char remote_names[NET_CHANNELS_MAX + 1][NET_CHANNEL_NAME_MAX + 1]{};
    // A zero entry means that wire id has no local channel, and messages on it are dropped.
    uint16_t remote_to_local[NET_CHANNELS_MAX + 1]{};
};

Channels g_channels;

// Calls running on this thread, so that waiting never waits for itself.
thread_local int t_handler_depth[NET_CHANNELS_MAX + 1];
// The per-thread counts let a wait ignore calls made by the waiting thread itself. A handler that
// unregisters its own channel then waits only for other threads.
thread_local int t_transport_depth;

// Must be called with the mutex held. Having no transport, or a transport that can broadcast,
// counts as the server side.
bool server_side_locked() { return !g_channels.has_transport || g_channels.transport.broadcast != nullptr; }

// Valid ids are 1..NET_CHANNELS_MAX, and 0 means none or failure.
bool id_valid(uint16_t id) { return id >= 1 && id <= NET_CHANNELS_MAX; }

// A transport call with the mutex released: counts it so that replacing the
// transport waits for it.
template <class F> auto transport_call(std::unique_lock<std::mutex> &lock, F call) {
    g_channels.transport_calls++;
    // The transport is copied before unlocking, so a concurrent transport_set affects only later
    // calls; it waits for this one through transport_calls.
    NetChannelTransport transport = g_channels.transport;
    lock.unlock();
    t_transport_depth++;
    auto finish = [&] {
        t_transport_depth--;
        lock.lock();
        g_channels.transport_calls--;
        g_channels.idle.notify_all();
    };
    // In both branches the lock is re-taken and the count dropped before returning, so callers
    // always get the lock back.
    if constexpr (std::is_void_v<decltype(call(transport))>) {
        call(transport);
        finish();
    } else {
        auto result = call(transport);
        finish();
        return result;
    }
}

void table_changed_notify(std::unique_lock<std::mutex> &lock) {
    // Only the server side reports table changes, and only when the transport provides the
    // callback.
    if (!g_channels.has_transport || !g_channels.transport.broadcast || !g_channels.transport.table_changed) return;
    transport_call(lock, [](const NetChannelTransport &t) { t.table_changed(t.network); });
}

} // namespace

bool net_channels_init() {
    std::lock_guard<std::mutex> lock(g_channels.mutex);
    // A repeated init keeps the existing registrations.
    if (g_channels.initialized) return true;
    for (ChannelSlot &slot : g_channels.slots) slot = ChannelSlot{};
    std::memset(g_channels.remote_names, 0, sizeof g_channels.remote_names);
    std::memset(g_channels.remote_to_local, 0, sizeof g_channels.remote_to_local);
    g_channels.initialized = true;
    return true;
}

void net_channels_shutdown() {
    std::unique_lock<std::mutex> lock(g_channels.mutex);
    // Cleared before waiting, so registrations made during the wait fail.
    g_channels.initialized = false;
    g_channels.idle.wait(lock, [] {
        // Waits until every running call belongs to this thread; otherwise a handler calling
        // shutdown would wait for itself forever.
        if (g_channels.transport_calls > (uint32_t)t_transport_depth) return false;
        for (uint16_t id = 1; id <= NET_CHANNELS_MAX; id++)
            if (g_channels.slots[id].calls > (uint32_t)t_handler_depth[id]) return false;
        return true;
    });
    for (ChannelSlot &slot : g_channels.slots) slot = ChannelSlot{};
    std::memset(g_channels.remote_names, 0, sizeof g_channels.remote_names);
    std::memset(g_channels.remote_to_local, 0, sizeof g_channels.remote_to_local);
    // The transport is dropped too, so net_channels_init and net_channels_transport_set are needed
    // again afterwards.
    g_channels.has_transport = false;
    g_channels.transport = NetChannelTransport{};
}

void net_channels_transport_set(const NetChannelTransport *transport) {
    std::unique_lock<std::mutex> lock(g_channels.mutex);
    // Clearing has_transport first makes new sends fail while in-flight calls finish.
    g_channels.has_transport = false;
    g_channels.idle.wait(lock, [] { return g_channels.transport_calls <= (uint32_t)t_transport_depth; });
    g_channels.has_transport = transport != nullptr;
    g_channels.transport = transport ? *transport : NetChannelTransport{};
    // A server numbers channels by slot; a client waits for the peer's table.
    bool server = server_side_locked();
    // Wire ids are recomputed for every registered channel. On a server the wire id is the slot
    // number. On a client it is the peer wire id with the same name, or 0 until a table arrives;
    // with duplicate names the highest matching wire id wins here.
    for (uint16_t id = 1; id <= NET_CHANNELS_MAX; id++) {
        ChannelSlot &slot = g_channels.slots[id];
        if (!slot.name[0]) continue;
        uint16_t wire = 0;
        if (server) {
            wire = id;
        } else {
            for (uint16_t w = 1; w <= NET_CHANNELS_MAX; w++)
                if (g_channels.remote_names[w][0] && std::strcmp(g_channels.remote_names[w], slot.name) == 0) wire = w;
        }
        slot.wire_id = wire;
    }
}

uint16_t net_channels_register(void *context, const char *name, uint32_t flags, NetChannelHandler handler,
                               void *user) {
    std::unique_lock<std::mutex> lock(g_channels.mutex);
    if (!g_channels.initialized || !name || !*name || !handler) return 0;
    // Exactly one of the two flags is required. Both together, or any extra bits, are rejected.
    if (flags != NET_CHANNEL_RELIABLE && flags != NET_CHANNEL_DATAGRAM) {
        logger_log(LOG_WARN, "NetChannels", "Channel '%s' needs exactly one of RELIABLE / DATAGRAM", name);
        return 0;
    }
    // NET_CHANNEL_NAME_MAX excludes the terminator, matching the slot's array of max + 1.
    if (std::strlen(name) > NET_CHANNEL_NAME_MAX) {
        logger_log(LOG_WARN, "NetChannels", "Channel name '%s' is too long (max %d)", name, (int)NET_CHANNEL_NAME_MAX);
        return 0;
    }
    uint16_t free_id = 0;
    // One pass rejects a duplicate name and picks the lowest free slot with no handler calls still
    // running.
    for (uint16_t id = 1; id <= NET_CHANNELS_MAX; id++) {
        const ChannelSlot &slot = g_channels.slots[id];
        if (slot.name[0] && std::strcmp(slot.name, name) == 0) {
            logger_log(LOG_WARN, "NetChannels", "Channel '%s' is already registered", name);
            return 0;
        }
        if (!slot.name[0] && slot.calls == 0 && !free_id) free_id = id;
    }
    if (!free_id) {
        logger_log(LOG_WARN, "NetChannels", "No free channel slot for '%s' (max %d)", name, (int)NET_CHANNELS_MAX);
        return 0;
    }
    ChannelSlot &slot = g_channels.slots[free_id];
    string_copy(slot.name, name, sizeof slot.name);
    slot.flags = flags;
    slot.handler = handler;
    slot.user = user;
    slot.context = context;
    slot.wire_id = free_id;
    // On a client, the wire id comes from the peer table if one has arrived. Otherwise it stays 0
    // and sends are refused until net_channels_table_read matches the name.
    if (!server_side_locked()) {
        slot.wire_id = 0;
        for (uint16_t w = 1; w <= NET_CHANNELS_MAX; w++) {
            if (g_channels.remote_names[w][0] && std::strcmp(g_channels.remote_names[w], name) == 0) {
                slot.wire_id = w;
                g_channels.remote_to_local[w] = free_id;
            }
        }
    }
    logger_log(LOG_INFO, "NetChannels", "Registered channel '%s' (%s) as %u", name,
               flags == NET_CHANNEL_RELIABLE ? "reliable" : "datagram", (unsigned)free_id);
    table_changed_notify(lock);
    return free_id;
}

bool net_channels_unregister(uint16_t id) {
    // Checked before locking. A free slot gives false.
    if (!id_valid(id)) return false;
    std::unique_lock<std::mutex> lock(g_channels.mutex);
    ChannelSlot &slot = g_channels.slots[id];
    if (!slot.name[0]) return false;
    logger_log(LOG_INFO, "NetChannels", "Unregistered channel '%s' (%u)", slot.name, (unsigned)id);
    // Messages arriving on those wire ids are dropped from now on.
    for (uint16_t w = 1; w <= NET_CHANNELS_MAX; w++)
        if (g_channels.remote_to_local[w] == id) g_channels.remote_to_local[w] = 0;
    // The call count survives the reset so the slot is not reused early. The wait returns once
    // handlers on other threads have ended, after which the old handler and user pointer are no
    // longer called.
    uint32_t calls = slot.calls;
    slot = ChannelSlot{};
    slot.calls = calls;
    g_channels.idle.wait(lock, [id] { return g_channels.slots[id].calls <= (uint32_t)t_handler_depth[id]; });
    table_changed_notify(lock);
    return true;
}

// Returns the local slot id, not the wire id.
uint16_t net_channels_find(const char *name) {
    if (!name || !*name) return 0;
    std::lock_guard<std::mutex> lock(g_channels.mutex);
    for (uint16_t id = 1; id <= NET_CHANNELS_MAX; id++)
        if (g_channels.slots[id].name[0] && std::strcmp(g_channels.slots[id].name, name) == 0) return id;
    return 0;
}

// Sends (peer given) or broadcasts (peer null, `broadcast` set) one envelope.
static bool channel_emit(uint16_t id, const uint8_t *peer, bool broadcast, const void *payload, size_t length) {
    // The payload pointer may be null only when the length is 0.
    if (!id_valid(id) || (length && !payload)) return false;
    std::unique_lock<std::mutex> lock(g_channels.mutex);
    const ChannelSlot &slot = g_channels.slots[id];
    // A client channel not yet matched by a peer table has wire id 0 and is not sent.
    if (!g_channels.has_transport || !slot.name[0] || slot.wire_id == 0) return false;
    bool reliable = slot.flags == NET_CHANNEL_RELIABLE;
    // The limit covers the payload alone, and the envelope adds 2 bytes. For example, 10 bytes on
    // wire id 5 go out as 12 bytes: 05 00, then the payload.
    size_t limit = reliable ? NET_CHANNEL_RELIABLE_MAX : NET_CHANNEL_DATAGRAM_MAX;
    if (length > limit) {
        logger_log(LOG_WARN, "NetChannels", "Channel %u: %zu bytes exceed the %s limit", (unsigned)id, length,
                   reliable ? "reliable" : "datagram");
        return false;
    }
    if (broadcast ? !g_channels.transport.broadcast : !g_channels.transport.send) return false;
    std::vector<uint8_t> envelope(length + 2);
    uint16_t wire = slot.wire_id;
    std::memcpy(envelope.data(), &wire, 2); // little-endian host, as the encoding
    if (length) std::memcpy(envelope.data() + 2, payload, length);
    // The envelope is captured by reference and stays alive in this frame until transport_call
    // returns. A broadcast has no result, so it counts as success.
    return transport_call(lock, [&](const NetChannelTransport &t) {
        if (broadcast) {
            t.broadcast(t.network, reliable, envelope.data(), envelope.size());
            return true;
        }
        return t.send(t.network, peer, reliable, envelope.data(), envelope.size());
    });
}

bool net_channels_send(uint16_t id, const uint8_t peer[16], const void *payload, size_t length) {
    // A null peer is rejected here so that a send never turns into a broadcast.
    if (!peer) return false;
    return channel_emit(id, peer, false, payload, length);
}

bool net_channels_broadcast(uint16_t id, const void *payload, size_t length) {
    return channel_emit(id, nullptr, true, payload, length);
}

bool net_channels_peer_info(const uint8_t peer[16], NetPeerInfo *out) {
    if (!peer || !out) return false;
    std::unique_lock<std::mutex> lock(g_channels.mutex);
    if (!g_channels.has_transport || !g_channels.transport.peer_info) return false;
    return transport_call(lock, [&](const NetChannelTransport &t) { return t.peer_info(t.network, peer, out); });
}

// Writes a u16 count, then a u16 wire id and a name string for each channel. Both loops run under
// one lock, so the count matches the entries. Returns false when the buffer failed, for example
// because it was too small.
bool net_channels_table_write(NetBuffer *buffer) {
    std::lock_guard<std::mutex> lock(g_channels.mutex);
    uint16_t count = 0;
    for (uint16_t id = 1; id <= NET_CHANNELS_MAX; id++)
        if (g_channels.slots[id].name[0]) count++;
    net_buffer_write_u16(buffer, count);
    for (uint16_t id = 1; id <= NET_CHANNELS_MAX; id++) {
        const ChannelSlot &slot = g_channels.slots[id];
        if (!slot.name[0]) continue;
        net_buffer_write_u16(buffer, slot.wire_id);
        net_buffer_write_string(buffer, slot.name);
    }
    return net_buffer_ok(buffer);
}

bool net_channels_table_read(NetBuffer *buffer) {
    // The count is read before locking. If this read fails, the previous peer table is kept.
    uint16_t count = net_buffer_read_u16(buffer);
    if (!net_buffer_ok(buffer)) return false;
    std::lock_guard<std::mutex> lock(g_channels.mutex);
    std::memset(g_channels.remote_names, 0, sizeof g_channels.remote_names);
    std::memset(g_channels.remote_to_local, 0, sizeof g_channels.remote_to_local);
    for (uint16_t i = 0; i < count; i++) {
        uint16_t wire = net_buffer_read_u16(buffer);
        char name[NET_CHANNEL_NAME_MAX + 1];
        net_buffer_read_string(buffer, name, sizeof name);
        // A truncated entry stops the loop, and entries read so far remain. Longer names are cut
        // to NET_CHANNEL_NAME_MAX, and wire ids outside 1..max are skipped.
        if (!net_buffer_ok(buffer)) break;
        if (id_valid(wire)) string_copy(g_channels.remote_names[wire], name, sizeof g_channels.remote_names[wire]);
    }
    unsigned offered = 0, matched = 0;
    for (uint16_t w = 1; w <= NET_CHANNELS_MAX; w++)
        if (g_channels.remote_names[w][0]) offered++;
    for (uint16_t id = 1; id <= NET_CHANNELS_MAX; id++) {
        ChannelSlot &slot = g_channels.slots[id];
        if (!slot.name[0]) continue;
        // Every local channel is matched again; unmatched ones get wire id 0 and cannot send. Here
        // the first matching wire id wins.
        slot.wire_id = 0;
        for (uint16_t w = 1; w <= NET_CHANNELS_MAX; w++) {
            if (g_channels.remote_names[w][0] && std::strcmp(g_channels.remote_names[w], slot.name) == 0) {
                slot.wire_id = w;
                g_channels.remote_to_local[w] = id;
                matched++;
                break;
            }
        }
    }
    logger_log(LOG_DEBUG, "NetChannels", "Server offers %u channel(s); %u of ours matched by name", offered, matched);
    return true;
}

void net_channels_table_clear() {
    std::lock_guard<std::mutex> lock(g_channels.mutex);
    // A server's wire ids are its slot numbers and are kept. Otherwise the peer table and every
    // wire id are cleared until the next table arrives.
    if (g_channels.has_transport && g_channels.transport.broadcast) return;
    std::memset(g_channels.remote_names, 0, sizeof g_channels.remote_names);
    std::memset(g_channels.remote_to_local, 0, sizeof g_channels.remote_to_local);
    for (uint16_t id = 1; id <= NET_CHANNELS_MAX; id++) g_channels.slots[id].wire_id = 0;
}

void net_channels_receive(const uint8_t peer[16], NetBuffer *buffer) {
    uint16_t wire = net_buffer_read_u16(buffer);
    // Messages shorter than 2 bytes, or with wire id 0 or above the maximum, are dropped silently.
    if (!net_buffer_ok(buffer) || !id_valid(wire)) return;
    // Handlers never receive a null peer; a null one is replaced by this static array.
    static const uint8_t nobody[16] = {};
    std::unique_lock<std::mutex> lock(g_channels.mutex);
    // On a server the wire id is the slot. On a client it is mapped through remote_to_local, where
    // 0 means no match.
    uint16_t id = server_side_locked() ? wire : g_channels.remote_to_local[wire];
    if (!id_valid(id)) return;
    ChannelSlot &slot = g_channels.slots[id];
    if (!slot.name[0] || !slot.handler) return;
    NetChannelHandler handler = slot.handler;
    void *user = slot.user, *context = slot.context;
    // Counted before unlocking so that unregister and shutdown wait for this call.
    slot.calls++;
    lock.unlock();
    // The payload points into the caller's buffer and runs to its end. The buffer's position is
    // left just after the wire id.
    const uint8_t *payload = buffer->data + buffer->position;
    size_t length = (size_t)net_buffer_remaining_get(buffer);
    t_handler_depth[id]++;
    handler(context, id, peer ? peer : nobody, payload, length, user);
    t_handler_depth[id]--;
    lock.lock();
    // The notification wakes any unregister, transport_set or shutdown waiting on this slot.
    g_channels.slots[id].calls--;
    g_channels.idle.notify_all();
}

bool net_peer_equals(const uint8_t a[16], const uint8_t b[16]) {
    // Two null pointers compare equal; a single null compares unequal.
    if (!a || !b) return a == b;
    return std::memcmp(a, b, 16) == 0;
}
