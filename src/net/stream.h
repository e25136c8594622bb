// stream: the frame transport of one TCP connection. Received bytes are cut
// into frames (6-byte header: u32 payload length, u16 type; payload at most
// 8 MiB) and handed to a handler; outgoing frames are appended to one growing
// queue and sent with as few system calls as the socket accepts. No lock of
// its own: the server reads a stream on its worker thread only and guards
// appends and flushes with its client-table mutex.
#pragma once

#include <cstddef>
#include <cstdint>

struct Socket;

// Unsent bytes beyond which a connection is considered dead.
constexpr uint64_t NET_STREAM_OUT_MAX = 64ull << 20;

// Transport state of one connection (zero-initialised when accepted).
struct NetStream {
    Socket *socket;
    uint64_t last_receive_ms;  // monotonic time of the last received bytes
    uint8_t header[6];
    uint64_t header_count;
    uint16_t frame_type;
    uint32_t frame_length;
    uint8_t *payload;          // grows as the frame's bytes arrive
    uint64_t payload_capacity;
    uint64_t payload_count;
    uint8_t *out;
    uint64_t out_length;
    uint64_t out_capacity;
    uint64_t out_sent;
};

// Called once per complete frame (payload null for length 0); returns true
// to go on reading.
using NetStreamHandler = bool (*)(uint16_t type, const uint8_t *payload, uint32_t length, void *user);

enum NetStreamRecv : int {
    NET_STREAM_IDLE = 0,     // no more data for now
    NET_STREAM_STOPPED = 1,  // the handler asked to stop
    NET_STREAM_CLOSED = 2,   // peer closed, failure, oversized frame or out of memory
};

// Reads and dispatches every complete frame the socket has buffered. A
// payload buffer never grows beyond the bytes that have arrived (hostile
// length fields cost nothing).
int net_stream_recv(NetStream *stream, NetStreamHandler handler, void *user);
// Queues one frame. False for a payload over 8 MiB, a null payload with a
// length, a failed allocation, or when the unsent bytes would pass
// NET_STREAM_OUT_MAX (the peer is not draining: the caller drops it).
bool net_stream_out_append(NetStream *stream, uint16_t type, const void *payload, uint32_t length);
// Sends what the socket accepts. False when the connection failed; `drained`
// (optional) tells whether the queue is now empty.
bool net_stream_flush(NetStream *stream, bool *drained);
// Unsent bytes.
uint64_t net_stream_backlog(const NetStream *stream);
// Frees both buffers and zeroes the counters (the socket is the caller's).
void net_stream_buffers_free(NetStream *stream);
