/*
 * Turns one non-blocking TCP socket into a stream of typed frames, in both directions.
 * net_stream_recv first fills the 6-byte header, then a payload buffer sized to the frame's
 * length, and hands each complete frame to the caller's handler before resetting for the next.
 * net_stream_out_append writes header and payload into the single `out` queue. net_stream_flush
 * sends from out_sent onward and rewinds or compacts the queue. Receive and send use separate
 * fields, so reading and appending never touch the same buffer.
 */
#include "net/stream.h"

#include <cstring>

#include "engine/logger.h"
#include "engine/mem.h"
#include "engine/time.h"
#include "net/packet.h"
#include "net/socket.h"

// First payload allocation; the buffer doubles as more bytes arrive.
static constexpr uint64_t PAYLOAD_INITIAL = 64 * 1024;

// Shared by every connection and by both backlog warnings in net_stream_out_append, so all of them
// are rate-limited together.
static LogThrottle g_backlog_throttle;

// Clears only the framing counters. The payload buffer is released by frame_dispatch or
// net_stream_buffers_free.
static void frame_reset(NetStream *s) {
    s->header_count = 0;
    s->payload_count = 0;
    s->frame_length = 0;
    s->frame_type = 0;
}

// Makes room for the next receive of the current payload, never beyond the
// frame's length. False when memory fails.
static bool payload_room(NetStream *s) {
    if (s->payload_count < s->payload_capacity) return true;
    // Capacity doubles from PAYLOAD_INITIAL but is capped at the frame length. A 100000-byte frame
    // gets 65536 bytes, then 100000 rather than 131072.
    uint64_t want = s->payload_capacity ? s->payload_capacity * 2 : PAYLOAD_INITIAL;
    if (want > s->frame_length) want = s->frame_length;
    uint8_t *grown = (uint8_t *)mem_realloc(s->payload, want);
    if (!grown) return false;
    s->payload = grown;
    s->payload_capacity = want;
    return true;
}

// Dispatches the completed frame and forgets its payload. Returns the
// handler's verdict.
static bool frame_dispatch(NetStream *s, NetStreamHandler handler, void *user) {
    logger_log(LOG_DEBUG, "NetStream", "TCP <- %s (%u bytes)", packet_type_name(s->frame_type), s->frame_length);
    // A zero-length frame passes a null payload. The handler must not keep `payload`, because it
    // is freed right after this call.
    bool go_on = handler(s->frame_type, s->frame_length ? s->payload : nullptr, s->frame_length, user);
    // Freeing after each frame means every frame's buffer starts again at PAYLOAD_INITIAL, so one
    // large frame does not keep its memory.
    mem_free(s->payload);
    s->payload = nullptr;
    s->payload_capacity = 0;
    frame_reset(s);
    return go_on;
}

int net_stream_recv(NetStream *s, NetStreamHandler handler, void *user) {
    if (!s || !handler) return NET_STREAM_CLOSED;
    for (;;) {
        // While header_count is below 6 a header is still being assembled. It stays at 6 until
        // dispatch, so later passes go straight to the payload.
        if (s->header_count < sizeof s->header) {
            long n = socket_recv(s->socket, s->header + s->header_count, sizeof s->header - s->header_count);
            if (n == -2) return NET_STREAM_IDLE;
            // 0 is the peer closing and -1 a logged failure; both end the connection.
            if (n <= 0) return NET_STREAM_CLOSED;
            s->header_count += (uint64_t)n;
            // Every successful read refreshes the liveness time, whether it carried header or
            // payload bytes.
            s->last_receive_ms = time_monotonic_ms_get();
            // A short read loops back for the rest; the next socket_recv returns -2 if nothing
            // more is buffered.
            if (s->header_count < sizeof s->header) continue;
            uint32_t length = 0;
            uint16_t type = 0;
            if (!packet_frame_header_read(s->header, &length, &type)) {
                // The first four header bytes are copied out only to report the rejected length.
                std::memcpy(&length, s->header, 4);
                logger_log(LOG_WARN, "NetStream", "Oversized frame (%u bytes), closing the connection", length);
                return NET_STREAM_CLOSED;
            }
            s->frame_length = length;
            s->frame_type = type;
            s->payload_count = 0;
            // Empty frames have no payload phase. They are dispatched at once and the loop starts
            // the next header.
            if (length == 0) {
                if (!frame_dispatch(s, handler, user)) return NET_STREAM_STOPPED;
                continue;
            }
        }
        if (!payload_room(s)) return NET_STREAM_CLOSED;
        uint64_t room = s->payload_capacity - s->payload_count;
        // Each read is bounded by capacity, which never exceeds frame_length, so one read cannot
        // consume the next frame's header.
        long n = socket_recv(s->socket, s->payload + s->payload_count, (size_t)room);
        if (n == -2) return NET_STREAM_IDLE;
        if (n <= 0) return NET_STREAM_CLOSED;
        s->payload_count += (uint64_t)n;
        s->last_receive_ms = time_monotonic_ms_get();
        // When the handler returns false the frame is already reset, so the next call starts
        // cleanly at a new header.
        if (s->payload_count == s->frame_length && !frame_dispatch(s, handler, user)) return NET_STREAM_STOPPED;
    }
}

