// bots_frames: a buffered frame reader for the bots' TCP streams. Where the
// server's NetStream receives a frame's 6-byte header and its payload with
// separate calls, this reads whatever the socket holds (up to a budget per
// call) into one buffer and hands out every complete frame from there: a bot
// that receives thousands of small frames (other players joining, chat,
// chunk data) costs a few system calls instead of two per frame. Frames are
// the same: u32 payload length (at most 8 MiB), u16 type, payload.
//
// The buffer grows to the largest frame seen in progress and shrinks back
// once it has emptied. One reader belongs to the thread that runs its bot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/stream.h"

struct Socket;

struct FrameReader {
    uint8_t *bytes;  // mem_alloc'd, null until the first read
    size_t capacity;
    size_t start;    // first byte not yet dispatched
    size_t end;      // one past the last byte received
};

// Bytes one call reads at most before it returns (other bots get their turn;
// a level-triggered poll calls again).
constexpr size_t BOTS_FRAMES_BUDGET = 1u << 20;

// Receives and dispatches complete frames (payload null for length 0) until
// the socket is drained or the budget is spent: NET_STREAM_IDLE; the handler
// returned false: NET_STREAM_STOPPED (later frames stay buffered); the peer
// closed, the socket failed, a frame announced more than 8 MiB or memory ran
// out: NET_STREAM_CLOSED.
int bots_frames_recv(FrameReader *reader, Socket *socket, NetStreamHandler handler, void *user);
// Frees the buffer and zeroes the reader.
void bots_frames_free(FrameReader *reader);
