/*
 * Tests the plugin channel registry against a fake transport that records every send and broadcast
 * instead of using a network. Each test starts from an empty registry because the fixture shuts
 * down and re-inits around it. The fixture installs the transport in one of two forms:
 * server_transport supplies a broadcast callback, while client_transport leaves it null. receive
 * feeds raw envelope bytes in as if they came from a peer. On the wire an envelope is a 2-byte
 * little-endian channel id followed by the payload, and the channel table is a count followed by
 * id and length-prefixed name pairs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/thread.h"
#include "net/buffer.h"
#include "net/channels.h"

namespace {
// A transport that records what it was asked to send.
struct FakeNetwork {
    // Each entry keeps the reliable flag the channel layer passed down and the complete envelope,
    // channel id included.
    std::vector<std::pair<bool, std::vector<uint8_t>>> sent; // reliable, bytes
    std::vector<std::pair<bool, std::vector<uint8_t>>> broadcast;
    // Counts table-changed callbacks; the registration test expects exactly one per successful
    // registration.
    int table_changes = 0;
};

// Ignores the peer id and always succeeds, so a false result from net_channels_send can only come
// from the channel layer's own checks.
bool fake_send(void *network, const uint8_t *, bool reliable, const uint8_t *bytes, size_t length) {
    ((FakeNetwork *)network)->sent.push_back({reliable, std::vector<uint8_t>(bytes, bytes + length)});
    return true;
}
void fake_broadcast(void *network, bool reliable, const uint8_t *bytes, size_t length) {
    ((FakeNetwork *)network)->broadcast.push_back({reliable, std::vector<uint8_t>(bytes, bytes + length)});
}
// Reports a fixed peer named "peer" so the test can see that net_channels_peer_info reaches this
// callback.
bool fake_peer_info(void *, const uint8_t *, NetPeerInfo *out) {
    std::memset(out, 0, sizeof *out);
    std::strcpy(out->name, "peer");
    out->in_game = true;
    return true;
}
void fake_table_changed(void *network) { ((FakeNetwork *)network)->table_changes++; }

struct Received {
    uint16_t channel = 0;
    std::string payload;
    int calls = 0;
};
// Keeps only the latest delivery but counts all of them; the user pointer is the Received given at
// registration.
void record(void *, uint16_t channel, const uint8_t *, const uint8_t *payload, size_t length, void *user) {
    Received *r = (Received *)user;
    r->channel = channel;
    r->payload.assign((const char *)payload, length);
    r->calls++;
}

struct Channels : ::testing::Test {
    FakeNetwork network;
    void SetUp() override {
        // Shutting down first clears anything an earlier test left behind, so ids are handed out
        // from 1 again in every test.
        net_channels_shutdown();
        ASSERT_TRUE(net_channels_init());
    }
    void TearDown() override { net_channels_shutdown(); }
    void server_transport() {
        NetChannelTransport t{fake_send, fake_broadcast, fake_peer_info, fake_table_changed, &network};
        net_channels_transport_set(&t);
    }
    void client_transport() {
        NetChannelTransport t{fake_send, nullptr, fake_peer_info, fake_table_changed, &network};
        net_channels_transport_set(&t);
    }
    // The sending peer's id is 1 followed by fifteen zero bytes; body is a full envelope.
    static void receive(const std::vector<uint8_t> &body) {
        NetBuffer b;
        net_buffer_read_init(&b, body.data(), body.size());
        uint8_t peer[16] = {1};
        net_channels_receive(peer, &b);
    }
};
} // namespace

TEST_F(Channels, RegistrationRulesAndSlotReuse) {
    Received r;
    server_transport();
    EXPECT_EQ(net_channels_register(nullptr, "x", 3, record, &r), 0);
    EXPECT_EQ(net_channels_register(nullptr, "x", 0, record, &r), 0);
    EXPECT_EQ(net_channels_register(nullptr, "", NET_CHANNEL_RELIABLE, record, &r), 0);
    // A 64-character name is refused, so names must be shorter than that.
    EXPECT_EQ(net_channels_register(nullptr, std::string(64, 'a').c_str(), NET_CHANNEL_RELIABLE, record, &r), 0);
    EXPECT_EQ(net_channels_register(nullptr, "x", NET_CHANNEL_RELIABLE, nullptr, &r), 0);
    for (int i = 1; i <= 64; i++)
        ASSERT_EQ(net_channels_register(nullptr, ("c" + std::to_string(i)).c_str(), NET_CHANNEL_RELIABLE, record, &r), i);
    EXPECT_EQ(net_channels_register(nullptr, "c65", NET_CHANNEL_RELIABLE, record, &r), 0);
    EXPECT_EQ(net_channels_register(nullptr, "c1", NET_CHANNEL_DATAGRAM, record, &r), 0) << "duplicate name";
    // Only the 64 successful registrations changed the table; none of the nine refusals did.
    EXPECT_EQ(network.table_changes, 64);
    EXPECT_TRUE(net_channels_unregister(3));
    EXPECT_FALSE(net_channels_unregister(3));
    EXPECT_FALSE(net_channels_unregister(0));
    EXPECT_FALSE(net_channels_unregister(65));
    EXPECT_EQ(net_channels_find("c3"), 0);
    // Id 3 is the only free slot, so it is reused instead of the registration failing for lack of
    // room.
    EXPECT_EQ(net_channels_register(nullptr, "again", NET_CHANNEL_DATAGRAM, record, &r), 3);
    EXPECT_EQ(net_channels_find("again"), 3);
}

TEST_F(Channels, EnvelopesLimitsAndTable) {
    Received r;
    server_transport();
    uint16_t reliable = net_channels_register(nullptr, "mod:big", NET_CHANNEL_RELIABLE, record, &r);
    uint16_t datagram = net_channels_register(nullptr, "mod:fast", NET_CHANNEL_DATAGRAM, record, &r);
    ASSERT_EQ(reliable, 1);
    ASSERT_EQ(datagram, 2);
    uint8_t peer[16] = {7};
    std::vector<uint8_t> payload(1401, 0xab);
    // 1401 bytes exceeds the datagram payload limit, while 1400 is accepted; the sent envelope is
    // 2 id bytes plus 1400, giving 1402.
    EXPECT_FALSE(net_channels_send(datagram, peer, payload.data(), 1401));
    EXPECT_TRUE(net_channels_send(datagram, peer, payload.data(), 1400));
    ASSERT_EQ(network.sent.size(), 1u);
    EXPECT_FALSE(network.sent[0].first);
    EXPECT_EQ(network.sent[0].second.size(), 1402u);
    // Channel 2 as little-endian u16 gives bytes 2, 0; a datagram channel sends with reliable
    // false.
    EXPECT_EQ(network.sent[0].second[0], 2);
    EXPECT_EQ(network.sent[0].second[1], 0);
    EXPECT_TRUE(net_channels_broadcast(reliable, "hi", 2));
    ASSERT_EQ(network.broadcast.size(), 1u);
    EXPECT_TRUE(network.broadcast[0].first);
    // The broadcast envelope carries channel 1, and reliable is true because the channel was
    // registered reliable.
    EXPECT_EQ(network.broadcast[0].second, (std::vector<uint8_t>{1, 0, 'h', 'i'}));
    EXPECT_FALSE(net_channels_send(9, peer, "x", 1)) << "free slot";
    EXPECT_FALSE(net_channels_send(reliable, peer, nullptr, 3));

    uint8_t bytes[4354];
    NetBuffer w;
    net_buffer_write_init(&w, bytes, sizeof bytes);
    ASSERT_TRUE(net_channels_table_write(&w));
    // Table layout: count 2, then per channel its u16 id, u16 name length and name bytes;
    // "mod:big" has length 7 and "mod:fast" length 8.
    std::vector<uint8_t> expected = {2, 0, 1, 0, 7, 0};
    expected.insert(expected.end(), {'m', 'o', 'd', ':', 'b', 'i', 'g', 2, 0, 8, 0});
    expected.insert(expected.end(), {'m', 'o', 'd', ':', 'f', 'a', 's', 't'});
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + w.position), expected);

    NetPeerInfo info;
    ASSERT_TRUE(net_channels_peer_info(peer, &info));
    EXPECT_STREQ(info.name, "peer");
}

TEST_F(Channels, ReceiveRoutesByWireId) {
    Received r;
    server_transport();
    ASSERT_EQ(net_channels_register(nullptr, "a", NET_CHANNEL_RELIABLE, record, &r), 1);
    receive({1, 0, 'x', 'y'});
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.channel, 1);
    EXPECT_EQ(r.payload, "xy");
    // Id 0, id 65 and unregistered id 5 are all dropped, and {1} is too short to hold the 2-byte
    // id.
    for (auto body : {std::vector<uint8_t>{0, 0, 'x'}, {65, 0, 'x'}, {5, 0, 'x'}, {1}}) receive(body);
    EXPECT_EQ(r.calls, 1) << "wire id 0, 65, a free slot and a short body are ignored";
}

TEST_F(Channels, ClientMatchesThePeersTableByName) {
    Received r;
    client_transport();
    uint16_t local = net_channels_register(nullptr, "mod:chat", NET_CHANNEL_RELIABLE, record, &r);
    ASSERT_EQ(local, 1);
    uint8_t peer[16] = {};
    // On a client the local id alone is not enough: a send needs the peer's table to list the same
    // name.
    EXPECT_FALSE(net_channels_send(local, peer, "x", 1)) << "the peer offers no such channel yet";
    // The server's table: mod:chat is its channel 5.
    std::vector<uint8_t> table = {2, 0, 3, 0, 3, 0, 'o', 'd', 'd', 5, 0, 8, 0};
    table.insert(table.end(), {'m', 'o', 'd', ':', 'c', 'h', 'a', 't'});
    NetBuffer b;
    net_buffer_read_init(&b, table.data(), table.size());
    ASSERT_TRUE(net_channels_table_read(&b));
    EXPECT_TRUE(net_channels_send(local, peer, "x", 1));
    ASSERT_EQ(network.sent.size(), 1u);
    // The envelope uses the peer's id 5, not local id 1.
    EXPECT_EQ(network.sent[0].second, (std::vector<uint8_t>{5, 0, 'x'}));
    receive({5, 0, 'z'});
    // Incoming peer id 5 is mapped back to local channel 1 by name.
    EXPECT_EQ(r.channel, local);
    EXPECT_EQ(r.payload, "z");
    net_channels_table_clear();
    // Clearing the table drops the name match, so sends fail again.
    EXPECT_FALSE(net_channels_send(local, peer, "x", 1));
}

namespace {
// Shared between the test thread and the receiver thread, hence atomic.
std::atomic<bool> g_in_handler{false};
std::atomic<bool> g_release{false};
void slow_handler(void *, uint16_t, const uint8_t *, const uint8_t *, size_t, void *) {
    g_in_handler = true;
    while (!g_release) thread_sleep_ms(1);
    // The 20 ms sleep keeps the flag true after release, so an unregister that did not wait would
    // still see it set.
    thread_sleep_ms(20);
    g_in_handler = false;
}
} // namespace

TEST_F(Channels, UnregisterWaitsForARunningHandler) {
    server_transport();
    ASSERT_EQ(net_channels_register(nullptr, "slow", NET_CHANNEL_RELIABLE, slow_handler, nullptr), 1);
    std::thread receiver([] { receive({1, 0}); });
    while (!g_in_handler) thread_sleep_ms(1);
    g_release = true;
    // Called while the handler is still inside its sleep; this call must block until the handler
    // returns.
    EXPECT_TRUE(net_channels_unregister(1));
    EXPECT_FALSE(g_in_handler) << "unregister returned while the handler still ran";
    receiver.join();
}
