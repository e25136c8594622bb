// The server network in-process, with recording hooks and loopback clients:
// reach and rate checks, movement rules, corrections, the teleport guard,
// the output cap, status changes and the plugin channel transport.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/mem.h"
#include "engine/thread.h"
#include "engine/time.h"
#include "engine/uuid.h"
#include "net/channels.h"
#include "net/server.h"
#include "net/server_internal.h"
#include "net/socket.h"

namespace {

// Returns a port that is free for both TCP and UDP on loopback: it binds a stream socket to port 0
// to get an ephemeral port, then checks that a datagram socket can bind the same number, since the
// server listens on both. It gives up after 50 tries and returns 0, which SetUp rejects.
uint16_t free_port() {
    for (int i = 0; i < 50; i++) {
        Socket *t = socket_create(SOCKET_IPV4, SOCKET_STREAM);
        socket_bind(t, "127.0.0.1", 0);
        uint16_t port = socket_local_port(t);
        socket_destroy(t);
        Socket *u = socket_create(SOCKET_IPV4, SOCKET_DATAGRAM);
        bool ok = socket_bind(u, "127.0.0.1", port);
        socket_destroy(u);
        if (ok) return port;
    }
    return 0;
}

// What the hooks saw.
struct Recorder {
    // Guards calls, which the hooks append to and the test reads through count.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Counts every call to on_move, including rejected moves; atomic so the test can read it
    // without the mutex.
    std::atomic<int> moves{0};
    // Returned by on_move as the validator's verdict on each move.
    bool move_verdict = true;
    double correct_y = 0; // when non-zero, validated moves get this y
    void add(const std::string &call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // Counts entries that start with prefix (rfind at position 0). So "chunk" counts every chunk
    // request, and "block 13" also matches "block 13 god".
    size_t count(const std::string &prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const std::string &c : calls)
            if (c.rfind(prefix, 0) == 0) n++;
        return n;
    }
};

void on_chunk(const uint8_t *, uint16_t dim, int32_t x, int32_t y, int32_t z, void *user) {
    ((Recorder *)user)->add("chunk " + std::to_string(dim) + " " + std::to_string(x) + " " + std::to_string(y) + " " +
                            std::to_string(z));
}
void on_block(const uint8_t *, uint16_t, const PacketBlockAction *a, bool god, void *user) {
    ((Recorder *)user)->add("block " + std::to_string(a->x) + (god ? " god" : ""));
}
void on_use(const uint8_t *, uint16_t, const PacketItemUse *u, bool, const double *, void *user) {
    ((Recorder *)user)->add("use " + std::to_string(u->x));
}
bool on_move(const uint8_t *, PacketPlayerMove *move, void *user) {
    Recorder *r = (Recorder *)user;
    r->moves++;
    r->add("move " + std::to_string(move->sequence));
    // Rewrites the move in place. The correction test expects this changed position to be sent
    // back to the client.
    if (r->correct_y != 0) move->y = r->correct_y;
    return r->move_verdict;
}
// Accepts every session at a fixed spawn of (0.5, 70, 0.5); returning 0 is the status that join
// asserts. Only the name "god" gets god mode.
uint8_t on_auth(const NetSessionInfo *info, uint8_t *player, SpawnAnswer *spawn, void *) {
    spawn->valid = true;
    spawn->x = 0.5;
    spawn->y = 70.0;
    spawn->z = 0.5;
    spawn->godmode = std::strcmp(info->name, "god") == 0;
    return 0;
}
void on_plugin(void *, uint16_t channel, const uint8_t *, const uint8_t *payload, size_t length, void *user) {
    ((Recorder *)user)->add("plugin " + std::to_string(channel) + " " + std::string((const char *)payload, length));
}

// A blocking loopback client speaking frames and datagrams.
struct Client {
    Socket *tcp = nullptr;
    Socket *udp = nullptr;
    uint16_t port;
    std::vector<uint8_t> in;
    uint8_t player[16]{};
    uint32_t token = 0;

