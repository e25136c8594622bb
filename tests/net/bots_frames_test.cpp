// The bots' buffered frame reader over a real loopback connection: frames cut
// anywhere arrive whole and in order, many small frames need no call each, a
// stopping handler keeps the rest, and hostile or closed streams end it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bots_frames.h"
#include "net/packet.h"
#include "net/socket.h"

namespace {

// A loopback pair: `writer` blocking, `reader` non-blocking.
struct Pair {
    Socket *listener, *writer, *reader;
    FrameReader frames{};
    Pair() {
        listener = socket_create(SOCKET_IPV4, SOCKET_STREAM);
        socket_bind(listener, "127.0.0.1", 0);
        socket_listen(listener, 4);
        writer = socket_create(SOCKET_IPV4, SOCKET_STREAM);
        socket_connect(writer, "127.0.0.1", socket_local_port(listener));
        reader = socket_accept(listener, nullptr, 0, nullptr);
        socket_nonblocking_set(reader, true);
    }
    ~Pair() {
        bots_frames_free(&frames);
        socket_destroy(reader);
        socket_destroy(writer);
        socket_destroy(listener);
    }
    void send(const std::string &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            long n = socket_send(writer, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += (size_t)n;
        }
    }
    // Reads until `count` frames arrived or the stream ends; returns the last result.
    int pump(std::vector<std::pair<uint16_t, std::string>> *seen, size_t count, bool stop_each = false) {
        struct Ctx {
            std::vector<std::pair<uint16_t, std::string>> *seen;
            bool stop;
        } ctx{seen, stop_each};
        auto handler = [](uint16_t type, const uint8_t *payload, uint32_t length, void *user) {
            Ctx *c = (Ctx *)user;
            c->seen->push_back({type, payload ? std::string((const char *)payload, length) : std::string()});
            return !c->stop;
        };
        int result = NET_STREAM_IDLE;
        for (int spins = 0; spins < 2000 && seen->size() < count; spins++) {
            result = bots_frames_recv(&frames, reader, handler, &ctx);
            if (result != NET_STREAM_IDLE) return result;
            PollEntry wait{reader, SOCKET_READABLE, 0};
            if (seen->size() < count) socket_poll(&wait, 1, 5);
        }
        return result;
    }
};

std::string frame(uint16_t type, const std::string &payload) {
    std::string out(PACKET_FRAME_HEADER_SIZE, '\0');
    packet_frame_header_write((uint8_t *)out.data(), (uint32_t)payload.size(), type);
    return out + payload;
}

TEST(BotsFrames, FramesCutAnywhereArriveWholeAndInOrder) {
    Pair p;
    std::string big(300000, 'b'); // beyond the first buffer: it grows, then gives the memory back
    std::string stream = frame(PACKET_PONG, "12345678") + frame(PACKET_ASSETS_END, "") + frame(PACKET_CHUNK_DATA, big);
    for (int i = 0; i < 2000; i++) stream += frame(PACKET_MESSAGE, "m" + std::to_string(i));
    // Send in odd pieces: a lone header byte, a header split from its payload...
    size_t cuts[] = {1, 5, 9, 6, 100001, 7};
    size_t at = 0;
    for (size_t cut : cuts) {
        p.send(stream.substr(at, cut));
        at += cut;
    }
    p.send(stream.substr(at));
    std::vector<std::pair<uint16_t, std::string>> seen;
    EXPECT_EQ(p.pump(&seen, 2003), NET_STREAM_IDLE);
    ASSERT_EQ(seen.size(), 2003u);
    EXPECT_EQ(seen[0], (std::pair<uint16_t, std::string>{PACKET_PONG, "12345678"}));
    EXPECT_EQ(seen[1], (std::pair<uint16_t, std::string>{PACKET_ASSETS_END, ""}));
    EXPECT_EQ(seen[2].second, big);
    EXPECT_EQ(seen[2002].second, "m1999");
    EXPECT_LE(p.frames.capacity, 16u * 1024) << "the large buffer was released once empty";
}

TEST(BotsFrames, StoppingHandlerKeepsTheRestBuffered) {
    Pair p;
    p.send(frame(PACKET_PING, "a") + frame(PACKET_PING, "b") + frame(PACKET_PING, "c"));
    std::vector<std::pair<uint16_t, std::string>> seen;
    EXPECT_EQ(p.pump(&seen, 1, true), NET_STREAM_STOPPED);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(p.pump(&seen, 3), NET_STREAM_IDLE);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].second, "c");
}

TEST(BotsFrames, OversizedFrameOrClosedPeerEndsTheStream) {
    {
        Pair p;
        std::string header(PACKET_FRAME_HEADER_SIZE, '\0');
        packet_frame_header_write((uint8_t *)header.data(), PACKET_FRAME_PAYLOAD_MAX, PACKET_CHUNK_DATA);
        header[0] = 1; // 8 MiB + 1
        p.send(header);
        std::vector<std::pair<uint16_t, std::string>> seen;
        EXPECT_EQ(p.pump(&seen, 1), NET_STREAM_CLOSED);
    }
    {
        Pair p;
        p.send(frame(PACKET_PONG, "x") + std::string(3, '\0')); // a frame, then half a header
        socket_destroy(p.writer);
        p.writer = nullptr;
        std::vector<std::pair<uint16_t, std::string>> seen;
        EXPECT_EQ(p.pump(&seen, 2), NET_STREAM_CLOSED);
        EXPECT_EQ(seen.size(), 1u);
    }
}

} // namespace
