// Catalogue, frame and datagram headers, the growing writer, and the session
// packet bodies: golden bytes in both directions and the hostile-input limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "net/packet.h"
#include "net/packet_world.h"
#include "packet_golden.h"

using golden::Bytes;
using golden::Row;

namespace {

// -- Catalogue ------------------------------------------------------------------------

TEST(PacketCatalogue, UnassignedNumbersAreUnknown) {
    // Zero, the top value and the numbers just outside the assigned ranges (around 51 and 100–101)
    // have no catalogue entry, and both lookups must agree: the name lookup gives "UNKNOWN" and
    // the info lookup gives null.
    for (uint16_t type : {0, 52, 99, 102, 65535}) {
        EXPECT_STREQ(packet_type_name(type), "UNKNOWN") << type;
        EXPECT_EQ(packet_info(type), nullptr) << type;
    }
    EXPECT_STREQ(packet_type_name(100), "DISCOVERY_REQUEST");
    EXPECT_STREQ(packet_type_name(101), "DISCOVERY_RESPONSE");
    EXPECT_STREQ(packet_type_name(1), "HANDSHAKE_REQUEST");
    EXPECT_STREQ(packet_type_name(51), "PLUGIN");
}

TEST(PacketCatalogue, DirectionsAndTransports) {
    struct Case {
        uint16_t type;
        uint8_t direction, to_server, to_client;
    };
    // A direction's transport field is a bit mask, where 0 means the packet never travels that
    // way; A allows both TCP and UDP.
    const uint8_t T = PACKET_TCP, U = PACKET_UDP, A = PACKET_TCP | PACKET_UDP;
    const Case cases[] = {
        {PACKET_HANDSHAKE_REQUEST, PACKET_TO_SERVER, T, 0},
        {PACKET_PING, PACKET_TO_SERVER, A, 0},
        {PACKET_PONG, PACKET_TO_CLIENT, 0, A},
        {PACKET_PLAYER_MOVE, PACKET_BOTH, A, T},
        {PACKET_PLAYER_STATE, PACKET_TO_CLIENT, 0, U},
        {PACKET_MESSAGE, PACKET_BOTH, T, T},
        {PACKET_GODMODE, PACKET_BOTH, T, T},
        {PACKET_PLAYER_RENAME, PACKET_BOTH, T, T},
        {PACKET_PLUGIN, PACKET_BOTH, A, A},
        {PACKET_DISCOVERY_REQUEST, PACKET_TO_SERVER, U, 0},
        {PACKET_DISCOVERY_RESPONSE, PACKET_TO_CLIENT, 0, U},
        {PACKET_BLOCK_ENTITY_INTERACT, PACKET_TO_SERVER, T, 0},
        {PACKET_MULTIBLOCK_STATE, PACKET_TO_CLIENT, 0, T},
    };
    for (const Case &c : cases) {
        const PacketInfo *info = packet_info(c.type);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->type, c.type);
        EXPECT_EQ(info->direction, c.direction) << info->name;
        EXPECT_EQ(info->to_server, c.to_server) << info->name;
        EXPECT_EQ(info->to_client, c.to_client) << info->name;
    }
    // Every assigned type travels at least one way.
    for (uint32_t type = 0; type <= 0xFFFF; type++) {
        const PacketInfo *info = packet_info((uint16_t)type);
        if (!info) continue;
        EXPECT_NE(info->to_server | info->to_client, 0) << info->name;
    }
}

// -- Frames and datagrams --------------------------------------------------------------

TEST(PacketFrame, HeaderBytes) {
    // Frame header is 6 bytes: a u32 little-endian body length, then a u16 type. For example, 70
    // is 0x46 and 12 is 0x0C.
    uint8_t header[6];
    ASSERT_TRUE(packet_frame_header_write(header, 70, 12));
    EXPECT_EQ(std::vector<uint8_t>(header, header + 6), (std::vector<uint8_t>{0x46, 0x00, 0x00, 0x00, 0x0C, 0x00}));
    uint32_t length = 0;
    uint16_t type = 0;
    ASSERT_TRUE(packet_frame_header_read(header, &length, &type));
    EXPECT_EQ(length, 70u);
    EXPECT_EQ(type, 12);
}