    explicit Client(uint16_t port_) : port(port_) {
        tcp = socket_create(SOCKET_IPV4, SOCKET_STREAM);
        socket_connect(tcp, "127.0.0.1", port);
        // Non-blocking after connect, so send retries partial writes and expect polls with a
        // deadline.
        socket_nonblocking_set(tcp, true);
    }
    ~Client() {
        socket_destroy(tcp);
        socket_destroy(udp);
    }
    void send(uint16_t type, const std::vector<uint8_t> &body) {
        // Each frame is a 6-byte header written by packet_frame_header_write, followed by the
        // body.
        std::vector<uint8_t> bytes(6 + body.size());
        packet_frame_header_write(bytes.data(), (uint32_t)body.size(), type);
        if (!body.empty()) std::memcpy(bytes.data() + 6, body.data(), body.size());
        size_t sent = 0;
        while (sent < bytes.size()) {
            long n = socket_send(tcp, bytes.data() + sent, bytes.size() - sent);
            if (n > 0) sent += (size_t)n;
            else thread_sleep_ms(1);
        }
    }
    template <class P> void send(uint16_t type, bool (*writer)(NetBuffer *, const P *), const P &packet) {
        std::vector<uint8_t> bytes(4096);
        NetBuffer b;
        net_buffer_write_init(&b, bytes.data(), bytes.size());
        // A fatal assertion in this helper returns only from the helper, so a failed write sends
        // nothing.
        ASSERT_TRUE(writer(&b, &packet));
        bytes.resize(b.position);
        send(type, bytes);
    }
    // The next frame of `type` within `ms` (others are dropped); false on
    // time-out or close. `closed` tells which.
    bool expect(uint16_t type, std::vector<uint8_t> *body, int ms = 2000, bool *closed = nullptr) {
        uint64_t deadline = time_monotonic_ms_get() + (uint64_t)ms;
        if (closed) *closed = false;
        for (;;) {
            // Takes whole frames from the front of in. A partial frame stays buffered for the next
            // recv.
            while (in.size() >= 6) {
                uint32_t length;
                uint16_t t;
                packet_frame_header_read(in.data(), &length, &t);
                if (in.size() < 6 + length) break;
                std::vector<uint8_t> payload(in.begin() + 6, in.begin() + 6 + length);
                in.erase(in.begin(), in.begin() + 6 + length);
                // Frames of other types are discarded here, so a later expect for them will not
                // see them.
                if (t == type) {
                    if (body) *body = std::move(payload);
                    return true;
                }
            }
            if (time_monotonic_ms_get() > deadline) return false;
            uint8_t chunk[65536];
            long n = socket_recv(tcp, chunk, sizeof chunk);
            if (n > 0) in.insert(in.end(), chunk, chunk + n);
            else if (n == -2) thread_sleep_ms(1);
            else {
                // Any other result (0 or an error) is treated as a closed connection.
                if (closed) *closed = true;
                return false;
            }
        }
    }
    bool closed_within(int ms) {
        bool closed = false;
        // Waits for type 0xffff, which these tests never otherwise wait for. It returns only on
        // deadline or close, and closed tells which.
        expect(0xffff, nullptr, ms, &closed);
        return closed;
    }
    // Handshake, ASSETS_REQUEST and the sync up to ASSETS_END.
    void join(const char *name) {
        PacketHandshakeRequest request{};
        request.protocol_version = PACKET_PROTOCOL_VERSION;
        uuid_v4_generate(request.client_uuid);
        std::strcpy(request.name, name);
        send(PACKET_HANDSHAKE_REQUEST, packet_handshake_request_write, request);
        std::vector<uint8_t> body;
        // ASSERT in a void helper ends only join; the calling test continues even if the handshake
        // failed.
        ASSERT_TRUE(expect(PACKET_HANDSHAKE_RESPONSE, &body));
        NetBuffer b;
        net_buffer_read_init(&b, body.data(), body.size());
        PacketHandshakeResponse response;
        ASSERT_TRUE(packet_handshake_response_read(&b, &response));
        ASSERT_EQ(response.status, 0);
        // Keeps the server-assigned player id and session token. Tests address the player by the
        // id; the datagram ping carries the token.
        std::memcpy(player, response.player_uuid, 16);
        token = response.session_token;
        PacketAssetsRequest assets{};
        send(PACKET_ASSETS_REQUEST, packet_assets_request_write, assets);
        ASSERT_TRUE(expect(PACKET_ASSETS_END, nullptr));
    }
    void move(double x, double y, double z, uint32_t sequence) {
        PacketPlayerMove m{};
        m.x = x;
        m.y = y;
        m.z = z;
        m.sequence = sequence;
        send(PACKET_PLAYER_MOVE, packet_player_move_write, m);
    }
    void chunk(uint16_t dim, int32_t x, int32_t y, int32_t z) {
        send(PACKET_CHUNK_REQUEST, packet_chunk_request_write, PacketChunkRequest{dim, x, y, z});
    }
    // A PING round trip: everything sent before it has been handled.
    void sync_point() {
        PacketPing ping{42};
        send(PACKET_PING, packet_ping_write, ping);
        // Works only because the server answers PING in order on the same stream after earlier
        // frames.
        ASSERT_TRUE(expect(PACKET_PONG, nullptr));
    }
};

struct ServerFixture : ::testing::Test {
    Recorder recorder;
    ServerNetwork *network = nullptr;
    uint16_t port = 0;
    void SetUp() override {
        // Channels are set up before the network is created and shut down after it is destroyed,
        // the reverse order in TearDown.
        net_channels_init();
        port = free_port();
        ASSERT_NE(port, 0);
        ServerNetworkConfig config{};
        config.port = port;
        std::strcpy(config.bind_address, "127.0.0.1");
        config.max_players = 8;
        config.tick_rate = 20;
        // Authentication has no user data; the other hooks record into recorder.
        config.hooks.authenticate = {on_auth, nullptr};
        config.hooks.chunk_request = {on_chunk, &recorder};
        config.hooks.block_action = {on_block, &recorder};
        config.hooks.item_use = {on_use, &recorder};
        config.hooks.move_validate = {on_move, &recorder};
        network = server_network_create(&config);
        ASSERT_NE(network, nullptr);
        // Marks the server ready before any client joins. The status test turns this off to see
        // the loading status.
        server_network_ready_set(network, true);
    }
    void TearDown() override {
        server_network_destroy(network);
        net_channels_shutdown();
    }
};

} // namespace

