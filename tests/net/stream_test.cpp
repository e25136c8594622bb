/*
 * Drives NetStream's frame parser and outgoing queue over a loopback pair. Pair connects a
 * blocking writer to a non-blocking reader and gives the reader to a zeroed NetStream; frame
 * builds the 6-byte header followed by the payload. net_stream_recv reads whatever bytes are
 * available, keeps partial headers and payloads between calls, and passes each complete frame to
 * the handler. It returns IDLE, STOPPED or CLOSED. On the sending side, net_stream_out_append
 * queues framed bytes up to a backlog cap, and net_stream_flush writes them to the socket.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/thread.h"
#include "net/packet.h"
#include "net/socket.h"
#include "net/stream.h"

namespace {
// A connected loopback pair: `writer` is blocking, `stream.socket` non-blocking.
struct Pair {
    // The listener stays blocking, so accept waits for the connection made just before it; none of
    // these calls are checked.
    Socket *listener, *writer, *reader;
    // Only socket is set on the stream; the destructor frees its buffers before the reader socket
    // is destroyed.
    NetStream stream{};
    Pair() {
        listener = socket_create(SOCKET_IPV4, SOCKET_STREAM);
        socket_bind(listener, "127.0.0.1", 0);
        socket_listen(listener, 4);
        writer = socket_create(SOCKET_IPV4, SOCKET_STREAM);
        socket_connect(writer, "127.0.0.1", socket_local_port(listener));
        reader = socket_accept(listener, nullptr, 0, nullptr);
        socket_nonblocking_set(reader, true);
        stream.socket = reader;
    }
    ~Pair() {
        net_stream_buffers_free(&stream);
        socket_destroy(reader);
        socket_destroy(writer);
        socket_destroy(listener);
    }
    void send(const std::vector<uint8_t> &bytes) { ASSERT_EQ(socket_send(writer, bytes.data(), bytes.size()), (long)bytes.size()); }
    // Receives until the handler saw `frames` frames or the stream ends.
    int pump(size_t frames, std::vector<std::pair<uint16_t, std::string>> &seen) {
        // If every try is IDLE, or the handler already has enough frames, the result is IDLE; any
        // other result ends the loop early.
        int r = NET_STREAM_IDLE;
        for (int i = 0; i < 500 && seen.size() < frames; i++) {
            r = net_stream_recv(&stream, collect, &seen);
            if (r != NET_STREAM_IDLE) break;
            thread_sleep_ms(2);
        }
        return r;
    }
    static bool collect(uint16_t type, const uint8_t *payload, uint32_t length, void *user) {
        auto *seen = (std::vector<std::pair<uint16_t, std::string>> *)user;
        // An empty payload may come with a null pointer, so it is stored as an empty string;
        // returning true lets the stream go on to the next frame.
        seen->emplace_back(type, payload ? std::string((const char *)payload, length) : std::string());
        return true;
    }
};

std::vector<uint8_t> frame(uint16_t type, const std::string &payload) {
    std::vector<uint8_t> out(6 + payload.size());
    // The header takes the first 6 bytes, with the payload copied directly after it.
    packet_frame_header_write(out.data(), (uint32_t)payload.size(), type);
    std::memcpy(out.data() + 6, payload.data(), payload.size());
    return out;
}
} // namespace

TEST(Stream, HeaderArrivingByteByByte) {
    Pair p;
    std::vector<uint8_t> f = frame(PACKET_PING, "12345678");
    std::vector<std::pair<uint16_t, std::string>> seen;
    uint64_t last = 0;
    for (size_t i = 0; i < 6; i++) {
        p.send({f[i]});
        // Each header byte is sent alone, and the test waits until header_count has gone past i,
        // which shows that partial headers persist across calls.
        for (int k = 0; k < 200 && p.stream.header_count <= i; k++) {
            net_stream_recv(&p.stream, Pair::collect, &seen);
            thread_sleep_ms(1);
        }
        EXPECT_EQ(p.stream.header_count, i + 1);
        // last_receive_ms must never go backwards while bytes keep arriving.
        EXPECT_GE(p.stream.last_receive_ms, last);
        last = p.stream.last_receive_ms;
    }
    p.send(std::vector<uint8_t>(f.begin() + 6, f.end()));
    p.pump(1, seen);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, PACKET_PING);
    EXPECT_EQ(seen[0].second, "12345678");
}

TEST(Stream, TwoFramesInOneReadAndStoppingHandler) {
    Pair p;
    std::vector<uint8_t> both = frame(PACKET_PING, "a");
    std::vector<uint8_t> second = frame(PACKET_MESSAGE, "");
    both.insert(both.end(), second.begin(), second.end());
    p.send(both);
    // The pause lets both frames land in the receive buffer, so a single net_stream_recv call sees
    // both of them.
    thread_sleep_ms(20);
    int calls = 0;
    auto stop_first = [](uint16_t, const uint8_t *, uint32_t, void *u) {
        ++*(int *)u;
        return false;
    };
    // A handler that returns false ends the call with STOPPED after one frame, and the second
    // frame stays buffered for the pump below.
    EXPECT_EQ(net_stream_recv(&p.stream, stop_first, &calls), NET_STREAM_STOPPED);
    EXPECT_EQ(calls, 1);
    std::vector<std::pair<uint16_t, std::string>> seen;
    p.pump(1, seen);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, PACKET_MESSAGE) << "an empty payload is dispatched with null data";
}

TEST(Stream, OversizedFrameClosesAndHostileLengthAllocatesLittle) {
    {
        Pair p;
        std::vector<uint8_t> h(6);
        packet_frame_header_write(h.data(), PACKET_FRAME_PAYLOAD_MAX, PACKET_PING);
        p.send(h);
        p.send(std::vector<uint8_t>(1000, 7));
        std::vector<std::pair<uint16_t, std::string>> seen;
        // A header that declares the maximum payload is valid; with only 1000 of its bytes
        // delivered, the stream keeps waiting.
        EXPECT_EQ(p.pump(1, seen), NET_STREAM_IDLE) << "8 MiB is accepted and waits for its bytes";
        EXPECT_LE(p.stream.payload_capacity, 64u * 1024) << "the buffer follows the bytes that arrived";
    }
    Pair p;
    // This length is one byte over the maximum that the block above accepted, so the stream closes
    // as soon as the header is complete.
    std::vector<uint8_t> h = {0x01, 0x00, 0x80, 0x00, 0x06, 0x00}; // 8,388,609 bytes
    p.send(h);
    std::vector<std::pair<uint16_t, std::string>> seen;
    EXPECT_EQ(p.pump(1, seen), NET_STREAM_CLOSED);
}

TEST(Stream, QueueGrowthFlushAndBacklogCap) {
    Pair p;
    ASSERT_TRUE(net_stream_out_append(&p.stream, PACKET_PING, "0123456789", 10));
    // One append of 10 bytes allocates 1024 bytes of capacity and queues 16 bytes: the 6-byte
    // header plus the payload.
    EXPECT_EQ(p.stream.out_capacity, 1024u);
    EXPECT_EQ(p.stream.out_length, 16u);
    // A null payload with a non-zero length is refused.
    EXPECT_FALSE(net_stream_out_append(&p.stream, PACKET_PING, nullptr, 3));
    bool drained = false;
    EXPECT_TRUE(net_stream_flush(&p.stream, &drained));
    EXPECT_TRUE(drained);
    EXPECT_EQ(net_stream_backlog(&p.stream), 0u);

    // Nobody reads the writer side's peer: the queue fills up to the cap.
    NetStream s{};
    // s borrows p.reader and does not own it: the Pair destructor destroys the socket, and s only
    // frees its buffers.
    s.socket = p.reader;
    std::vector<uint8_t> big(1 << 20, 1);
    int appended = 0;
    while (net_stream_out_append(&s, PACKET_CHUNK_DATA, big.data(), (uint32_t)big.size())) appended++;
    // Each append queues 1 MiB plus a 6-byte header; the 64th append is refused because the
    // backlog would pass NET_STREAM_OUT_MAX.
    EXPECT_EQ(appended, 63);
    EXPECT_LE(net_stream_backlog(&s), NET_STREAM_OUT_MAX);
    net_stream_buffers_free(&s);
}