TEST(PacketFrame, LengthLimit) {
    uint8_t header[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(packet_frame_header_write(header, PACKET_FRAME_PAYLOAD_MAX, 9));
    uint32_t length = 0;
    // The type output may be null when only the length is wanted.
    EXPECT_TRUE(packet_frame_header_read(header, &length, nullptr));
    EXPECT_EQ(length, PACKET_FRAME_PAYLOAD_MAX);

    uint8_t before[6];
    std::memcpy(before, header, 6);
    // One past the maximum is refused, and the header bytes set by the earlier write must stay
    // exactly as they were.
    EXPECT_FALSE(packet_frame_header_write(header, PACKET_FRAME_PAYLOAD_MAX + 1, 9));
    EXPECT_EQ(std::memcmp(before, header, 6), 0) << "a refused header writes nothing";

    // Little-endian 0x00800001 equals PACKET_FRAME_PAYLOAD_MAX + 1, so the maximum is 8,388,608.
    const uint8_t oversized[6] = {0x01, 0x00, 0x80, 0x00, 0x09, 0x00}; // 8,388,609
    uint16_t type = 0;
    EXPECT_FALSE(packet_frame_header_read(oversized, &length, &type));
    EXPECT_EQ(length, PACKET_FRAME_PAYLOAD_MAX + 1) << "the length is still reported for the log line";
    EXPECT_EQ(type, 9);
}

// A datagram header is a u16 type, plus a u32 token only when a client sends a session packet. A
// client's DISCOVERY_REQUEST and every server-to-client datagram carry no token.
TEST(PacketDatagram, TokensOnlyOnClientSessionPackets) {
    struct Case {
        uint16_t type;
        bool from_client;
        Bytes bytes;
    };
    const Case cases[] = {
        {PACKET_PING, true, Bytes().u16(6).u32(0xA1B2C3D4)},
        {PACKET_PLAYER_MOVE, true, Bytes().u16(15).u32(0xA1B2C3D4)},
        {PACKET_PLUGIN, true, Bytes().u16(51).u32(0xA1B2C3D4)},
        {PACKET_DISCOVERY_REQUEST, true, Bytes().u16(100)},
        {PACKET_PONG, false, Bytes().u16(7)},
        {PACKET_PLUGIN, false, Bytes().u16(51)},
        {PACKET_PLAYER_STATE, false, Bytes().u16(16)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(packet_type_name(c.type));
        // A case has a token exactly when its expected bytes are 6 long: 2 type bytes plus 4 token
        // bytes.
        bool token = c.bytes.size() == 6;
        PacketDatagramHeader header{c.type, token ? 0xA1B2C3D4u : 0u};
        EXPECT_EQ(
            golden::written([&](NetBuffer *b) { return packet_datagram_header_write(b, &header, c.from_client); }),
            c.bytes.v);
        NetBuffer reader = golden::reader_over(c.bytes);
        PacketDatagramHeader got{};
        ASSERT_TRUE(packet_datagram_header_read(&reader, &got, c.from_client));
        EXPECT_EQ(got.type, c.type);
        EXPECT_EQ(got.token, header.token);
    }
}

TEST(PacketDatagram, PingDatagramWithBody) {
    // A client's UDP PING: type, token, then the PING body.
    Bytes datagram = Bytes().u16(6).u32(77).u64(0x0102030405060708ull);
    NetBuffer reader = golden::reader_over(datagram);
    PacketDatagramHeader header{};
    PacketPing ping{};
    ASSERT_TRUE(packet_datagram_header_read(&reader, &header, true));
    ASSERT_TRUE(packet_ping_read(&reader, &ping));
    EXPECT_EQ(header.token, 77u);
    EXPECT_EQ(ping.value, 0x0102030405060708ull);
}

TEST(PacketDatagram, OversizedOrShortRefused) {
    // Type and token are both present here, so the refusal comes from the 1501-byte total alone.
    Bytes big = Bytes().u16(6).fill(1499, 0);
    NetBuffer reader = golden::reader_over(big);
    PacketDatagramHeader header{};
    EXPECT_FALSE(packet_datagram_header_read(&reader, &header, true));
    Bytes one = Bytes().u8(6);
    reader = golden::reader_over(one);
    EXPECT_FALSE(packet_datagram_header_read(&reader, &header, false));
    // Four bytes cannot hold a client header's type plus its 4-byte token.
    Bytes no_token = Bytes().u16(6).u16(0);
    reader = golden::reader_over(no_token);
    EXPECT_FALSE(packet_datagram_header_read(&reader, &header, true));
    EXPECT_EQ(header.type, 0) << "a failed read leaves the header zeroed";
}

// -- Growing writer and batch counts ----------------------------------------------------

TEST(PacketGrow, DoublesUntilTheBodyFits) {
    std::vector<size_t> capacities;
    std::vector<uint8_t> out;
    auto write_10000 = [&](NetBuffer *b) {
        capacities.push_back(b->capacity);
        for (int i = 0; i < 10000; i++)
            net_buffer_write_u8(b, (uint8_t)i);
        return net_buffer_ok(b);
    };
    ASSERT_TRUE(packet_write_grow(out, write_10000));
    EXPECT_EQ(capacities, (std::vector<size_t>{4096, 8192, 16384}));
    ASSERT_EQ(out.size(), 10000u);
    EXPECT_EQ(out[9999], (uint8_t)9999);
}

// Twelve attempts run from 4096 up to 4096·2^11 = 8,388,608, which equals the frame payload limit.
// After the final failure out is emptied, and its earlier 1, 2, 3 are gone.
TEST(PacketGrow, GivesUpAfterTwelveAttempts) {
    std::vector<size_t> capacities;
    std::vector<uint8_t> out{1, 2, 3};
    auto never_fits = [&](NetBuffer *b) {
        capacities.push_back(b->capacity);
        net_buffer_write_bytes(b, nullptr, 0);
        b->failed = true;
        return false;
    };
    EXPECT_FALSE(packet_write_grow(out, never_fits));
    ASSERT_EQ(capacities.size(), 12u);
    EXPECT_EQ(capacities.back(), (size_t)PACKET_FRAME_PAYLOAD_MAX);
    EXPECT_TRUE(out.empty());
}

// The batch header goes in first with a placeholder count of 0 at offset 0. Once the bodies are
// written, packet_batch_count_patch overwrites that u16 with the real count of 2.
TEST(PacketBatch, CountPatchedAfterTheBodies) {
    uint8_t storage[256];
    NetBuffer b;
    net_buffer_write_init(&b, storage, sizeof storage);
    ASSERT_TRUE(packet_block_update_batch_header_write(&b, 0));
    PacketBlockUpdate update{};
    update.x = 1;
    ASSERT_TRUE(packet_block_update_write(&b, &update));
    ASSERT_TRUE(packet_block_update_write(&b, &update));
    ASSERT_TRUE(packet_batch_count_patch(&b, 0, 2));
    // Total length is the 2-byte count plus two fixed-size update bodies.
    EXPECT_EQ(b.position, 2 + 2 * PACKET_BLOCK_UPDATE_MIN_SIZE);
    NetBuffer reader;
    net_buffer_read_init(&reader, storage, b.position);
    std::vector<PacketBlockUpdate> updates;
    ASSERT_TRUE(packet_block_update_batch_read(&reader, &updates));
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1], update);
    // A u16 at position-1 would need a byte past what has been written, so the patch is refused.
    EXPECT_FALSE(packet_batch_count_patch(&b, b.position - 1, 2)) << "bytes not yet written";
}