TEST_F(ServerFixture, ChunkRequestsNeedReachAndAreRateLimited) {
    Client c(port);
    // Reach in this test is 5 chunks per axis from chunk (0, 1, 0) in dimension 0. (5, 1, -5) and
    // y -4 pass, while x 6, y -5 and dimension 1 are refused.
    c.join("alice"); // at (0.5, 70, 0.5): chunk (0, 1, 0)
    c.chunk(0, 5, 1, -5);
    c.chunk(0, 6, 1, 0);
    c.chunk(0, 0, -4, 0);
    c.chunk(0, 0, -5, 0);
    c.chunk(1, 0, 1, 0);
    c.sync_point();
    EXPECT_EQ(recorder.count("chunk"), 2u);
    EXPECT_EQ(recorder.count("chunk 0 5 1 -5"), 1u);
    EXPECT_EQ(recorder.count("chunk 0 0 -4 0"), 1u);
    // 512 requests per second pass; the rest of the window is dropped.
    thread_sleep_ms(1050);
    for (int i = 0; i < 600; i++) c.chunk(0, 0, 1, 0);
    c.sync_point();
    size_t served = recorder.count("chunk 0 0 1 0");
    EXPECT_EQ(served, 512u);
    // After another full window the limit is reset, so exactly one more request is served.
    thread_sleep_ms(1050);
    c.chunk(0, 0, 1, 0);
    c.sync_point();
    EXPECT_EQ(recorder.count("chunk 0 0 1 0"), served + 1);
}

