/*
 * Exercises the socket wrapper's result codes and the compression helpers over loopback: a receive
 * with nothing waiting returns -2, a closed peer returns 0, and a null socket returns -1. TcpPair
 * binds to port 0, reads back the port it was given, connects a client to it and polls accept
 * until the server end appears. The UDP tests bind each socket before any use, because both the
 * destination port and the reported source port come from socket_local_port. The compression test
 * checks that decompression rejects any expected size or input length that does not match the
 * stored stream.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/mem.h"
#include "engine/thread.h"
#include "net/compress.h"
#include "net/socket.h"

namespace {
// A listening TCP socket on 127.0.0.1 with a connected, accepted pair.
struct TcpPair {
    // The destructor destroys all three sockets, so a test that destroys client early must set it
    // to null to avoid destroying it twice.
    Socket *listener = nullptr, *client = nullptr, *server = nullptr;
    TcpPair() {
        listener = socket_create(SOCKET_IPV4, SOCKET_STREAM);
        socket_reuse_addr_set(listener, true);
        // Port 0 leaves the choice of a free port to the system, and socket_local_port reads the
        // chosen one back for the client.
        EXPECT_TRUE(socket_bind(listener, "127.0.0.1", 0));
        EXPECT_TRUE(socket_listen(listener, 8));
        // With the listener non-blocking, accept returns null at once until the connection is
        // queued, so the loop below retries up to 200 times with a 2 ms sleep between tries, about
        // 400 ms in all.
        socket_nonblocking_set(listener, true);
        uint16_t port = socket_local_port(listener);
        client = socket_create(SOCKET_IPV4, SOCKET_STREAM);
        EXPECT_TRUE(socket_connect(client, "127.0.0.1", port));
        char addr[64];
        uint16_t peer_port = 0;
        for (int i = 0; i < 200 && !server; i++) {
            server = socket_accept(listener, addr, sizeof addr, &peer_port);
            if (!server) thread_sleep_ms(2);
        }
        EXPECT_NE(server, nullptr);
        // addr and peer_port are only written by a successful accept, so these checks assume the
        // loop ended with a server.
        EXPECT_STREQ(addr, "127.0.0.1");
        EXPECT_NE(peer_port, 0);
        socket_nonblocking_set(server, true);
    }
    ~TcpPair() {
        socket_destroy(server);
        socket_destroy(client);
        socket_destroy(listener);
    }
};
} // namespace

TEST(Socket, TcpResultsForDataIdleAndClosed) {
    TcpPair p;
    char buf[16];
    EXPECT_EQ(socket_recv(p.server, buf, sizeof buf), -2) << "idle non-blocking socket";
    EXPECT_EQ(socket_send(p.client, "hello", 5), 5);
    PollEntry e{p.server, SOCKET_READABLE, 0};
    // Polling with a 1000 ms timeout waits for the data to arrive before the receive, so the next
    // call returns 5 and not -2.
    EXPECT_EQ(socket_poll(&e, 1, 1000), 1);
    EXPECT_TRUE(e.ready & SOCKET_READABLE);
    EXPECT_EQ(socket_recv(p.server, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    socket_destroy(p.client);
    p.client = nullptr;
    // The close reaches the server side some time after socket_destroy returns, so r starts at -2
    // and the loop keeps retrying until it reads 0 or runs out of tries.
    long r = -2;
    for (int i = 0; i < 200 && r == -2; i++) {
        r = socket_recv(p.server, buf, sizeof buf);
        if (r == -2) thread_sleep_ms(2);
    }
    EXPECT_EQ(r, 0) << "peer closed";
    // Sending to a closed peer must not raise SIGPIPE.
    for (int i = 0; i < 50; i++) socket_send(p.server, "x", 1);
    // The listener is still non-blocking and has no pending connection, so accept returns null
    // even though the address outputs are null.
    EXPECT_EQ(socket_accept(p.listener, nullptr, 0, nullptr), nullptr) << "nothing pending";
}

TEST(Socket, UdpSendToAndRecvFrom) {
    Socket *a = socket_create(SOCKET_IPV4, SOCKET_DATAGRAM);
    Socket *b = socket_create(SOCKET_IPV4, SOCKET_DATAGRAM);
    ASSERT_TRUE(socket_bind(a, "127.0.0.1", 0));
    ASSERT_TRUE(socket_bind(b, "127.0.0.1", 0));
    // Only b needs to be non-blocking: a only sends, and b's first receive must return -2 instead
    // of waiting.
    socket_nonblocking_set(b, true);
    char buf[32];
    char from[64];
    uint16_t port = 0;
    EXPECT_EQ(socket_recv_from(b, buf, sizeof buf, from, sizeof from, &port), -2);
    EXPECT_EQ(socket_send_to(a, "ping", 4, "127.0.0.1", socket_local_port(b)), 4);
    PollEntry e{b, SOCKET_READABLE, 0};
    ASSERT_EQ(socket_poll(&e, 1, 1000), 1);
    EXPECT_EQ(socket_recv_from(b, buf, sizeof buf, from, sizeof from, &port), 4);
    EXPECT_STREQ(from, "127.0.0.1");
    // The source port seen by b is a's bound port, because a sends from the socket bound earlier.
    EXPECT_EQ(port, socket_local_port(a));
    socket_destroy(a);
    socket_destroy(b);
}

// One datagram to many resolved destinations, across several batches; unset
// destinations are skipped.
TEST(Socket, UdpSendToEachDestination) {
    Socket *sender = socket_create(SOCKET_IPV4, SOCKET_DATAGRAM);
    ASSERT_TRUE(socket_bind(sender, "127.0.0.1", 0));
    Socket *receivers[3];
    std::vector<SocketAddress> to;
    for (Socket *&r : receivers) {
        r = socket_create(SOCKET_IPV4, SOCKET_DATAGRAM);
        ASSERT_TRUE(socket_bind(r, "127.0.0.1", 0));
        socket_nonblocking_set(r, true);
    }
    // 150 destinations rotate over the three receivers, 50 each, and a value-initialised
    // SocketAddress is inserted at i = 0, 10, …, 140, giving 165 entries of which 15 are unset.
    for (int i = 0; i < 150; i++) {
        SocketAddress a;
        ASSERT_TRUE(socket_address_make(sender, "127.0.0.1", socket_local_port(receivers[i % 3]), &a));
        to.push_back(a);
        if (i % 10 == 0) to.push_back(SocketAddress{});
    }
    SocketAddress bad;
    EXPECT_FALSE(socket_address_make(sender, "no.such.host.invalid", 1, &bad));
    // A failed resolution leaves length at 0, the same as an unset entry.
    EXPECT_EQ(bad.length, 0u);
    // The return value counts only the datagrams sent, 150 and not the 165 entries, because the
    // unset entries are skipped.
    EXPECT_EQ(socket_send_to_each(sender, "state", 5, to.data(), to.size()), 150u);
    for (Socket *r : receivers) {
        int got = 0;
        char buf[16];
        // Each receiver waits up to 500 spins of 2 ms for its 50 datagrams, and every datagram
        // must be exactly the 5-byte payload.
        for (int spins = 0; spins < 500 && got < 50; spins++) {
            long n = socket_recv_from(r, buf, sizeof buf, nullptr, 0, nullptr);
            if (n == -2) {
                thread_sleep_ms(2);
                continue;
            }
            ASSERT_EQ(n, 5);
            EXPECT_EQ(std::string(buf, 5), "state");
            got++;
        }
        EXPECT_EQ(got, 50);
        socket_destroy(r);
    }
    // A null sender sends nothing and reports 0.
    EXPECT_EQ(socket_send_to_each(nullptr, "x", 1, to.data(), to.size()), 0u);
    socket_destroy(sender);
}

TEST(Socket, NullAndBadAddresses) {
    // A null socket gives -1, which is distinct from the -2 that means "try again".
    EXPECT_EQ(socket_send(nullptr, "x", 1), -1);
    EXPECT_FALSE(socket_bind(nullptr, nullptr, 0));
    Socket *s = socket_create(SOCKET_IPV4, SOCKET_STREAM);
    EXPECT_FALSE(socket_bind(s, "no.such.host.invalid", 0));
    socket_destroy(s);
    PollEntry none{nullptr, SOCKET_READABLE, 0};
    // An entry with a null socket is never counted as ready, and a 0 ms timeout returns at once.
    EXPECT_EQ(socket_poll(&none, 1, 0), 0);
}

TEST(Compress, RoundTripAndSizeMismatch) {
    std::vector<uint8_t> data(100000);
    // Each value repeats for 100 bytes (i / 100, wrapped to 8 bits), so the data compresses well
    // and must shrink below a tenth, under 10,000 bytes.
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i / 100);
    size_t clen = 0;
    void *c = net_compress_alloc(data.data(), data.size(), &clen);
    ASSERT_NE(c, nullptr);
    EXPECT_LT(clen, data.size() / 10);
    size_t dlen = 0;
    void *d = net_decompress_alloc(c, clen, data.size(), &dlen);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dlen, data.size());
    EXPECT_EQ(std::memcmp(d, data.data(), data.size()), 0);
    mem_free(d);
    // The expected size must match exactly: one byte short or one byte over both yield null.
    EXPECT_EQ(net_decompress_alloc(c, clen, data.size() - 1, &dlen), nullptr);
    EXPECT_EQ(net_decompress_alloc(c, clen, data.size() + 1, &dlen), nullptr);
    EXPECT_EQ(net_decompress_alloc(c, clen / 2, data.size(), &dlen), nullptr) << "truncated input";
    EXPECT_EQ(net_decompress_alloc(nullptr, 0, 10, &dlen), nullptr);
    mem_free(c);
    // Empty input still gives a non-null buffer that the caller must free.
    void *empty = net_compress_alloc("", 0, &clen);
    ASSERT_NE(empty, nullptr);
    mem_free(empty);
}