// -- Session packets: golden bytes ------------------------------------------------------

bool chunk_equal(const PacketAssetChunk &a, const PacketAssetChunk &b) {
    // Compares the pointed-to bytes, not the pointers, because the reader points into the received
    // body rather than at the original buffer.
    return a.bundle_index == b.bundle_index && a.offset == b.offset && a.length == b.length &&
           std::memcmp(a.bytes, b.bytes, a.length) == 0;
}

bool plugin_equal(const PacketPlugin &a, const PacketPlugin &b) {
    return a.channel == b.channel && a.length == b.length && std::memcmp(a.payload, b.payload, a.length) == 0;
}

// Two bundles: the fourth field is the stored size (80 and 7), which the chunk tests use as the
// bound. Two obsolete keys, one of them the largest u64.
PacketAssetsManifest sample_manifest() {
    PacketAssetsManifest m;
    m.bundles.push_back({"base/blocks/stone.json", 0x1111222233334444ull, 120, 80, 1});
    m.bundles.push_back({"base/lang/en.json", 0xFEDCBA9876543210ull, 7, 7, 0});
    m.obsolete_keys = {0x0Aull, 0xFFFFFFFFFFFFFFFFull};
    return m;
}

// Each row pairs a filled record with bytes built by hand from the layout, so writer and reader
// are both checked against bytes that do not come from NetBuffer.
std::vector<Row> session_rows() {
    std::vector<Row> rows;
    uint8_t uuid_a[16], uuid_b[16];
    golden::uuid_fill(uuid_a, 0x10);
    golden::uuid_fill(uuid_b, 0xA0);

    // Handshake request layout: u32 version, 16 raw uuid bytes, then name and password as
    // u16-length strings.
    PacketHandshakeRequest hreq{};
    hreq.protocol_version = 48;
    std::memcpy(hreq.client_uuid, uuid_a, 16);
    TEXT_SET(hreq.name, "alice");
    TEXT_SET(hreq.password, "pw");
    rows.push_back(golden::row("HANDSHAKE_REQUEST", PACKET_HANDSHAKE_REQUEST, hreq, packet_handshake_request_write,
                               packet_handshake_request_read, Bytes().u32(48).raw(uuid_a, 16).str("alice").str("pw")));

    // Response layout: u8 status, two raw uuids, three f64 spawn coordinates, u16 dimension, u32
    // tick rate, u64 world tick and u32 session token.
    PacketHandshakeResponse hres{};
    hres.status = 0;
    std::memcpy(hres.player_uuid, uuid_a, 16);
    std::memcpy(hres.world_uuid, uuid_b, 16);
    hres.spawn_x = 0.5;
    hres.spawn_y = 64;
    hres.spawn_z = -12.25;
    hres.dimension = 2;
    hres.tick_rate = 20;
    hres.world_tick = 123456789012ull;
    hres.session_token = 0xDEADBEEF;
    rows.push_back(golden::row("HANDSHAKE_RESPONSE", PACKET_HANDSHAKE_RESPONSE, hres, packet_handshake_response_write,
                               packet_handshake_response_read,
                               Bytes()
                                   .u8(0)
                                   .raw(uuid_a, 16)
                                   .raw(uuid_b, 16)
                                   .f64(0.5)
                                   .f64(64)
                                   .f64(-12.25)
                                   .u16(2)
                                   .u32(20)
                                   .u64(123456789012ull)
                                   .u32(0xDEADBEEF)));

    PacketServerStatus status{};
    status.state = 1;
    status.step = 3;
    status.step_count = 7;
    status.progress = 0.25f;
    TEXT_SET(status.text, "base:loading.preparing_world");
    status.asset_hash = 0x1122334455667788ull;
    rows.push_back(golden::row(
        "SERVER_STATUS", PACKET_SERVER_STATUS, status, packet_server_status_write, packet_server_status_read,
        Bytes().u8(1).u16(3).u16(7).f32(0.25f).str("base:loading.preparing_world").u64(0x1122334455667788ull)));

    PacketPing ping{0x0102030405060708ull};
    // The value's bytes reversed, because the body is one little-endian u64.
    const uint8_t ping_bytes[] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    rows.push_back(
        golden::row("PING", PACKET_PING, ping, packet_ping_write, packet_ping_read, Bytes().raw(ping_bytes, 8)));
    // PONG has the same body as PING, so the PING writer and reader serve for both rows; only the
    // type and name differ.
    rows.push_back(
        golden::row("PONG", PACKET_PONG, ping, packet_ping_write, packet_ping_read, Bytes().raw(ping_bytes, 8)));

    // The discovery magic goes on the wire as exactly these four raw bytes.
    rows.push_back(golden::row("DISCOVERY_REQUEST", PACKET_DISCOVERY_REQUEST,
                               PacketDiscoveryRequest{PACKET_DISCOVERY_MAGIC}, packet_discovery_request_write,
                               packet_discovery_request_read, Bytes().raw("RAUQ", 4)));

    PacketDiscoveryResponse dres{};
    dres.magic = PACKET_DISCOVERY_MAGIC;
    dres.port = 1983;
    TEXT_SET(dres.name, "Quarnix");
    TEXT_SET(dres.description, "A world");
    // Even an empty string costs its 2-byte length prefix.
    TEXT_SET(dres.icon, "");
    dres.players = 3;
    dres.max_players = 20;
    rows.push_back(golden::row("DISCOVERY_RESPONSE", PACKET_DISCOVERY_RESPONSE, dres, packet_discovery_response_write,
                               packet_discovery_response_read,
                               Bytes().raw("RAUQ", 4).u16(1983).str("Quarnix").str("A world").str("").u16(3).u16(20)));

    PacketMessage message{};
    message.kind = 1;
    TEXT_SET(message.name, "bob");
    TEXT_SET(message.text, "<c #8f8>hi</c>");
    rows.push_back(golden::row("MESSAGE", PACKET_MESSAGE, message, packet_message_write, packet_message_read,
                               Bytes().u8(1).str("bob").str("<c #8f8>hi</c>")));

    PacketCommandRequest creq{};
    creq.request_id = 77;
    TEXT_SET(creq.text, "1+1");
    rows.push_back(golden::row("COMMAND_REQUEST", PACKET_COMMAND_REQUEST, creq, packet_command_request_write,
                               packet_command_request_read, Bytes().u32(77).str("1+1")));

    PacketCommandResponse cres{77, 1, 0, "2"};
    // Unlike the u16-prefixed session strings, the command text has a u32 length. The two u8
    // fields sit between the request id and the text.
    rows.push_back(golden::row("COMMAND_RESPONSE", PACKET_COMMAND_RESPONSE, cres, packet_command_response_write,
                               packet_command_response_read_alloc, Bytes().u32(77).u8(1).u8(0).u32(1).raw("2", 1)));

    std::string manifest_text = R"([{"name":"a","help":""}])";
    // The manifest text likewise has a u32 length prefix, and its reader allocates.
    rows.push_back(golden::row("COMMAND_MANIFEST", PACKET_COMMAND_MANIFEST, PacketCommandManifest{manifest_text},
                               packet_command_manifest_write, packet_command_manifest_read_alloc,
                               Bytes().u32(manifest_text.size()).raw(manifest_text.data(), manifest_text.size())));

    PacketAssetsRequest areq{0x99ull, {1, 0xFFFFFFFFFFFFFFFFull}};
    // Layout: u64 hash, u32 key count, then each key as a u64.
    rows.push_back(golden::row("ASSETS_REQUEST", PACKET_ASSETS_REQUEST, areq, packet_assets_request_write,
                               packet_assets_request_read_alloc,
                               Bytes().u64(0x99).u32(2).u64(1).u64(0xFFFFFFFFFFFFFFFFull)));

    // Manifest layout: u32 bundle count; per bundle a name string, u64, u32, u32 and u8; then a
    // u32 obsolete-key count and the u64 keys.
    rows.push_back(golden::row("ASSETS_MANIFEST", PACKET_ASSETS_MANIFEST, sample_manifest(),
                               packet_assets_manifest_write, packet_assets_manifest_read_alloc,
                               Bytes()
                                   .u32(2)
                                   .str("base/blocks/stone.json")
                                   .u64(0x1111222233334444ull)
                                   .u32(120)
                                   .u32(80)
                                   .u8(1)
                                   .str("base/lang/en.json")
                                   .u64(0xFEDCBA9876543210ull)
                                   .u32(7)
                                   .u32(7)
                                   .u8(0)
                                   .u32(2)
                                   .u64(0x0A)
                                   .u64(0xFFFFFFFFFFFFFFFFull)));

    // Static storage outlives session_rows, and it must: the chunk row keeps a pointer to piece,
    // and its lambdas reach manifest after this function has returned.
    static const PacketAssetsManifest manifest = sample_manifest();
    static const uint8_t piece[] = {'a', 'b', 'c'};
    // Bundle 1 has stored size 7, and offset 4 plus length 3 ends exactly at 7.
    PacketAssetChunk chunk{1, 4, 3, piece};
    rows.push_back(golden::row_with(
        "ASSETS_CHUNK", PACKET_ASSETS_CHUNK, chunk,
        [](NetBuffer *b, const PacketAssetChunk *c) { return packet_asset_chunk_write(b, c, &manifest); },
        [](NetBuffer *b, PacketAssetChunk *c) { return packet_asset_chunk_read(b, c, &manifest); },
        Bytes().u32(1).u32(4).u32(3).raw("abc", 3), chunk_equal));

    // ASSETS_END has an empty body; Empty only gives the row a record type with ==.
    struct Empty {
        bool operator==(const Empty &) const = default;
    };
    Row end = golden::row(
        "ASSETS_END", PACKET_ASSETS_END, Empty{},
        [](NetBuffer *b, const Empty *) { return packet_assets_end_write(b); },
        [](NetBuffer *b, Empty *) { return packet_assets_end_read(b); }, Bytes());
    rows.push_back(end);

    PacketPluginChannels channels{};
    channels.count = 2;
    // Ids 1 and 64 are the lowest and highest a channel may have.
    channels.channels[0].id = 1;
    TEXT_SET(channels.channels[0].name, "map:sync");
    channels.channels[1].id = 64;
    TEXT_SET(channels.channels[1].name, "chat:emotes");
    rows.push_back(golden::row("PLUGIN_CHANNELS", PACKET_PLUGIN_CHANNELS, channels, packet_plugin_channels_write,
                               packet_plugin_channels_read,
                               Bytes().u16(2).u16(1).str("map:sync").u16(64).str("chat:emotes")));

    // Static so the payload pointer stored in the row stays valid after return.
    static const uint8_t payload[] = {'x', 'y', 'z'};
    PacketPlugin plugin{3, 3, payload};
    rows.push_back(golden::row_with(
        "PLUGIN", PACKET_PLUGIN, plugin,
        [](NetBuffer *b, const PacketPlugin *p) { return packet_plugin_write(b, p, PACKET_PLUGIN_RELIABLE_MAX); },
        [](NetBuffer *b, PacketPlugin *p) { return packet_plugin_read(b, p, PACKET_PLUGIN_RELIABLE_MAX); },
        Bytes().u16(3).raw("xyz", 3), plugin_equal, true));
    return rows;
}