TEST_F(ServerFixture, EditReachUnlessGodModeAndUseReach) {
    Client c(port), god(port);
    c.join("alice");
    god.join("god");
    PacketBlockAction near{}, far{};
    // near is inside edit reach; far (centre 13.5, 13 cells away) is refused unless the sender has
    // god mode.
    near.x = 10; // centre 10.5: 10 cells from x 0.5
    near.y = 69;
    far.x = 13;
    far.y = 69;
    c.send(PACKET_BLOCK_ACTION, packet_block_action_write, near);
    c.send(PACKET_BLOCK_ACTION, packet_block_action_write, far);
    god.send(PACKET_BLOCK_ACTION, packet_block_action_write, far);
    PacketItemUse use{};
    use.x = 60;
    use.y = 69;
    // Item use has a longer reach: x 60 (60 cells) passes, x 70 is refused.
    c.send(PACKET_ITEM_USE, packet_item_use_write, use);
    use.x = 70;
    c.send(PACKET_ITEM_USE, packet_item_use_write, use);
    c.sync_point();
    god.sync_point();
    EXPECT_EQ(recorder.count("block 10"), 1u);
    EXPECT_EQ(recorder.count("block 13 god"), 1u);
    // Prefix count: "block 13 god" is the only match, so alice's action at 13 never reached the
    // hook.
    EXPECT_EQ(recorder.count("block 13"), 1u) << "only the god-mode action at 13 cells";
    EXPECT_EQ(recorder.count("use 60"), 1u);
    EXPECT_EQ(recorder.count("use 70"), 0u);
}

TEST_F(ServerFixture, MoveSequencesCorrectionsAndTheTeleportGuard) {
    Client c(port);
    c.join("alice");
    c.move(1.5, 70, 0.5, 7);
    // Sequence 5 is below the last accepted 7 and never reaches the validator. Sequence 0 is
    // exempt from ordering.
    c.move(2.5, 70, 0.5, 5); // older: dropped
    c.move(3.5, 70, 0.5, 0); // unnumbered: always considered
    c.sync_point();
    EXPECT_EQ(recorder.count("move 7"), 1u);
    EXPECT_EQ(recorder.count("move 5"), 0u);
    EXPECT_EQ(recorder.count("move 0"), 1u);

    // The validator lifts the player: the client is told where it stands.
    recorder.correct_y = 75.0;
    c.move(4.5, 70, 0.5, 8);
    std::vector<uint8_t> body;
    // The validator changed y from 70 to 75, so the server sends a PLAYER_MOVE with the validated
    // position. Its sequence is 0 here.
    ASSERT_TRUE(c.expect(PACKET_PLAYER_MOVE, &body));
    NetBuffer b;
    net_buffer_read_init(&b, body.data(), body.size());
    PacketPlayerMove correction;
    ASSERT_TRUE(packet_player_move_read(&b, &correction));
    EXPECT_EQ(correction.x, 4.5);
    EXPECT_EQ(correction.y, 75.0);
    EXPECT_EQ(correction.sequence, 0u);
    recorder.correct_y = 0;

    // Within 2 s of a teleport, moves far from the target are ignored.
    ASSERT_TRUE(server_network_player_teleport(network, c.player, 500.5, 80, 500.5, 0));
    // The teleport itself arrives as a PLAYER_MOVE; it is consumed so later expects see only new
    // frames.
    ASSERT_TRUE(c.expect(PACKET_PLAYER_MOVE, &body));
    int before = recorder.moves;
    c.move(4.5, 70, 0.5, 9);
    c.sync_point();
    // The move at 4.5 is far from the teleport target (500.5, 80, 500.5), so it is dropped before
    // the validator runs.
    EXPECT_EQ(recorder.moves, before);
    c.move(501.5, 80, 500.5, 10);
    c.sync_point();
    // One cell from the target, this move passes to the validator, and the stored position below
    // follows it.
    EXPECT_EQ(recorder.moves, before + 1);
    NetPlayerInfo *players = nullptr;
    ASSERT_EQ(server_network_players_get(network, &players), 1u);
    EXPECT_EQ(players[0].x, 501.5);
    // The player list is returned in memory that the caller releases with mem_free.
    mem_free(players);
}

