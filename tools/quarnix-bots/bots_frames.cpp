#include "bots_frames.h"

#include <cstring>

#include "engine/mem.h"
#include "net/packet.h"
#include "net/socket.h"

// First allocation, and the size a grown buffer returns to once empty.
static constexpr size_t INITIAL = 16 * 1024;

// Makes room for `need` bytes past `start`, moving the unread bytes to the
// front first. False when memory fails.
static bool room_make(FrameReader *r, size_t need) {
    if (r->start > 0) {
        std::memmove(r->bytes, r->bytes + r->start, r->end - r->start);
        r->end -= r->start;
        r->start = 0;
    }
    if (need <= r->capacity) return true;
    size_t capacity = r->capacity ? r->capacity : INITIAL;
    while (capacity < need) capacity *= 2;
    uint8_t *grown = (uint8_t *)mem_realloc_q(r->bytes, capacity);
    if (!grown) return false;
    r->bytes = grown;
    r->capacity = capacity;
    return true;
}

// Dispatches every complete frame. 1 when the handler stopped, 2 for an
// oversized frame, 0 otherwise; *want gets the bytes the next frame needs.
static int frames_dispatch(FrameReader *r, NetStreamHandler handler, void *user, size_t *want) {
    *want = PACKET_FRAME_HEADER_SIZE;
    while (r->end - r->start >= PACKET_FRAME_HEADER_SIZE) {
        uint32_t length = 0;
        uint16_t type = 0;
        if (!packet_frame_header_read(r->bytes + r->start, &length, &type)) return 2;
        size_t whole = PACKET_FRAME_HEADER_SIZE + (size_t)length;
        if (r->end - r->start < whole) {
            *want = whole;
            return 0;
        }
        const uint8_t *payload = length ? r->bytes + r->start + PACKET_FRAME_HEADER_SIZE : nullptr;
        r->start += whole;
        if (!handler(type, payload, length, user)) return 1;
    }
    return 0;
}

int bots_frames_recv(FrameReader *r, Socket *socket, NetStreamHandler handler, void *user) {
    if (!r || !socket || !handler) return NET_STREAM_CLOSED;
    size_t want = PACKET_FRAME_HEADER_SIZE, taken = 0;
    // Frames left behind by a handler that stopped go first.
    int d = frames_dispatch(r, handler, user, &want);
    if (d == 1) return NET_STREAM_STOPPED;
    if (d == 2) return NET_STREAM_CLOSED;
    for (;;) {
        // Room for the frame in progress, and at least a quarter of the
        // buffer free for whatever follows it.
        if (r->capacity - r->end < r->capacity / 4 || r->capacity - r->start < want || r->capacity == 0)
            if (!room_make(r, want > INITIAL ? want : INITIAL)) return NET_STREAM_CLOSED;
        long n = socket_recv(socket, r->bytes + r->end, r->capacity - r->end);
        if (n == -2) break;
        if (n <= 0) return NET_STREAM_CLOSED;
        r->end += (size_t)n;
        taken += (size_t)n;
        d = frames_dispatch(r, handler, user, &want);
        if (d == 1) return NET_STREAM_STOPPED;
        if (d == 2) return NET_STREAM_CLOSED;
        if (taken >= BOTS_FRAMES_BUDGET) break;
    }
    if (r->start == r->end) {
        r->start = r->end = 0;
        if (r->capacity > INITIAL) { // a large frame has gone: give the memory back
            mem_free(r->bytes);
            r->bytes = nullptr;
            r->capacity = 0;
        }
    }
    return NET_STREAM_IDLE;
}

void bots_frames_free(FrameReader *r) {
    if (!r) return;
    mem_free(r->bytes);
    *r = FrameReader{};
}