TEST(PacketSession, GoldenBytesBothWays) {
    for (const Row &r : session_rows())
        golden::check_row(r);
}

// -- Session packets: limits and hostile input -------------------------------------------

TEST(PacketSession, HandshakeStringsAreCutAndTheRestStillParses) {
    // The 100-character name is cut to 63, and the reader must still skip the whole string for the
    // password to parse.
    std::string long_name(100, 'n');
    Bytes body = Bytes().u32(48).fill(16, 7).str(long_name).str("secret");
    NetBuffer reader = golden::reader_over(body);
    PacketHandshakeRequest request{};
    ASSERT_TRUE(packet_handshake_request_read(&reader, &request));
    EXPECT_EQ(std::string(request.name), std::string(63, 'n'));
    EXPECT_STREQ(request.password, "secret");
}

TEST(PacketSession, MessageTextCutTo511) {
    std::string text(600, 't');
    // The trailing 0xEE shows whether the reader moved past all 600 bytes or only past the 511 it
    // kept.
    Bytes body = Bytes().u8(0).str("").str(text).u8(0xEE);
    NetBuffer reader = golden::reader_over(body);
    PacketMessage message{};
    ASSERT_TRUE(packet_message_read(&reader, &message));
    EXPECT_EQ(std::strlen(message.text), 511u);
    EXPECT_EQ(net_buffer_read_u8(&reader), 0xEE) << "the reader advanced past the whole text";
}