TEST_F(ServerFixture, PlayerStateGoesToOthersByDatagram) {
    Client a(port), b(port);
    a.join("alice");
    b.join("bob");
    // bob's UDP port becomes known through a datagram ping with its token.
    b.udp = socket_create(SOCKET_IPV4, SOCKET_DATAGRAM);
    socket_bind(b.udp, "127.0.0.1", 0);
    // Datagram layout built here: 2-byte type, 4-byte session token, 8-byte value; 14 bytes in
    // host byte order.
    uint8_t ping[14];
    uint16_t type = PACKET_PING;
    uint64_t value = 1;
    std::memcpy(ping, &type, 2);
    std::memcpy(ping + 2, &b.token, 4);
    std::memcpy(ping + 6, &value, 8);
    socket_send_to(b.udp, ping, sizeof ping, "127.0.0.1", port);
    socket_nonblocking_set(b.udp, true);
    uint8_t in[1500];
    long got = -2;
    // Polls up to about 2 s. The expected 10-byte reply is a 2-byte type plus the 8-byte value,
    // and proves the server tied this UDP address to bob.
    for (int i = 0; i < 2000 && got < 0; i++, thread_sleep_ms(1)) got = socket_recv_from(b.udp, in, sizeof in, nullptr, 0, nullptr);
    ASSERT_EQ(got, 10);
    a.move(2.5, 71, 3.5, 1);
    got = -2;
    // alice's move reaches bob as a datagram: a 2-byte type followed by a player state of
    // PACKET_PLAYER_STATE_SIZE bytes.
    for (int i = 0; i < 2000 && got < 0; i++, thread_sleep_ms(1)) got = socket_recv_from(b.udp, in, sizeof in, nullptr, 0, nullptr);
    ASSERT_EQ(got, 2 + (long)PACKET_PLAYER_STATE_SIZE);
    NetBuffer r;
    net_buffer_read_init(&r, in + 2, (size_t)got - 2);
    PacketPlayerState state;
    ASSERT_TRUE(packet_player_state_read(&r, &state));
    EXPECT_EQ(std::memcmp(state.player_uuid, a.player, 16), 0);
    EXPECT_EQ(state.move.z, 3.5);
    EXPECT_EQ(state.move.sequence, 1u);
}

TEST_F(ServerFixture, ReadySetFalseSendsLoadingStatus) {
    Client c(port);
    c.join("alice");
    server_network_ready_set(network, false);
    std::vector<uint8_t> body;
    ASSERT_TRUE(c.expect(PACKET_SERVER_STATUS, &body));
    NetBuffer b;
    net_buffer_read_init(&b, body.data(), body.size());
    PacketServerStatus status;
    ASSERT_TRUE(packet_server_status_read(&b, &status));
    EXPECT_EQ(status.state, 0);
    // Clearing ready pushes a status to joined clients: state 0, this text key and progress -1.
    EXPECT_STREQ(status.text, "base:loading.preparing_world");
    EXPECT_EQ(status.progress, -1.0f);
}

TEST_F(ServerFixture, AClientThatNeverReadsIsDroppedAtTheOutputCap) {
    Client c(port);
    c.join("alice");
    // Each payload is 8 MiB (8 << 20). At least 7 must be queued (56 MiB), but not all 16 (128
    // MiB), before the cap refuses more.
    std::vector<uint8_t> big(8u << 20, 0x5a);
    int queued = 0;
    for (int i = 0; i < 16; i++)
        if (server_network_send_reliable(network, c.player, PACKET_PLUGIN, big.data(), big.size())) queued++;
    EXPECT_LT(queued, 16);
    EXPECT_GE(queued, 7);
    // Waits up to 200 × 5 ms for the server to drop the client that never reads.
    for (int i = 0; i < 200 && server_network_client_count_get(network) != 0; i++) thread_sleep_ms(5);
    EXPECT_EQ(server_network_client_count_get(network), 0u);
}

TEST_F(ServerFixture, PluginChannelsTravelBothWays) {
    Client c(port);
    c.join("alice");
    uint16_t id = net_channels_register(nullptr, "test:echo", NET_CHANNEL_RELIABLE, on_plugin, &recorder);
    // The first channel registered after net_channels_init gets id 1.
    ASSERT_EQ(id, 1);
    std::vector<uint8_t> body;
    ASSERT_TRUE(c.expect(PACKET_PLUGIN_CHANNELS, &body)) << "registering re-sends the table";
    // The channel table body here is 15 bytes, 9 of them the name "test:echo".
    EXPECT_EQ(body.size(), 2u + 2u + 2u + 9u);
    // A plugin frame body is the 2-byte channel id (1 as bytes 1, 0) followed by the payload.
    c.send(PACKET_PLUGIN, {1, 0, 'h', 'i'});
    c.sync_point();
    EXPECT_EQ(recorder.count("plugin 1 hi"), 1u);
    ASSERT_TRUE(net_channels_send(id, c.player, "yo", 2));
    ASSERT_TRUE(c.expect(PACKET_PLUGIN, &body));
    // Outgoing plugin data uses the same layout: channel id bytes, then "yo".
    EXPECT_EQ(body, (std::vector<uint8_t>{1, 0, 'y', 'o'}));
    NetPeerInfo info;
    ASSERT_TRUE(net_channels_peer_info(c.player, &info));
    EXPECT_STREQ(info.name, "alice");
    EXPECT_TRUE(info.in_game);
    EXPECT_TRUE(net_channels_unregister(id));
}

