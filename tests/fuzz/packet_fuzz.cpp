// Fuzz target over every packet reader. The first byte picks the reader: a
// packet type number runs that packet's reader; 200 and up run the frame
// header, datagram header, batch header and view header readers; any other
// value picks a reader by remainder. The rest of the input is the body.
//
// A reader that fails must leave its record zeroed. A reader that succeeds
// must yield a record its writer accepts, and writing, reading and writing
// again must give the same bytes: the two directions never disagree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "defs/registry.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "net/packet.h"
#include "net/packet_world.h"

namespace {

// Aborting leaves a crash the fuzzer records, along with the selector that led to it.
[[noreturn]] void fault(const char *what, int selector) {
    std::fprintf(stderr, "packet fuzz: %s (selector %d)\n", what, selector);
    std::abort();
}

// Writes `record` into a buffer of `capacity` bytes; the bytes, or a fault.
template <class P, class W>
std::vector<uint8_t> write_or_fault(const P &record, W write, size_t capacity, int selector) {
    // The capacity is size + 64, which lets a writer emit a little more than the input held. If a
    // record still does not fit, that shows up as a refusal.
    std::vector<uint8_t> out(capacity);
    NetBuffer buffer;
    net_buffer_write_init(&buffer, out.data(), out.size());
    if (!write(&buffer, &record)) fault("a record the reader accepted was refused by the writer", selector);
    // Trimming to the write position makes the byte comparisons use only what was written.
    out.resize(buffer.position);
    return out;
}

// The checks described above, for record type P. `comparable` says whether
// P's operator== is meaningful across buffers (no pointers into the payload).
template <class P, class W, class R>
void roundtrip(const uint8_t *data, size_t size, W write, R read, int selector, bool comparable = true) {
    NetBuffer in;
    net_buffer_read_init(&in, data, size);
    // Records are heap-allocated, so large packet structs stay off the stack.
    auto first = std::make_unique<P>();
    if (!read(&in, first.get())) {
        // The record is compared with a value-initialised P. Any field a failing reader left set
        // counts as a fault.
        if (!(*first == P{})) fault("a failed read left data in its record", selector);
        return;
    }
    std::vector<uint8_t> a = write_or_fault(*first, write, size + 64, selector);
    NetBuffer again;
    net_buffer_read_init(&again, a.data(), a.size());
    auto second = std::make_unique<P>();
    if (!read(&again, second.get())) fault("the reader refused what the writer wrote", selector);
    // The reader must consume exactly what the writer produced. Leftover bytes mean the two
    // disagree on the length.
    if (again.position != a.size()) fault("the reader left written bytes behind", selector);
    // The record comparison is skipped for types whose fields point into the read buffer, since
    // two reads from different buffers never compare equal. The byte comparison below still
    // applies.
    if (comparable && !(*first == *second)) fault("a record changed on its way through the bytes", selector);
    std::vector<uint8_t> b = write_or_fault(*second, write, size + 64, selector);
    // Writing the reread record must reproduce the first bytes exactly. This catches a field that
    // is read one way and written another.
    if (a != b) fault("writing a read-back record gave other bytes", selector);
}

// Record adapters for the readers that are not of the usual shape.
template <class T> struct Batch {
    // Wraps the vector a batch reader fills, so roundtrip can treat a batch as one record with a
    // defaulted ==.
    std::vector<T> items;
    bool operator==(const Batch &) const = default;
};

// Stands in for a packet with no body: equal to itself, so only the reader's result and the byte
// checks matter.
struct Empty {
    bool operator==(const Empty &) const = default;
};

const PacketAssetsManifest &fuzz_manifest() {
    // Built once and shared by the asset-chunk reader and writer, so both check chunks against the
    // same three bundles.
    static const PacketAssetsManifest manifest = [] {
        PacketAssetsManifest m;
        m.bundles.push_back({"a/empty.txt", 1, 0, 0, 0});
        m.bundles.push_back({"a/small.json", 2, 10, 10, 0});
        m.bundles.push_back({"a/large.png", 3, 3u << 20, 2u << 20, 1});
        return m;
    }();
    return manifest;
}

// Expands to a packet's writer and reader, in the order roundtrip takes them.
#define PAIR(name) packet_##name##_write, packet_##name##_read

// One registry's part of REGISTRY_SYNC (type name, then its entries) read into
// a fresh registry: what it accepts stays within the capacity, and writing it
// out and reading that into another registry gives the same entries.
void registry_sync(const uint8_t *d, size_t n, int selector) {
    // Runs once, the first time this selector comes up, so the logger is quiet and interning is
    // ready before any registry is created.
    static const bool ready = [] {
        logger_level_set(LOG_FATAL); // refused entries warn on every input
        return intern_init();
    }();
    (void)ready;
    NetBuffer in;
    net_buffer_read_init(&in, d, n);
    char type[256];
    // A type name that cannot be read ends the case. Whatever else the body holds is then never
    // given to a registry.
    net_buffer_read_string(&in, type, sizeof type);
    if (!net_buffer_ok(&in)) return;
    // Each registry is given a capacity of 4096. A synced slot count above that is a fault.
    Registry *r = registry_create("fuzz", 4096, nullptr);
    if (registry_entries_read(r, &in)) {
        if (registry_slot_count(r) > registry_capacity(r)) fault("a synced index passed the capacity", selector);
        // Both output buffers are n + 64 bytes, which gives the entries read back room to be
        // written.
        std::vector<uint8_t> a(n + 64), b(n + 64);
        NetBuffer wa, wb;
        net_buffer_write_init(&wa, a.data(), a.size());
        if (!registry_entries_write(r, &wa)) fault("synced entries could not be written back", selector);
        Registry *again = registry_create("fuzz", 4096, nullptr);
        NetBuffer ra;
        // Only the bytes written so far are read back, not the whole buffer.
        net_buffer_read_init(&ra, a.data(), wa.position);
        if (!registry_entries_read(again, &ra)) fault("the reader refused written entries", selector);
        net_buffer_write_init(&wb, b.data(), b.size());
        // The second write's result is not checked on its own; its length and bytes are compared
        // with the first below.
        registry_entries_write(again, &wb);
        if (wa.position != wb.position || std::memcmp(a.data(), b.data(), wa.position) != 0)
            fault("synced entries changed on their way through the bytes", selector);
        // The second registry exists only inside the accepted branch and is freed there. The first
        // is freed on every path.
        registry_destroy(again);
    }
    registry_destroy(r);
}

// Each selector sends the body to the checks for one reader. Values with no case do nothing.
void run(int selector, const uint8_t *d, size_t n) {
    switch (selector) {
    case PACKET_HANDSHAKE_REQUEST: return roundtrip<PacketHandshakeRequest>(d, n, PAIR(handshake_request), selector);
    case PACKET_HANDSHAKE_RESPONSE: return roundtrip<PacketHandshakeResponse>(d, n, PAIR(handshake_response), selector);
    case PACKET_ASSETS_REQUEST:
        return roundtrip<PacketAssetsRequest>(d, n, packet_assets_request_write, packet_assets_request_read_alloc,
                                              selector);
    case PACKET_ASSETS_MANIFEST:
        return roundtrip<PacketAssetsManifest>(d, n, packet_assets_manifest_write, packet_assets_manifest_read_alloc,
                                               selector);
    case PACKET_REGISTRY_SYNC: return registry_sync(d, n, selector);
    case PACKET_PING:
    case PACKET_PONG: return roundtrip<PacketPing>(d, n, PAIR(ping), selector);
    case PACKET_CHUNK_REQUEST: return roundtrip<PacketChunkRequest>(d, n, PAIR(chunk_request), selector);
    // Chunk data is not compared as records: per the comparable rule, it holds pointers into its
    // buffer.
    case PACKET_CHUNK_DATA: return roundtrip<PacketChunkData>(d, n, PAIR(chunk_data), selector, false);
    case PACKET_COMMAND_REQUEST: return roundtrip<PacketCommandRequest>(d, n, PAIR(command_request), selector);
    case PACKET_COMMAND_RESPONSE:
        return roundtrip<PacketCommandResponse>(d, n, packet_command_response_write, packet_command_response_read_alloc,
                                                selector);
    case PACKET_MESSAGE: return roundtrip<PacketMessage>(d, n, PAIR(message), selector);
    case PACKET_BLOCK_ACTION: return roundtrip<PacketBlockAction>(d, n, PAIR(block_action), selector);
    case PACKET_BLOCK_UPDATE: return roundtrip<PacketBlockUpdate>(d, n, PAIR(block_update), selector);
    case PACKET_PLAYER_MOVE: return roundtrip<PacketPlayerMove>(d, n, PAIR(player_move), selector);
    case PACKET_PLAYER_STATE: return roundtrip<PacketPlayerState>(d, n, PAIR(player_state), selector);
    case PACKET_PLAYER_JOIN: return roundtrip<PacketPlayerJoin>(d, n, PAIR(player_join), selector);
    case PACKET_PLAYER_LEAVE: return roundtrip<PacketPlayerLeave>(d, n, PAIR(player_leave), selector);
    case PACKET_WORLD_TIME: return roundtrip<PacketWorldTime>(d, n, PAIR(world_time), selector);
    case PACKET_GODMODE: return roundtrip<PacketGodmode>(d, n, PAIR(godmode), selector);
    case PACKET_BLOCK_PHYSICS_QUERY:
        return roundtrip<PacketBlockPhysicsQuery>(d, n, PAIR(block_physics_query), selector);
    case PACKET_BLOCK_PHYSICS_RESPONSE:
        return roundtrip<PacketBlockPhysicsResponse>(d, n, PAIR(block_physics_response), selector);
    case PACKET_SERVER_STATUS: return roundtrip<PacketServerStatus>(d, n, PAIR(server_status), selector);
    // The asset chunk reader and writer are tied to the shared manifest, so a chunk is only valid
    // for one of its bundles.
    case PACKET_ASSETS_CHUNK:
        return roundtrip<PacketAssetChunk>(
            d, n,
            [](NetBuffer *b, const PacketAssetChunk *c) { return packet_asset_chunk_write(b, c, &fuzz_manifest()); },
            [](NetBuffer *b, PacketAssetChunk *c) { return packet_asset_chunk_read(b, c, &fuzz_manifest()); }, selector,
            false);
    // The end-of-assets packet has no fields, so an Empty record carries it through roundtrip.
    case PACKET_ASSETS_END:
        return roundtrip<Empty>(
            d, n, [](NetBuffer *b, const Empty *) { return packet_assets_end_write(b); },
            [](NetBuffer *b, Empty *) { return packet_assets_end_read(b); }, selector);
    case PACKET_PLAYER_RENAME: return roundtrip<PacketPlayerRename>(d, n, PAIR(player_rename), selector);
    case PACKET_COMMAND_MANIFEST:
        return roundtrip<PacketCommandManifest>(d, n, packet_command_manifest_write, packet_command_manifest_read_alloc,
                                                selector);
    case PACKET_LAYER_ACTION: return roundtrip<PacketLayerAction>(d, n, PAIR(layer_action), selector);
    case PACKET_PLAYER_INVENTORY: return roundtrip<PacketPlayerInventory>(d, n, PAIR(player_inventory), selector);
    case PACKET_ITEM_USE: return roundtrip<PacketItemUse>(d, n, PAIR(item_use), selector);
    case PACKET_ITEM_PLACE: return roundtrip<PacketItemPlace>(d, n, PAIR(item_place), selector);
    case PACKET_ITEM_SPAWN: return roundtrip<PacketItemSpawn>(d, n, PAIR(item_spawn), selector);
    case PACKET_ITEM_DESPAWN: return roundtrip<PacketItemDespawn>(d, n, PAIR(item_despawn), selector);
    case PACKET_ITEM_PICKUP: return roundtrip<PacketItemPickup>(d, n, PAIR(item_pickup), selector);
    case PACKET_INVENTORY_SET: return roundtrip<PacketInventorySet>(d, n, PAIR(inventory_set), selector);
    case PACKET_HEIGHT_REGION_REQUEST:
        return roundtrip<PacketHeightRegionRequest>(d, n, PAIR(height_region_request), selector);
    case PACKET_HEIGHT_REGION_DATA: return roundtrip<PacketHeightRegionData>(d, n, PAIR(height_region_data), selector);
    case PACKET_CLIMATE_CELLS: return roundtrip<PacketClimateCells>(d, n, PAIR(climate_cells), selector);
    case PACKET_WEATHER_STATE: return roundtrip<PacketWeatherState>(d, n, PAIR(weather_state), selector);
    case PACKET_WEATHER_EVENT: return roundtrip<PacketWeatherEvent>(d, n, PAIR(weather_event), selector);
    case PACKET_WIND_OVERRIDE: return roundtrip<PacketWindOverride>(d, n, PAIR(wind_override), selector);
    case PACKET_ATMOSPHERE_STATE: return roundtrip<PacketAtmosphereState>(d, n, PAIR(atmosphere_state), selector);
    case PACKET_DIMENSION_INFO: return roundtrip<PacketDimensionInfo>(d, n, PAIR(dimension_info), selector);
    case PACKET_PLAYER_ACTION: return roundtrip<PacketPlayerAction>(d, n, PAIR(player_action), selector);
    // Batches go through the vector adapters. The writer receives the items read, and their count,
    // straight from the vector.
    case PACKET_BLOCK_UPDATE_BATCH:
        return roundtrip<Batch<PacketBlockUpdate>>(
            d, n,
            [](NetBuffer *b, const Batch<PacketBlockUpdate> *u) {
                return packet_block_update_batch_write(b, u->items.data(), u->items.size());
            },
            [](NetBuffer *b, Batch<PacketBlockUpdate> *u) { return packet_block_update_batch_read(b, &u->items); },
            selector);
    case PACKET_ITEM_SPAWN_BATCH:
        return roundtrip<Batch<PacketItemSpawn>>(
            d, n,
            [](NetBuffer *b, const Batch<PacketItemSpawn> *s) {
                return packet_item_spawn_batch_write(b, s->items.data(), s->items.size());
            },
            [](NetBuffer *b, Batch<PacketItemSpawn> *s) { return packet_item_spawn_batch_read(b, &s->items); },
            selector);
    case PACKET_BLOCK_ENTITY_VIEW:
        return roundtrip<PacketBlockEntityView>(d, n, PAIR(block_entity_view), selector, false);
    case PACKET_BLOCK_ENTITY_INTERACT:
        return roundtrip<PacketBlockEntityInteract>(d, n, PAIR(block_entity_interact), selector);
    case PACKET_MULTIBLOCK_STATE: return roundtrip<PacketMultiblockState>(d, n, PAIR(multiblock_state), selector);
    case PACKET_PLUGIN_CHANNELS: return roundtrip<PacketPluginChannels>(d, n, PAIR(plugin_channels), selector);
    // Plugin packets are checked under the reliable size limit here and under the datagram limit
    // in case 206.
    case PACKET_PLUGIN:
        return roundtrip<PacketPlugin>(
            d, n,
            [](NetBuffer *b, const PacketPlugin *p) { return packet_plugin_write(b, p, PACKET_PLUGIN_RELIABLE_MAX); },
            [](NetBuffer *b, PacketPlugin *p) { return packet_plugin_read(b, p, PACKET_PLUGIN_RELIABLE_MAX); },
            selector, false);
    case PACKET_DISCOVERY_REQUEST: return roundtrip<PacketDiscoveryRequest>(d, n, PAIR(discovery_request), selector);
    case PACKET_DISCOVERY_RESPONSE: return roundtrip<PacketDiscoveryResponse>(d, n, PAIR(discovery_response), selector);
    // A frame header is fixed-size. One that reads successfully must be written back to the very
    // same bytes.
    case 200: // frame header: both outputs always filled; write only what is accepted
        if (n >= PACKET_FRAME_HEADER_SIZE) {
            uint32_t length = 0;
            uint16_t type = 0;
            if (packet_frame_header_read(d, &length, &type)) {
                uint8_t again[PACKET_FRAME_HEADER_SIZE];
                if (!packet_frame_header_write(again, length, type) || std::memcmp(again, d, sizeof again) != 0)
                    fault("frame header did not survive a round trip", selector);
            }
        }
        return;
    case 201:
    case 202: {
        // Selectors 201 and 202 run the same datagram header in each direction. The flag is
        // captured so reader and writer agree on it.
        bool from_client = selector == 201;
        return roundtrip<PacketDatagramHeader>(
            d, n,
            [from_client](NetBuffer *b, const PacketDatagramHeader *h) {
                return packet_datagram_header_write(b, h, from_client);
            },
            [from_client](NetBuffer *b, PacketDatagramHeader *h) {
                return packet_datagram_header_read(b, h, from_client);
            },
            selector, false);
    }
    case 203:
    case 204: {
        // The header alone: the count must respect the limit and what follows.
        NetBuffer in;
        net_buffer_read_init(&in, d, n);
        // The count starts at 0xFFFF, so a failing read that leaves it untouched is caught by the
        // check below.
        uint16_t count = 0xFFFF;
        bool updates = selector == 203;
        bool ok = updates ? packet_block_update_batch_header_read(&in, &count)
                          : packet_item_spawn_batch_header_read(&in, &count);
        size_t limit = updates ? PACKET_BLOCK_UPDATE_BATCH_MAX : PACKET_ITEM_SPAWN_BATCH_MAX;
        size_t body = updates ? PACKET_BLOCK_UPDATE_MIN_SIZE : PACKET_ITEM_SPAWN_SIZE;
        if (!ok && count != 0) fault("a failed count read left a count", selector);
        // An accepted count must not pass the batch limit. Each entry is also given at least its
        // minimum size: count times that size must fit in the bytes left after the header.
        if (ok && (count > limit || (size_t)count * body > n - in.position))
            fault("a batch count passed its bounds", selector);
        return;
    }
    case 205: {
        NetBuffer in;
        net_buffer_read_init(&in, d, n);
        PacketBlockEntityView view{};
        // The view points at the input before the read, so a failed read that leaves it set is
        // also caught by the comparison with an empty view.
        view.view = d;
        if (!packet_block_entity_view_header_read(&in, &view)) {
            if (!(view == PacketBlockEntityView{})) fault("a failed header read left data", selector);
        } else if (view.view_length > n - in.position) {
            fault("a view header announced more than arrived", selector);
        }
        return;
    }
    case 206:
        return roundtrip<PacketPlugin>(
            d, n,
            [](NetBuffer *b, const PacketPlugin *p) { return packet_plugin_write(b, p, PACKET_PLUGIN_DATAGRAM_MAX); },
            [](NetBuffer *b, PacketPlugin *p) { return packet_plugin_read(b, p, PACKET_PLUGIN_DATAGRAM_MAX); },
            selector, false);
    default: break;
    }
}

bool selector_known(int selector) {
    // Known selectors are the registered packet types plus 200 to 206, the header checks.
    return packet_info((uint16_t)selector) != nullptr || (selector >= 200 && selector <= 206);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An empty input has no selector byte, so there is nothing to run.
    if (size == 0) return 0;
    int selector = data[0];
    if (!selector_known(selector)) {
        // Spread the other byte values over the known readers.
        static const std::vector<int> known = [] {
            std::vector<int> v;
            for (int s = 0; s < 256; s++)
                if (selector_known(s)) v.push_back(s);
            return v;
        }();
        // Unknown byte values wrap onto the known list by remainder. For example, with 60 known
        // selectors, byte 130 would run known[10].
        selector = known[selector % known.size()];
    }
    // The selector byte is dropped; only the rest of the input reaches the reader.
    run(selector, data + 1, size - 1);
    return 0;
}