TEST(PacketSession, DiscoveryMagicMustMatchInEveryByte) {
    // Flipping the 0x20 bit of each byte in turn shows that every magic byte is compared. The
    // response reader stops at position 4, before the port.
    for (int i = 0; i < 4; i++) {
        Bytes body = Bytes().raw("RAUQ", 4);
        body.v[i] ^= 0x20;
        NetBuffer reader = golden::reader_over(body);
        PacketDiscoveryRequest request{};
        EXPECT_FALSE(packet_discovery_request_read(&reader, &request)) << i;
        Bytes response = Bytes().cat(body).u16(1983).str("n").str("d").str("i").u16(1).u16(2);
        reader = golden::reader_over(response);
        PacketDiscoveryResponse answer{};
        EXPECT_FALSE(packet_discovery_response_read(&reader, &answer)) << i;
        EXPECT_EQ(reader.position, 4u) << "nothing is read past a wrong magic";
    }
    // A request carrying any other magic value is refused by the writer.
    PacketDiscoveryRequest wrong{0x51554153};
    EXPECT_TRUE(golden::written([&](NetBuffer *b) { return packet_discovery_request_write(b, &wrong); }).empty());
}

TEST(PacketSession, AssetsRequestCountBoundedBeforeAllocating) {
    // One million keys are declared, but only 8 bytes follow, room for a single key. The reader
    // rejects this from the count alone, so the vector never reserves and asset_hash is zeroed.
    Bytes body = Bytes().u64(5).u32(1000000).u64(1); // 20 bytes
    ASSERT_EQ(body.size(), 20u);
    NetBuffer reader = golden::reader_over(body);
    PacketAssetsRequest request{};
    EXPECT_FALSE(packet_assets_request_read_alloc(&reader, &request));
    EXPECT_EQ(request.bundle_keys.capacity(), 0u) << "nothing was allocated";
    EXPECT_EQ(request.asset_hash, 0u);

    // Two declared keys fill the body exactly; the free call empties the vector again.
    Bytes exact = Bytes().u64(5).u32(2).u64(1).u64(2);
    reader = golden::reader_over(exact);
    ASSERT_TRUE(packet_assets_request_read_alloc(&reader, &request));
    EXPECT_EQ(request.bundle_keys, (std::vector<uint64_t>{1, 2}));
    packet_assets_request_free(&request);
    EXPECT_TRUE(request.bundle_keys.empty());
}