TEST_F(ServerFixture, HooksCanBeReplacedWhileRunning) {
    Client c(port);
    c.join("alice");
    ServerNetworkHooks hooks;
    // Takes a copy of the current hooks, clears only chunk_request and installs the set again; the
    // other hooks stay as they were.
    server_network_hooks_get(network, &hooks);
    hooks.chunk_request = {};
    server_network_hooks_set(network, &hooks);
    c.chunk(0, 0, 1, 0);
    c.sync_point();
    EXPECT_EQ(recorder.count("chunk"), 0u) << "a missing hook drops the request";
    // A dropped request leaves the connection open, so no close is seen within 50 ms.
    EXPECT_FALSE(c.closed_within(50));
}

TEST(ServerText, ControlCharactersAreRemoved) {
    struct Case {
        const char *in, *out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"a\x1b[31mb", "a[31mb"},
        {"tab\there\r\n", "tabhere"},
        {"del\x7f", "del"},
        {"c1\xc2\x9b" "x", "c1x"},
        {"caf\xc3\xa9 \xc2\xa0ok", "caf\xc3\xa9 \xc2\xa0ok"},
    };
    for (const Case &c : cases) {
        std::string text = c.in;
        // Cleans in place and returns the new length, checked against the expected string.
        size_t n = server_network_text_clean(text.data());
        EXPECT_STREQ(text.c_str(), c.out);
        EXPECT_EQ(n, std::strlen(c.out));
    }
}

TEST(ServerAssets, BundleNamesAndKeys) {
    char name[256];
    // The key's colon becomes a slash and the source file's extension is appended.
    ASSERT_TRUE(net_asset_bundle_name("base:blocks/stone", 0, "assets/base/blocks/stone.json", name, sizeof name));
    EXPECT_STREQ(name, "base/blocks/stone.json");
    ASSERT_TRUE(net_asset_bundle_name("base:shaders/sky.frag", 4, nullptr, name, sizeof name));
    EXPECT_STREQ(name, "base/shaders/sky.frag");
    // Only the final extension of the file name counts: ".txt" from "file.tar.txt", ignoring the
    // dot in "x.y".
    ASSERT_TRUE(net_asset_bundle_name("m:a", 1, "x.y/dir/file.tar.txt", name, sizeof name));
    EXPECT_STREQ(name, "m/a.txt");
    EXPECT_FALSE(net_asset_bundle_name("nocolon", 0, "a.json", name, sizeof name));
    // The only dot in "dir.d/noext" is in a directory, so the file has no extension and the name
    // is refused.
    EXPECT_FALSE(net_asset_bundle_name("a:b", 0, "dir.d/noext", name, sizeof name));
    // With no source path, type 0 fails, while the type 4 call above keeps the key's own
    // extension.
    EXPECT_FALSE(net_asset_bundle_name("a:b", 0, nullptr, name, sizeof name));
    // "a/" + 249 × 'x' + ".json" is 256 characters, one too many for the 256-byte buffer with its
    // terminator. One character fewer fits.
    std::string long_key = "a:" + std::string(249, 'x');
    EXPECT_FALSE(net_asset_bundle_name(long_key.c_str(), 0, "f.json", name, sizeof name)) << "256 bytes";
    long_key.pop_back();
    EXPECT_TRUE(net_asset_bundle_name(long_key.c_str(), 0, "f.json", name, sizeof name)) << "255 bytes";
    // Key: FNV-1a of the name, XOR the content hash, then the SplitMix64 finaliser.
    uint64_t x = 0xcbf29ce484222325ull;
    for (const char *p = "a/b.json"; *p; p++) x = (x ^ (uint8_t)*p) * 0x100000001b3ull;
    x ^= 77;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    EXPECT_EQ(net_asset_bundle_key("a/b.json", 77), x);
}