bool net_stream_out_append(NetStream *s, uint16_t type, const void *payload, uint32_t length) {
    // Every rejection happens before the queue is touched, so a failed append leaves earlier
    // frames intact.
    if (!s || length > PACKET_FRAME_PAYLOAD_MAX || (!payload && length)) return false;
    uint64_t unsent = s->out_length - s->out_sent;
    // Only unsent bytes plus this frame count. With 60 MiB unsent, a 3 MiB frame fits, but a 4 MiB
    // one does not, because its 6 header bytes push it past 64 MiB.
    if (unsent + PACKET_FRAME_HEADER_SIZE + length > NET_STREAM_OUT_MAX) {
        logger_log_throttled(&g_backlog_throttle, LOG_THROTTLE_MS, LOG_WARN, "NetStream",
                             "A connection has %llu MB (%llu bytes) queued unsent, dropping it: the peer is not draining",
                             (unsigned long long)(unsent >> 20), (unsigned long long)unsent);
        return false;
    }
    // The frame goes after out_length, not out_sent, because already-sent bytes stay in place
    // until flush compacts or empties the queue.
    uint64_t need = s->out_length + PACKET_FRAME_HEADER_SIZE + length;
    if (need > s->out_capacity) {
        uint64_t cap = s->out_capacity;
        // From empty, the buffer starts at 1024 or 2048 bytes and then doubles. A need of 3000
        // gives 2048, then 4096.
        if (cap == 0) cap = need <= 1024 ? 1024 : 2048;
        while (cap < need) cap *= 2;
        uint8_t *grown = (uint8_t *)mem_realloc(s->out, cap);
        if (!grown) return false;
        s->out = grown;
        s->out_capacity = cap;
    }
    packet_frame_header_write(s->out + s->out_length, length, type);
    if (length) std::memcpy(s->out + s->out_length + PACKET_FRAME_HEADER_SIZE, payload, length);
    s->out_length = need;
    unsent = s->out_length - s->out_sent;
    // Past this level the frame is still queued, but a throttled warning is logged. The hard
    // refusal stays at NET_STREAM_OUT_MAX.
    if (unsent > 8388607)
        logger_log_throttled(&g_backlog_throttle, LOG_THROTTLE_MS, LOG_WARN, "NetStream",
                             "A connection has %llu MB (%llu bytes) queued unsent — the peer is not draining",
                             (unsigned long long)(unsent >> 20), (unsigned long long)unsent);
    logger_log(LOG_DEBUG, "NetStream", "TCP -> %s (%u bytes)", packet_type_name(type), length);
    return true;
}

bool net_stream_flush(NetStream *s, bool *drained) {
    if (drained) *drained = false;
    if (!s) return false;
    // A non-blocking send may take only part of the queue, so each partial send advances out_sent
    // and the loop tries again.
    while (s->out_sent < s->out_length) {
        long n = socket_send(s->socket, s->out + s->out_sent, (size_t)(s->out_length - s->out_sent));
        if (n == -2) {
            // Compact once at least half has gone, so a slow peer does not
            // cause a move on every flush.
            if (s->out_sent && 2 * s->out_sent >= s->out_length) {
                // With out_length 1000 and out_sent 600, the 400 unsent bytes move to the front,
                // leaving out_length 400 and out_sent 0.
                std::memmove(s->out, s->out + s->out_sent, (size_t)(s->out_length - s->out_sent));
                s->out_length -= s->out_sent;
                s->out_sent = 0;
            }
            // A full socket buffer is not a failure: the rest waits for the next flush.
            return true;
        }
        if (n < 0) return false;
        s->out_sent += (uint64_t)n;
    }
    // Once everything is sent, both offsets rewind so the buffer is reused from its start without
    // being freed.
    s->out_length = 0;
    s->out_sent = 0;
    if (drained) *drained = true;
    return true;
}

uint64_t net_stream_backlog(const NetStream *s) { return s ? s->out_length - s->out_sent : 0; }

void net_stream_buffers_free(NetStream *s) {
    if (!s) return;
    mem_free(s->payload);
    mem_free(s->out);
    s->payload = nullptr;
    s->out = nullptr;
    s->payload_capacity = s->out_capacity = s->out_length = s->out_sent = 0;
    // frame_reset also discards a partly received header, so a reused stream starts at a frame
    // boundary.
    frame_reset(s);
}