TEST(PacketSession, AssetsManifestCountsBounded) {
    // 3 bundles declared, room for 2 of the smallest (19 bytes each).
    Bytes bundles = Bytes().u32(3).fill(38, 0);
    NetBuffer reader = golden::reader_over(bundles);
    PacketAssetsManifest manifest{};
    EXPECT_FALSE(packet_assets_manifest_read_alloc(&reader, &manifest));
    EXPECT_EQ(manifest.bundles.capacity(), 0u);

    // Five obsolete keys are declared but only 16 bytes, two keys' worth, follow.
    Bytes obsolete = Bytes().u32(0).u32(5).u64(1).u64(2);
    reader = golden::reader_over(obsolete);
    EXPECT_FALSE(packet_assets_manifest_read_alloc(&reader, &manifest));

    // A bundle name longer than 255 bytes is cut by the reader and refused by the writer.
    std::string long_name(300, 'b');
    Bytes cut = Bytes().u32(1).str(long_name).u64(1).u32(2).u32(3).u8(0).u32(0);
    reader = golden::reader_over(cut);
    ASSERT_TRUE(packet_assets_manifest_read_alloc(&reader, &manifest));
    ASSERT_EQ(manifest.bundles.size(), 1u);
    EXPECT_EQ(manifest.bundles[0].name, std::string(255, 'b'));
    EXPECT_EQ(manifest.bundles[0].stored_size, 3u);
    manifest.bundles[0].name = long_name;
    EXPECT_TRUE(golden::written([&](NetBuffer *b) { return packet_assets_manifest_write(b, &manifest); }).empty());
}

// A chunk must satisfy index < bundle count and offset + length ≤ that bundle's stored size, and
// the writer applies the same rules as the reader.
TEST(PacketSession, AssetsChunkStaysInsideItsBundle) {
    const PacketAssetsManifest manifest = sample_manifest(); // stored sizes 80 and 7
    struct Case {
        const char *what;
        uint32_t index, offset, length;
        bool ok;
    };
    const Case cases[] = {
        {"whole bundle", 1, 0, 7, true},
        {"empty piece at the end", 1, 7, 0, true},
        {"one byte past the end", 1, 1, 7, false},
        {"offset past the end", 0, 81, 0, false},
        {"offset and length overflow 32 bits", 0, 0xFFFFFFFFu, 2, false},
        {"index past the manifest", 2, 0, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> piece(c.length, 0x5A);
        Bytes body = Bytes().u32(c.index).u32(c.offset).u32(c.length).raw(piece.data(), piece.size());
        NetBuffer reader = golden::reader_over(body);
        PacketAssetChunk chunk{};
        EXPECT_EQ(packet_asset_chunk_read(&reader, &chunk, &manifest), c.ok);
        if (c.ok) {
            // The bytes are not copied: the chunk points at the body just after its three u32
            // fields.
            EXPECT_EQ(chunk.bytes, body.v.data() + 12) << "the reader points into the payload";
        }
        PacketAssetChunk out{c.index, c.offset, c.length, piece.data()};
        EXPECT_EQ(!golden::written([&](NetBuffer *b) { return packet_asset_chunk_write(b, &out, &manifest); }).empty(),
                  c.ok);
    }
    // A length beyond the received bytes, and a piece above 1 MiB.
    Bytes short_body = Bytes().u32(0).u32(0).u32(5).raw("ab", 2);
    // Five bytes are declared but only two arrived.
    NetBuffer reader = golden::reader_over(short_body);
    PacketAssetChunk chunk{};
    EXPECT_FALSE(packet_asset_chunk_read(&reader, &chunk, &manifest));
    // A bundle with a maximal stored size passes the bounds check, so the only thing that can
    // refuse is PACKET_ASSETS_CHUNK_MAX. A null manifest is refused too.
    PacketAssetsManifest huge;
    huge.bundles.push_back({"big", 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0});
    std::vector<uint8_t> big(PACKET_ASSETS_CHUNK_MAX + 1);
    Bytes big_body = Bytes().u32(0).u32(0).u32(big.size()).raw(big.data(), big.size());
    reader = golden::reader_over(big_body);
    EXPECT_FALSE(packet_asset_chunk_read(&reader, &chunk, &huge));
    reader = golden::reader_over(big_body);
    EXPECT_FALSE(packet_asset_chunk_read(&reader, &chunk, nullptr));
}

TEST(PacketSession, CommandTextLimit) {
    // 8,388,609 declared bytes, all present: refused by the limit, not by the length.
    std::vector<uint8_t> body(10 + PACKET_COMMAND_TEXT_MAX + 1, 'x');
    Bytes head = Bytes().u32(1).u8(1).u8(0).u32(PACKET_COMMAND_TEXT_MAX + 1);
    std::memcpy(body.data(), head.v.data(), head.size());
    NetBuffer reader;
    net_buffer_read_init(&reader, body.data(), body.size());
    PacketCommandResponse response{};
    EXPECT_FALSE(packet_command_response_read_alloc(&reader, &response));
    EXPECT_TRUE(response.text.empty());

    // Exactly the limit is accepted.
    Bytes limit = Bytes().u32(1).u8(1).u8(0).u32(PACKET_COMMAND_TEXT_MAX);
    std::memcpy(body.data(), limit.v.data(), limit.size());
    // Dropping the last byte makes the bytes present match the declared MAX exactly.
    net_buffer_read_init(&reader, body.data(), body.size() - 1);
    ASSERT_TRUE(packet_command_response_read_alloc(&reader, &response));
    EXPECT_EQ(response.text.size(), PACKET_COMMAND_TEXT_MAX);
    packet_command_response_free(&response);
    EXPECT_TRUE(response.text.empty());

    // More declared than arrived.
    Bytes short_text = Bytes().u32(5).raw("abc", 3);
    net_buffer_read_init(&reader, short_text.v.data(), short_text.size());
    PacketCommandManifest manifest{};
    EXPECT_FALSE(packet_command_manifest_read_alloc(&reader, &manifest));

    PacketCommandManifest too_long{std::string(PACKET_COMMAND_TEXT_MAX + 1, 'm')};
    std::vector<uint8_t> out;
    // The writer refuses the text at every size, so all of the grow attempts fail.
    EXPECT_FALSE(packet_write_grow(out, [&](NetBuffer *b) { return packet_command_manifest_write(b, &too_long); }));
}

TEST(PacketSession, PluginPayloadLimits) {
    std::vector<uint8_t> payload(PACKET_PLUGIN_DATAGRAM_MAX + 1, 1);
    // A payload of exactly PACKET_PLUGIN_DATAGRAM_MAX writes 2 id bytes plus the payload; one more
    // byte is refused.
    PacketPlugin plugin{5, PACKET_PLUGIN_DATAGRAM_MAX, payload.data()};
    auto write_dgram = [&](NetBuffer *b) { return packet_plugin_write(b, &plugin, PACKET_PLUGIN_DATAGRAM_MAX); };
    EXPECT_EQ(golden::written(write_dgram).size(), 2 + PACKET_PLUGIN_DATAGRAM_MAX);
    plugin.length++;
    EXPECT_TRUE(golden::written(write_dgram).empty());

    Bytes body = Bytes().u16(5).raw(payload.data(), payload.size());
    NetBuffer reader = golden::reader_over(body);
    PacketPlugin got{};
    // Whichever limit the caller passes decides: the same body is too big for a datagram but fits
    // the reliable limit.
    EXPECT_FALSE(packet_plugin_read(&reader, &got, PACKET_PLUGIN_DATAGRAM_MAX));
    reader = golden::reader_over(body);
    ASSERT_TRUE(packet_plugin_read(&reader, &got, PACKET_PLUGIN_RELIABLE_MAX));
    EXPECT_EQ(got.length, PACKET_PLUGIN_DATAGRAM_MAX + 1);
}

TEST(PacketSession, PluginChannelTableLimits) {
    // Channel ids outside 1 to 64 are refused.
    for (uint16_t id : {0, 65}) {
        Bytes body = Bytes().u16(1).u16(id).str("a");
        NetBuffer reader = golden::reader_over(body);
        PacketPluginChannels table{};
        EXPECT_FALSE(packet_plugin_channels_read(&reader, &table)) << id;
    }
    Bytes many = Bytes().u16(65);
    for (int i = 0; i < 65; i++)
        many.u16(1 + i % 64).str("c");
    NetBuffer reader = golden::reader_over(many);
    PacketPluginChannels table{};
    EXPECT_FALSE(packet_plugin_channels_read(&reader, &table));
    table.count = 65;
    EXPECT_TRUE(golden::written([&](NetBuffer *b) { return packet_plugin_channels_write(b, &table); }).empty());
}

TEST(PacketSession, NonFiniteAndFarValuesRefusedBothWays) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Besides NaN and the infinities, 1073741824.5 and -1073741825.0 lie just beyond 2^30 in
    // magnitude; each is refused by the writer and by the reader.
    for (double spawn : {nan, inf, -inf, 1073741824.5, -1073741825.0}) {
        PacketHandshakeResponse response{};
        response.spawn_y = spawn;
        EXPECT_TRUE(
            golden::written([&](NetBuffer *b) { return packet_handshake_response_write(b, &response); }).empty())
            << spawn;
        // The bad value goes in the middle coordinate: u8 status, 32 uuid bytes, then the three
        // f64s and the remaining fields.
        Bytes body = Bytes().u8(0).fill(32, 0).f64(0).f64(spawn).f64(0).u16(0).u32(0).u64(0).u32(0);
        NetBuffer reader = golden::reader_over(body);
        EXPECT_FALSE(packet_handshake_response_read(&reader, &response)) << spawn;
    }
    PacketServerStatus status{};
    status.progress = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(golden::written([&](NetBuffer *b) { return packet_server_status_write(b, &status); }).empty());
}

TEST(PacketSession, MissingRecordsAndBuffers) {
    NetBuffer b;
    uint8_t storage[64];
    net_buffer_write_init(&b, storage, sizeof storage);
    // A null record fails the write and also marks the buffer failed.
    EXPECT_FALSE(packet_ping_write(&b, nullptr));
    EXPECT_FALSE(net_buffer_ok(&b));
    PacketPing ping{1};
    EXPECT_FALSE(packet_ping_write(nullptr, &ping));
    // Even without a buffer the reader zeroes the record before returning false.
    EXPECT_FALSE(packet_ping_read(nullptr, &ping));
    EXPECT_EQ(ping.value, 0u) << "the record is zeroed even without a buffer";
    net_buffer_read_init(&b, storage, sizeof storage);
    EXPECT_FALSE(packet_ping_read(&b, nullptr));
    // A writer on a reading buffer fails.
    net_buffer_read_init(&b, storage, sizeof storage);
    ping.value = 3;
    EXPECT_FALSE(packet_ping_write(&b, &ping));
}

} // namespace
