/*
 * Serves, stores and evicts the chunks of each world dimension. At init it installs network hooks
 * for chunk requests, height requests and move validation. Chunk requests for the same position
 * are merged in a pending list and run as tasks on a generation pool; each task loads the chunk
 * from the dimension's record log or generates and saves it, then sends a CHUNK_DATA frame to
 * every waiter, deferring clients whose outbound backlog is large. The simulation calls
 * world_service_tick each period to retry deferred serves, decay the atmosphere yearly, snapshot
 * dirty chunks every 5 s for a background save batch, and evict idle chunks far from players every
 * 10 s. g_edit_mutex guards chunk contents and the dirty sets, and g_save_mutex guards the saving
 * and failed sets.
 */
#include "world/world_service.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "defs/blocks.h"
#include "engine/config.h"
#include "engine/file.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/mem.h"
#include "engine/thread.h"
#include "engine/time.h"
#include "env/dimension.h"
#include "net/buffer.h"
#include "net/compress.h"
#include "net/packet.h"
#include "net/packet_world.h"
#include "net/server.h"
#include "world/chunk_serialize.h"
#include "world/chunk_store.h"
#include "world/player_move.h"
#include "world/players.h"
#include "world/reclog.h"
#include "world/simulation.h"
#include "world/worlds.h"
#include "worldgen/worldgen.h"

// -- State ---------------------------------------------------------------------------------

namespace {
// Each coordinate's 32-bit pattern, so negatives included, is multiplied by its own constant and
// the results are xored; the high bits are then folded into the low bits.
struct PosHash {
    size_t operator()(const ChunkPos &p) const noexcept {
        uint64_t h = (uint64_t)(uint32_t)p.x * 0x9E3779B97F4A7C15ull ^ (uint64_t)(uint32_t)p.y * 0xC2B2AE3D27D4EB4Full ^
                     (uint64_t)(uint32_t)p.z * 0x165667B19E3779F9ull;
        return (size_t)(h ^ (h >> 31));
    }
};
using PosSet = std::unordered_set<ChunkPos, PosHash>;

// State for one dimension. index equals its position in g_service.dims. gen is null when the
// dimension names no worldgen, and log is null when the chunk log could not be opened, in which
// case chunks are never saved.
struct ServiceDimension {
    ChunkStore *store = nullptr;
    Worldgen *gen = nullptr;
    RecLog *log = nullptr;
    std::string folder;
    const WorldDimension *dim = nullptr;
    uint16_t index = 0;
    uint16_t empty_block = 0;
    // Positions edited since the last save pass. Eviction leaves them alone, and save_prepare
    // clears the set once their snapshots are taken.
    PosSet dirty;  // edit lock
    PosSet saving; // g_save_mutex: chunks whose save is in flight
    PosSet failed; // g_save_mutex: saves that failed, retried next pass
    // Decayed once per dimension year by atmosphere_year and kept in atmosphere.json.
    double pollution = 0, greenhouse = 0;
    // The last dimension year for which decay was applied.
    uint64_t last_year = 0;
    std::string atmosphere_written;     // g_atmosphere_mutex: the text last written
    // Set by chunk_save_now. It is consumed by save_batch_run and makes save_submit run even with
    // an empty batch.
    std::atomic<bool> unflushed{false}; // saves outside a save batch await a flush
};

// One entry per dimension and position whose chunk task is queued; waiters includes the first
// requester.
struct PendingRequest {
    uint16_t dimension;
    ChunkPos pos;
    std::vector<std::array<uint8_t, 16>> waiters;
};

struct DeferredServe {
    std::array<uint8_t, 16> client;
    uint16_t dimension;
    ChunkPos pos;
};

// serve_pending is true only for the task that created the pending entry; that task sends to every
// waiter, and any other task sends only to its own client.
struct ChunkTask {
    std::array<uint8_t, 16> client;
    uint16_t dimension;
    ChunkPos pos;
    bool serve_pending;
};

// The snapshot is acquired in save_prepare and released at the end of save_batch_run.
struct SaveItem {
    uint16_t dimension;
    ChunkPos pos;
    ChunkSnapshot *snapshot;
};

struct Service {
    World *world = nullptr;
    ServerNetwork *network = nullptr;
    ThreadPool *gen_pool = nullptr;
    ThreadPool *height_pool = nullptr;
    std::vector<std::unique_ptr<ServiceDimension>> dims;
    uint64_t last_save_ms = 0;
    uint64_t last_evict_ms = 0;
    // Filled by save_prepare under the edit lock and moved to the heap by save_submit after the
    // lock is released.
    std::vector<SaveItem> save_batch; // prepared under the edit lock, submitted after
};

// A request past eight waiters gets its own task instead of joining the entry.
constexpr size_t PENDING_WAITERS_MAX = 8;
constexpr size_t DEFER_MAX = 8192;
// A 2 MiB backlog (2 × 1048576) defers a serve, and it resumes only once the backlog is at or
// below 512 KiB; the gap keeps a client from flipping between the two states every tick.
constexpr uint64_t BACKLOG_DEFER = 2097152;
constexpr uint64_t BACKLOG_RESUME = 524288;
// Announced uncompressed sizes above 64 MiB are treated as damage before anything is allocated.
constexpr uint32_t CHUNK_RAW_MAX = 64u << 20;
// Passed with its length as the tag in the record log config built in dimension_start.
const uint8_t CHUNK_LOG_TAG[6] = {0x0E, 0x00, 0x40, 0x00, 0x00, 0x00};
} // namespace

static Service g_service;
// Cleared first in shutdown, so queued tasks and new requests return without work.
static std::atomic<bool> g_service_active{false};
// Taken by init, spawn_resolve, storage_compact and shutdown.
static std::mutex g_service_mutex;
static std::mutex g_edit_mutex;
static std::mutex g_pending_mutex;
static std::vector<PendingRequest> g_pending;
static std::mutex g_defer_mutex;
static std::vector<DeferredServe> g_defer;
// Allows only one save batch at a time: save_submit sets it and save_batch_run clears it as its
// last step.
static std::atomic<bool> g_save_in_flight{false};
static std::mutex g_save_mutex;

std::mutex &world_service_edit_lock() { return g_edit_mutex; }
bool world_service_active() { return g_service_active.load(); }

static ServiceDimension *dim_get(uint16_t index) {
    return index < g_service.dims.size() ? g_service.dims[index].get() : nullptr;
}

ChunkStore *world_service_store(uint16_t dimension) {
    ServiceDimension *d = dim_get(dimension);
    return d ? d->store : nullptr;
}

size_t world_service_dimension_count() { return g_service.dims.size(); }

// The dirty set is guarded by the edit lock, so callers hold it; unknown dimensions are ignored.
void world_service_chunk_dirty(uint16_t dimension, ChunkPos pos) {
    if (ServiceDimension *d = dim_get(dimension)) d->dirty.insert(pos);
}

static RecLogKey key_of(ChunkPos p) { return RecLogKey{p.x, p.y, p.z}; }

// -- Saving one chunk --------------------------------------------------------------------

// Serializes a chunk (a snapshot's copy or a private chunk) into `out`.
static bool chunk_bytes(const Chunk *chunk, std::vector<uint8_t> &out) {
    // The buffer is sized to the serializer's bound, then shrunk to the bytes actually written;
    // callers reuse out across chunks.
    out.resize(chunk_serialized_bound(chunk));
    NetBuffer b;
    net_buffer_write_init(&b, out.data(), out.size());
    if (!chunk_serialize(chunk, &b)) return false;
    out.resize((size_t)b.position);
    return true;
}

// Stores serialized bytes unless the live record already holds them. False
// when the log refused the save.
static bool chunk_bytes_save(ServiceDimension *d, ChunkPos pos, const std::vector<uint8_t> &raw) {
    // The check value covers the uncompressed bytes, so a chunk whose stored record already
    // matches is not written again.
    uint64_t check = reclog_hash(raw.data(), raw.size());
    uint64_t stored = 0;
    if (reclog_entry_get(d->log, key_of(pos), &stored, nullptr) && stored == check) return true;
    size_t clen = 0;
    void *compressed = net_compress_alloc(raw.data(), raw.size(), &clen);
    // Compression is kept only when strictly smaller. The stored length then differs from the raw
    // size passed as aux, and chunk_read uses that difference to know it must decompress.
    bool use = compressed && clen < raw.size();
    bool ok = reclog_save(d->log, key_of(pos), use ? compressed : raw.data(), (uint32_t)(use ? clen : raw.size()),
                          check, (uint32_t)raw.size());
    mem_free(compressed);
    return ok;
}

static LogThrottle g_save_fail_throttle;

// Failed positions are merged back into dirty by the next save_prepare or by shutdown, so the save
// is retried.
static void save_failed(ServiceDimension *d, ChunkPos pos) {
    logger_log_throttled(&g_save_fail_throttle, LOG_THROTTLE_MS, LOG_ERROR, "WorldService",
                         "Failed to save chunk (%d,%d,%d) dim %u; it stays dirty and is retried", pos.x, pos.y, pos.z,
                         d->index);
    std::lock_guard<std::mutex> lock(g_save_mutex);
    d->failed.insert(pos);
}

// Saves a chunk just stored by this thread, from the snapshot it published
// (taken under the edit lock: eviction may remove the chunk at any moment).
static void chunk_save_now(ServiceDimension *d, ChunkPos pos) {
    if (!d->log) return;
    ChunkSnapshot *s;
    {
        // The snapshot is taken under the edit lock because this runs from pool workers that do
        // not hold it.
        std::lock_guard<std::mutex> lock(g_edit_mutex);
        Chunk *chunk = chunk_store_get(d->store, pos);
        s = chunk ? chunk_snapshot_acquire(chunk) : nullptr;
    }
    if (!s) return;
    std::vector<uint8_t> raw;
    if (!chunk_bytes(chunk_snapshot_chunk_get(s), raw) || !chunk_bytes_save(d, pos, raw))
        save_failed(d, pos);
    else
        d->unflushed.store(true);
    chunk_snapshot_release(s);
}

// -- Load or generate --------------------------------------------------------------------------

static LogThrottle g_read_error_throttle;

// Keeps a damaged record's bytes beside the log before the chunk is made anew.
static void record_set_aside(ServiceDimension *d, ChunkPos p, const void *bytes, uint32_t length, const char *why) {
    // ':' and ' ' become '-' so the timestamp can sit in a file name; "0" is used when no
    // timestamp is returned.
    std::string stamp = time_timestamp_create(true, true).value_or("0");
    for (char &c : stamp)
        if (c == ':' || c == ' ') c = '-';
    char name[256];
    std::snprintf(name, sizeof name, "%s/chunk.%d_%d_%d.corrupt-%s", d->folder.c_str(), p.x, p.y, p.z, stamp.c_str());
    // The copy keeps the record as stored, still compressed if it was.
    bool kept = file_write_atomic(name, bytes, length);
    logger_log(LOG_ERROR, "WorldService", "Chunk (%d,%d,%d) dim %u: the stored record is damaged (%s); %s '%s'", p.x,
               p.y, p.z, d->index, why, kept ? "copied it to" : "could not copy it to", name);
}

// The chunk read from the log; null with `*absent` true when there is no
// record (or it was damaged and set aside), null with `*absent` false on a
// read error (the chunk must not be generated over it).
static Chunk *chunk_read(ServiceDimension *d, ChunkPos p, bool *absent) {
    *absent = true;
    // Without a log every chunk counts as absent, so it is generated fresh.
    if (!d->log) return nullptr;
    uint32_t length = 0, aux = 0;
    RecLogRead status = RECLOG_READ_ABSENT;
    void *bytes = reclog_load_alloc(d->log, key_of(p), &length, &aux, &status);
    if (status == RECLOG_READ_ERROR) {
        *absent = false;
        logger_log_throttled(&g_read_error_throttle, LOG_THROTTLE_MS, LOG_ERROR, "WorldService",
                             "Chunk (%d,%d,%d) dim %u could not be read; not generating over it", p.x, p.y, p.z,
                             d->index);
        return nullptr;
    }
    if (!bytes) return nullptr;
    uint64_t check = 0;
    // The expected check value comes from the log's entry for this key.
    reclog_entry_get(d->log, key_of(p), &check, nullptr);
    const void *raw = bytes;
    size_t raw_length = length;
    void *inflated = nullptr;
    const char *damage = nullptr;
    // A stored length differing from aux marks a compressed record; see chunk_bytes_save.
    if (length != aux) {
        if (aux > CHUNK_RAW_MAX)
            damage = "announced size too large";
        else if (!(inflated = net_decompress_alloc(bytes, length, aux, &raw_length)))
            damage = "does not decompress";
        // When decompression fails, raw is null, but damage is already set, so raw is never read.
        raw = inflated;
    }
    if (!damage && reclog_hash(raw, raw_length) != check) damage = "check value mismatch";
    Chunk *chunk = nullptr;
    if (!damage) {
        NetBuffer b;
        net_buffer_read_init(&b, raw, raw_length);
        chunk = chunk_deserialize_alloc(&b, p);
        if (!chunk) damage = "does not deserialize";
    }
    // A damaged record is copied aside and null is returned with absent still true, so the caller
    // generates a new chunk over it.
    if (damage) record_set_aside(d, p, bytes, length, damage);
    mem_free(inflated);
    mem_free(bytes);
    return chunk;
}

// The stored chunk at `p`: already loaded, read from the log, or generated.
// Null on a read error or when memory fails. Runs without the edit lock.
static Chunk *chunk_load_or_generate(ServiceDimension *d, ChunkPos p) {
    // Already resident chunks are returned without touching the log.
    if (Chunk *c = chunk_store_get(d->store, p)) return c;
    bool absent = true;
    if (Chunk *loaded = chunk_read(d, p, &absent)) return chunk_store_put(d->store, loaded);
    // A read error returns null rather than generating, so the unreadable record is not
    // overwritten.
    if (!absent) return nullptr;
    Chunk *fresh = chunk_create(p);
    if (!fresh) return nullptr;
    if (d->gen) worldgen_chunk_fill(d->gen, fresh, nullptr);
    // Only the worker whose fresh chunk became the stored one saves it; when put returns another
    // chunk, that save is skipped.
    Chunk *stored = chunk_store_put(d->store, fresh);
    if (stored == fresh) chunk_save_now(d, p);
    return stored;
}

// -- Serving -----------------------------------------------------------------------------------

static LogThrottle g_serve_fail_throttle, g_serve_defer_throttle, g_request_drop_throttle;

// Builds the CHUNK_DATA frame of a chunk from its snapshot. Empty on failure.
static std::vector<uint8_t> chunk_frame(ServiceDimension *d, Chunk *pinned) {
    // Publish and acquire happen under the edit lock so the frame reflects the latest edits, while
    // serializing and compressing run without it.
    std::vector<uint8_t> frame;
    ChunkSnapshot *s;
    {
        std::lock_guard<std::mutex> lock(g_edit_mutex);
        chunk_snapshot_publish(pinned);
        s = chunk_snapshot_acquire(pinned);
    }
    if (!s) return frame;
    std::vector<uint8_t> raw;
    bool ok = chunk_bytes(chunk_snapshot_chunk_get(s), raw);
    chunk_snapshot_release(s);
    if (!ok) return frame;
    size_t clen = 0;
    void *compressed = net_compress_alloc(raw.data(), raw.size(), &clen);
    bool use = compressed && clen < raw.size();
    ChunkPos p = chunk_pos_get(pinned);
    // An uncompressed-size field of 0 marks a raw payload; otherwise it carries the raw size for
    // the client to inflate.
    PacketChunkData data{d->index, p.x, p.y, p.z, use ? (uint32_t)raw.size() : 0u, nullptr, 0};
    data.bytes = use ? (const uint8_t *)compressed : raw.data();
    data.length = (uint32_t)(use ? clen : raw.size());
    // 32 bytes of headroom above the payload for the packet header.
    frame.resize(32 + data.length);
    NetBuffer b;
    net_buffer_write_init(&b, frame.data(), frame.size());
    if (packet_chunk_data_write(&b, &data))
        frame.resize((size_t)b.position);
    else
        frame.clear();
    mem_free(compressed);
    return frame;
}

// Repeats of the same client, dimension and position are ignored, and once 8192 entries are queued
// new ones are dropped.
static void defer_add(const std::array<uint8_t, 16> &client, uint16_t dimension, ChunkPos pos) {
    std::lock_guard<std::mutex> lock(g_defer_mutex);
    for (const DeferredServe &e : g_defer)
        if (e.client == client && e.dimension == dimension && e.pos == pos) return;
    if (g_defer.size() < DEFER_MAX) g_defer.push_back({client, dimension, pos});
}

// Takes the waiters of a pending request out of the list.
static std::vector<std::array<uint8_t, 16>> pending_take(uint16_t dimension, ChunkPos pos) {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    for (size_t i = 0; i < g_pending.size(); i++) {
        if (g_pending[i].dimension != dimension || !(g_pending[i].pos == pos)) continue;
        auto waiters = std::move(g_pending[i].waiters);
        g_pending.erase(g_pending.begin() + (long)i);
        return waiters;
    }
    return {};
}

static void chunk_task(void *arg) {
    std::unique_ptr<ChunkTask> task((ChunkTask *)arg);
    ServiceDimension *d = dim_get(task->dimension);
    // Even when skipped, the task removes its pending entry, so later requests for the position
    // start a new task instead of waiting on a dead entry.
    if (!g_service_active.load() || !d) {
        if (task->serve_pending) pending_take(task->dimension, task->pos);
        return;
    }
    Chunk *chunk = chunk_load_or_generate(d, task->pos);
    std::vector<std::array<uint8_t, 16>> recipients;
    // Waiters are taken after the load, so requests that joined during generation are served by
    // this frame too.
    if (task->serve_pending) recipients = pending_take(task->dimension, task->pos);
    // With no pending entry to serve, only the requesting client receives the frame.
    if (recipients.empty()) recipients.push_back(task->client);
    const ChunkPos &p = task->pos;
    // The pending entry is already removed here, so a later request retries the load.
    if (!chunk) {
        logger_log_throttled(&g_serve_fail_throttle, LOG_THROTTLE_MS, LOG_WARN, "WorldService",
                             "Chunk serve failed: load/generate of (%d,%d,%d) dim %u returned nothing", p.x, p.y, p.z,
                             task->dimension);
        return;
    }
    // Eviction may take the chunk between its load and the pin: load it again once.
    Chunk *pinned = nullptr;
    // At most two attempts: the second reloads the chunk if eviction removed it before it could be
    // pinned.
    for (int attempt = 0; attempt < 2 && chunk && !pinned; attempt++) {
        if (attempt) chunk = chunk_load_or_generate(d, p);
        std::lock_guard<std::mutex> lock(g_edit_mutex);
        if (chunk) pinned = chunk_store_acquire(d->store, p);
    }
    if (!pinned) {
        logger_log_throttled(&g_serve_fail_throttle, LOG_THROTTLE_MS, LOG_WARN, "WorldService",
                             "Chunk serve failed: CHUNK_DATA (%d,%d,%d) dim %u was not sent (evicted mid-serve, "
                             "serialize/send failure or client gone)",
                             p.x, p.y, p.z, task->dimension);
        return;
    }
    std::vector<uint8_t> frame = chunk_frame(d, pinned);
    size_t delivered = 0;
    for (const auto &client : recipients) {
        if (frame.empty()) break;
        if (server_network_client_backlog(g_service.network, client.data()) > BACKLOG_DEFER) {
            logger_log_throttled(
                &g_serve_defer_throttle, LOG_THROTTLE_MS, LOG_DEBUG, "WorldService",
                "Chunk serve deferred: a client's out-buffer backlog exceeds %u MB; re-serving when it "
                "drains",
                2u);
            defer_add(client, task->dimension, p);
            // A deferred client counts as delivered; its serve is reissued from deferred_serves.
            delivered++;
        } else if (server_network_send_reliable(g_service.network, client.data(), PACKET_CHUNK_DATA, frame.data(),
                                                frame.size())) {
            delivered++;
        }
    }
    {
        // The last release may destroy a chunk removed meanwhile: under the edit lock.
        std::lock_guard<std::mutex> lock(g_edit_mutex);
        chunk_store_release(d->store, pinned);
    }
    if (!delivered)
        logger_log_throttled(&g_serve_fail_throttle, LOG_THROTTLE_MS, LOG_WARN, "WorldService",
                             "Chunk serve failed: CHUNK_DATA (%d,%d,%d) dim %u was not sent (evicted mid-serve, "
                             "serialize/send failure or client gone)",
                             p.x, p.y, p.z, task->dimension);
}

// Example: the first request for a position creates a pending entry and a task with serve_pending.
// A second client joins the waiters without a task, and a repeat from a listed client is ignored.
// Once eight waiters are listed, a further client gets its own task that serves only it.
void world_service_chunk_request(const uint8_t client[16], uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                 void *user) {
    if (!g_service_active.load() || !g_service.gen_pool || !dim_get(dimension)) {
        logger_log_throttled(&g_request_drop_throttle, LOG_THROTTLE_MS, LOG_WARN, "WorldService",
                             "Dropping CHUNK_REQUEST (%d,%d,%d): service down or bad dimension %u", x, y, z, dimension);
        return;
    }
    auto task = std::make_unique<ChunkTask>();
    std::copy(client, client + 16, task->client.begin());
    task->dimension = dimension;
    task->pos = {x, y, z};
    task->serve_pending = false;
    {
        std::lock_guard<std::mutex> lock(g_pending_mutex);
        PendingRequest *found = nullptr;
        for (PendingRequest &r : g_pending)
            if (r.dimension == dimension && r.pos == task->pos) found = &r;
        if (found) {
            if (std::find(found->waiters.begin(), found->waiters.end(), task->client) != found->waiters.end()) return;
            if (found->waiters.size() < PENDING_WAITERS_MAX) {
                found->waiters.push_back(task->client);
                return;
            }
        } else {
            // If the push throws, serve_pending stays false and the task still runs for this
            // client alone.
            try {
                g_pending.push_back({dimension, task->pos, {task->client}});
                task->serve_pending = true;
            } catch (...) {
            }
        }
    }
    bool serve_pending = task->serve_pending;
    ChunkTask *raw = task.release();
    if (!thread_pool_submit(g_service.gen_pool, chunk_task, raw)) {
        logger_log_throttled(&g_request_drop_throttle, LOG_THROTTLE_MS, LOG_WARN, "WorldService",
                             "Dropping CHUNK_REQUEST (%d,%d,%d) dim %u: pool submit failed", x, y, z, dimension);
        // The pending entry is removed so later requests submit again; waiters that joined it are
        // dropped with it.
        if (serve_pending) pending_take(dimension, {x, y, z});
        delete raw;
    }
}

// -- Height regions ------------------------------------------------------------------------------

namespace {
struct HeightTask {
    std::array<uint8_t, 16> client;
    uint16_t dimension;
    int32_t rx, rz;
};
} // namespace

// Samples the region's heights with step 4 into a 4096-byte buffer; nothing is sent if the packet
// does not fit.
static void height_task(void *arg) {
    std::unique_ptr<HeightTask> t((HeightTask *)arg);
    ServiceDimension *d = dim_get(t->dimension);
    if (!g_service_active.load() || !d || !d->gen) return;
    auto data = std::make_unique<PacketHeightRegionData>();
    data->dimension = t->dimension;
    data->region_x = t->rx;
    data->region_z = t->rz;
    data->step = 4;
    worldgen_height_region_sample(d->gen, t->rx, t->rz, 4, data.get());
    std::vector<uint8_t> bytes(4096);
    NetBuffer b;
    net_buffer_write_init(&b, bytes.data(), bytes.size());
    if (packet_height_region_data_write(&b, data.get()))
        server_network_send_reliable(g_service.network, t->client.data(), PACKET_HEIGHT_REGION_DATA, bytes.data(),
                                     (size_t)b.position);
}

void world_service_height_request(const uint8_t client[16], uint16_t dimension, int32_t region_x, int32_t region_z,
                                  void *user) {
    ServiceDimension *d = dim_get(dimension);
    // Dimensions without a generator ignore height requests.
    if (!g_service_active.load() || !d || !d->gen || !g_service.height_pool) return;
    auto *t = new HeightTask{{}, dimension, region_x, region_z};
    std::copy(client, client + 16, t->client.begin());
    if (!thread_pool_submit(g_service.height_pool, height_task, t)) delete t;
}

void world_service_dimensions_send(const uint8_t client[16]) {
    // Sends one DIMENSION_INFO per dimension, in index order.
    for (auto &d : g_service.dims) {
        PacketDimensionInfo info{d->index, d->empty_block, dimension_weather_blob_cells_get(d->dim),
                                 dimension_day_length_get(d->dim), dimension_year_length_get(d->dim)};
        uint8_t bytes[64];
        NetBuffer b;
        net_buffer_write_init(&b, bytes, sizeof bytes);
        if (packet_dimension_info_write(&b, &info))
            server_network_send_reliable(g_service.network, client, PACKET_DIMENSION_INFO, bytes, (size_t)b.position);
    }
}

// Always accepts the move. When the reported position is not valid in the loaded chunks, it lifts
// y by one block and zeroes vertical velocity. Outside an active service or for unknown dimensions
// the move is left unchanged.
bool world_service_player_move_validate(const uint8_t player[16], PacketPlayerMove *move, void *user) {
    if (!g_service_active.load() || !move) return true;
    ServiceDimension *d = dim_get(move->dimension);
    if (!d) return true;
    std::lock_guard<std::mutex> lock(g_edit_mutex);
    if (!player_move_position_valid(d->store, move->x, move->y, move->z)) {
        move->y += 1.0;
        move->vy = 0;
    }
    return true;
}

// -- Atmosphere ---------------------------------------------------------------------------------

static void atmosphere_load(ServiceDimension *d) {
    // Greenhouse starts at the dimension's base and pollution at 0. Finite numbers in
    // atmosphere.json override them, and last_year is read only from an unsigned integer.
    DimensionGreenhouse gh{};
    d->greenhouse = dimension_greenhouse_get(d->dim, &gh) ? gh.base : 0.0;
    d->pollution = 0;
    if (d->folder.empty()) return;
    Json doc;
    if (!json_parse_file((d->folder + "/atmosphere.json").c_str(), doc) || !doc.is_object()) return;
    auto num = [&](const char *k, double fallback) {
        auto it = doc.find(k);
        return (it != doc.end() && it->is_number() && std::isfinite(it->get<double>())) ? it->get<double>() : fallback;
    };
    d->pollution = num("pollution", 0);
    d->greenhouse = num("greenhouse", d->greenhouse);
    auto year = doc.find("last_year");
    if (year != doc.end() && year->is_number_unsigned()) d->last_year = year->get<uint64_t>();
}

static std::mutex g_atmosphere_mutex; // one atmosphere.json writer at a time

static void atmosphere_save(ServiceDimension *d) {
    if (d->folder.empty()) return;
    char text[160];
    int n = std::snprintf(text, sizeof text,
                          "{\n  \"pollution\": %.4f,\n  \"greenhouse\": %.4f,\n  \"last_year\": %llu\n}\n",
                          d->pollution, d->greenhouse, (unsigned long long)d->last_year);
    std::lock_guard<std::mutex> lock(g_atmosphere_mutex);
    // The formatted text is compared with the last successful write, so an unchanged atmosphere is
    // not rewritten each save pass.
    if (d->atmosphere_written == text) return;
    std::string path = d->folder + "/atmosphere.json";
    if (file_write_atomic(path.c_str(), text, (size_t)n))
        d->atmosphere_written = text;
    else
        logger_log(LOG_WARN, "WorldService", "Failed to write '%s'", path.c_str());
}

// Yearly decay of pollution and greenhouse excess (edit lock held).
static void atmosphere_year(ServiceDimension *d, uint64_t tick) {
    // Example: a day of 24000 ticks and a 10-day year put tick 480000 in year 2. From last_year 0
    // that applies two decay steps, so with a pollution decay of 0.1, pollution 100 becomes 81.
    uint32_t day = dimension_day_length_get(d->dim), year_days = dimension_year_length_get(d->dim);
    if (!day || !year_days) return;
    uint64_t year = tick / day / year_days;
    if (year <= d->last_year) return;
    uint64_t k = year - d->last_year;
    DimensionPollution pol{};
    DimensionGreenhouse gh{};
    double pkeep = dimension_pollution_get(d->dim, &pol) ? std::max(0.0, 1.0 - pol.decay) : 1.0;
    bool has_gh = dimension_greenhouse_get(d->dim, &gh);
    double gkeep = has_gh ? std::max(0.0, 1.0 - gh.decay) : 1.0;
    // Only the greenhouse excess above the base decays, so greenhouse never drops below the base.
    double excess = d->greenhouse - (has_gh ? gh.base : 0.0);
    // The loop stops early once neither value is positive, so long jumps in the tick cost little.
    for (uint64_t i = 0; i < k && (d->pollution > 0 || excess > 0); i++) {
        if (d->pollution > 0) d->pollution *= pkeep;
        if (excess > 0) excess *= gkeep;
    }
    d->greenhouse = (has_gh ? gh.base : 0.0) + std::max(0.0, excess);
    d->last_year = year;
    logger_log(LOG_DEBUG, "WorldService", "Dimension '%s' year %llu: pollution %.3f, greenhouse %.3f",
               d->dim->folder_name.c_str(), (unsigned long long)year, d->pollution, d->greenhouse);
    atmosphere_save(d);
}

// Plugs the service's request hooks into the network, or takes them out
// (returning once no call into them is running).
static void hooks_install(bool on) {
    // The current hooks are read first so hooks owned by others stay in place; the user pointers
    // are set to null.
    ServerNetworkHooks hooks;
    server_network_hooks_get(g_service.network, &hooks);
    hooks.chunk_request = {on ? world_service_chunk_request : nullptr, nullptr};
    hooks.height_request = {on ? world_service_height_request : nullptr, nullptr};
    hooks.move_validate = {on ? world_service_player_move_validate : nullptr, nullptr};
    server_network_hooks_set(g_service.network, &hooks);
}

// -- Init --------------------------------------------------------------------------------------

static uint16_t empty_block_of(const WorldDimension *wd) {
    // Yields 0 when the dimension names no empty block as a string.
    if (!wd->empty_block || !wd->empty_block->is_string()) return 0;
    return (uint16_t)blocks_id_get(wd->empty_block->get<std::string>().c_str());
}

// Fails only when the chunk store cannot be created. A missing worldgen or log leaves the
// dimension running without generation or persistence.
static bool dimension_start(ServiceDimension *d, const World *world, uint64_t seed) {
    d->store = chunk_store_create();
    if (!d->store) return false;
    d->empty_block = empty_block_of(d->dim);
    // Registers the empty block and whether it carries the "base:atmosphere" tag, then the day and
    // year lengths, under the dimension's index.
    dimension_empty_set(d->index, d->empty_block,
                        d->empty_block && blocks_def_has_tag(d->empty_block, "base:atmosphere"));
    dimension_cycle_set(d->index, dimension_day_length_get(d->dim), dimension_year_length_get(d->dim));
    if (d->dim->worldgen && d->dim->worldgen->is_string()) {
        d->gen = worldgen_create(d->dim->worldgen->get<std::string>().c_str(), seed, d->empty_block);
        if (d->gen) worldgen_ambient_set(d->gen, d->dim, nullptr, nullptr);
    }
    d->folder = world->path + "/dimensions/" + d->dim->folder_name;
    logger_log(LOG_DEBUG, "WorldService", "Dimension '%s' folder: %s", d->dim->folder_name.c_str(), d->folder.c_str());
    if (!file_dir_recursive_create(d->folder.c_str()))
        logger_log(LOG_WARN, "WorldService", "Could not create dimension folder '%s'", d->folder.c_str());
    std::string path = d->folder + "/chunks.qxr";
    RecLogConfig config{CHUNK_LOG_TAG, sizeof CHUNK_LOG_TAG, 0, 0, true};
    d->log = reclog_create(path.c_str(), &config);
    if (!d->log)
        logger_log(LOG_WARN, "WorldService", "Could not open chunk log '%s'; dimension '%s' runs without persistence",
                   path.c_str(), d->dim->folder_name.c_str());
    atmosphere_load(d);
    return true;
}

bool world_service_init(World *world, ServerNetwork *network) {
    if (!world || !network) return false;
    std::lock_guard<std::mutex> lock(g_service_mutex);
    g_service.world = world;
    g_service.network = network;
    g_service.gen_pool = thread_pool_create_background(0);
    if (!g_service.gen_pool) {
        logger_log(LOG_ERROR, "WorldService", "Failed to create the chunk generation thread pool");
        return false;
    }
    uint32_t workers = thread_pool_thread_count(g_service.gen_pool);
    // The height pool gets one thread when the generation pool has fewer than 8 workers, else two.
    g_service.height_pool = thread_pool_create_background(workers < 8 ? 1 : 2);
    if (!g_service.height_pool) {
        logger_log(LOG_ERROR, "WorldService", "Failed to create the height summary thread pool");
        thread_pool_destroy(g_service.gen_pool);
        g_service.gen_pool = nullptr;
        return false;
    }
    uint64_t seed = 0;
    auto s = world->document->find("seed");
    if (s != world->document->end() && s->is_number())
        seed = s->is_number_integer() ? (uint64_t)s->get<int64_t>() : (uint64_t)(int64_t)s->get<double>();
    // Reset before the dimensions register their empty blocks again.
    dimension_empty_reset();
    for (size_t i = 0; i < world->dimensions.size(); i++) {
        auto d = std::make_unique<ServiceDimension>();
        d->dim = &world->dimensions[i];
        d->index = (uint16_t)i;
        if (!dimension_start(d.get(), world, seed)) return false;
        g_service.dims.push_back(std::move(d));
    }
    // The first save pass comes 5 s after init and the first eviction pass 10 s after.
    g_service.last_save_ms = g_service.last_evict_ms = time_monotonic_ms_get();
    logger_log(LOG_INFO, "WorldService", "Chunk service ready (%u worker(s), %zu dimension(s))", workers,
               g_service.dims.size());
    // The service is marked active before the hooks go in, so the first request is not dropped.
    g_service_active.store(true);
    hooks_install(true);
    return true;
}

// -- Save pass ---------------------------------------------------------------------------------

// Collects a snapshot of every dirty chunk (edit lock held).
static void save_prepare() {
    for (auto &d : g_service.dims) {
        // Without a log, dirty positions are discarded because they cannot be saved.
        if (!d->log) {
            d->dirty.clear();
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(g_save_mutex);
            d->dirty.insert(d->failed.begin(), d->failed.end());
            d->failed.clear();
        }
        for (const ChunkPos &p : d->dirty) {
            Chunk *c = chunk_store_get(d->store, p);
            // Dirty positions no longer resident are skipped.
            if (!c) continue;
            chunk_snapshot_publish(c);
            ChunkSnapshot *s = chunk_snapshot_acquire(c);
            if (!s) {
                save_failed(d.get(), p);
                continue;
            }
            g_service.save_batch.push_back({d->index, p, s});
            std::lock_guard<std::mutex> lock(g_save_mutex);
            // Marked as saving so eviction keeps the chunk until save_batch_run clears it.
            d->saving.insert(p);
        }
        d->dirty.clear();
        atmosphere_save(d.get());
    }
}

// Serializes and stores each snapshot, then flushes each log it touched once. A failed flush marks
// every batch item of that dimension as failed, so it is saved again next pass.
static void save_batch_run(void *arg) {
    std::unique_ptr<std::vector<SaveItem>> batch((std::vector<SaveItem> *)arg);
    std::vector<ServiceDimension *> touched;
    std::vector<uint8_t> raw;
    for (SaveItem &item : *batch) {
        ServiceDimension *d = dim_get(item.dimension);
        if (!chunk_bytes(chunk_snapshot_chunk_get(item.snapshot), raw) || !chunk_bytes_save(d, item.pos, raw))
            save_failed(d, item.pos);
        if (std::find(touched.begin(), touched.end(), d) == touched.end()) touched.push_back(d);
    }
    // Logs holding chunks saved as they were generated are flushed too.
    for (auto &d : g_service.dims)
        if (d->unflushed.exchange(false) && std::find(touched.begin(), touched.end(), d.get()) == touched.end()) {
            if (!reclog_flush(d->log)) d->unflushed.store(true);
        }
    for (ServiceDimension *d : touched) {
        if (reclog_flush(d->log)) continue;
        for (SaveItem &item : *batch)
            if (item.dimension == d->index) save_failed(d, item.pos);
    }
    {
        // Saving marks are dropped before the snapshots are released, under g_save_mutex as
        // eviction reads them.
        std::lock_guard<std::mutex> lock(g_save_mutex);
        for (SaveItem &item : *batch)
            dim_get(item.dimension)->saving.erase(item.pos);
    }
    for (SaveItem &item : *batch)
        chunk_snapshot_release(item.snapshot);
    g_save_in_flight.store(false);
}

static void players_flush_job(void *) { players_flush(); }

// Hands the prepared batch to the pool, ahead of generation work (after the
// edit lock is released).
static void save_submit() {
    // A batch is still submitted when empty if some log awaits a flush.
    bool unflushed = false;
    for (auto &d : g_service.dims)
        unflushed = unflushed || d->unflushed.load();
    if (g_service.save_batch.empty() && !unflushed) return;
    auto *batch = new std::vector<SaveItem>(std::move(g_service.save_batch));
    g_service.save_batch.clear();
    g_save_in_flight.store(true);
    // Queued at the front so saves run before queued generation; if the pool refuses, the batch
    // runs on this thread.
    if (!thread_pool_submit_front(g_service.gen_pool, save_batch_run, batch)) save_batch_run(batch);
}

// -- Eviction ----------------------------------------------------------------------------------

static void evict(const NetPlayerInfo *players, size_t count) {
    // The radius is in chunks and uses the largest axis distance. A player at x = 130 is in chunk
    // floor(130 / 64) = 2, so radius 4 keeps chunks -2 to 6 on that axis. With radius 0 or less,
    // or with no players online, nothing is evicted.
    int64_t radius = config_int_get("server.chunk_evict_radius");
    if (radius <= 0 || count == 0) return;
    // The caller holds the edit lock; g_save_mutex is added so the saving and failed sets cannot
    // change during the pass.
    std::lock_guard<std::mutex> lock(g_save_mutex);
    for (auto &d : g_service.dims) {
        unsigned evicted = 0;
        std::vector<ChunkPos> loaded = chunk_store_loaded_positions(d->store);
        for (const ChunkPos &p : loaded) {
            bool near = false;
            for (size_t i = 0; i < count && !near; i++) {
                if (players[i].dimension != d->index) continue;
                int64_t px = (int64_t)std::floor(players[i].x / 64.0), py = (int64_t)std::floor(players[i].y / 64.0),
                        pz = (int64_t)std::floor(players[i].z / 64.0);
                int64_t dist = std::max({std::llabs(px - p.x), std::llabs(py - p.y), std::llabs(pz - p.z)});
                near = dist <= radius;
            }
            if (near || d->dirty.count(p) || d->saving.count(p) || d->failed.count(p)) continue;
            Chunk *c = chunk_store_get(d->store, p);
            // Chunks with active dynamics stay resident.
            if (!c || chunk_dynamics_count(c) > 0) continue;
            if (chunk_store_remove(d->store, p)) evicted++;
        }
        if (evicted)
            logger_log(LOG_DEBUG, "WorldService", "Evicted %u settled chunk(s) from dim %u (%zu stay resident)",
                       evicted, d->index, loaded.size() - evicted);
    }
}

// -- Tick ---------------------------------------------------------------------------------------

static LogThrottle g_backlog_throttle;

// Each tick, at most 16 deferred serves whose client backlog has dropped to 512 KiB or less are
// taken out and reissued as new requests outside the lock, where they may be deferred again.
static void deferred_serves() {
    std::vector<DeferredServe> ready;
    {
        std::lock_guard<std::mutex> lock(g_defer_mutex);
        for (size_t i = 0; i < g_defer.size() && ready.size() < 16;) {
            if (server_network_client_backlog(g_service.network, g_defer[i].client.data()) <= BACKLOG_RESUME) {
                ready.push_back(g_defer[i]);
                g_defer.erase(g_defer.begin() + (long)i);
            } else {
                i++;
            }
        }
    }
    for (const DeferredServe &e : ready)
        world_service_chunk_request(e.client.data(), e.dimension, e.pos.x, e.pos.y, e.pos.z, nullptr);
}

// Runs on the simulation thread once per period; advanced is false while the simulation is frozen.
void world_service_tick(float dt, bool advanced) {
    (void)dt;
    if (!g_service_active.load() || g_service.dims.empty()) return;
    if (blocks_sim_flags_dirty()) blocks_sim_flags_rebuild();
    uint32_t queued = thread_pool_pending_get(g_service.gen_pool);
    // Warns when more than 256 tasks are queued on the generation pool.
    if (queued > 256)
        logger_log_throttled(&g_backlog_throttle, LOG_THROTTLE_MS, LOG_WARN, "WorldService",
                             "Chunk pool backlog: %zu queued tasks (gen/serve requests outrunning the workers)",
                             (size_t)queued);
    deferred_serves();
    uint64_t now = time_monotonic_ms_get();
    bool save_pass = false;
    // The player list (it takes the network's client mutex) only when an
    // eviction pass is due.
    NetPlayerInfo *players = nullptr;
    size_t player_count = 0;
    bool evict_due = now - g_service.last_evict_ms >= 10000;
    if (evict_due) {
        g_service.last_evict_ms = now;
        // The player list is fetched before the edit lock is taken.
        player_count = server_network_players_get(g_service.network, &players);
    }
    {
        std::lock_guard<std::mutex> lock(g_edit_mutex);
        if (advanced) {
            uint64_t tick = simulation_tick_get();
            // Yearly decay is checked on even ticks of an advancing simulation only.
            if (tick % 2 == 0)
                for (auto &d : g_service.dims)
                    atmosphere_year(d.get(), tick);
        }
        // While a batch is in flight, last_save_ms is left unchanged, so the pass is retried on
        // the next tick.
        if (now - g_service.last_save_ms >= 5000 && !g_save_in_flight.load()) {
            g_service.last_save_ms = now;
            save_prepare();
            save_pass = true;
        }
        if (evict_due && player_count > 0) evict(players, player_count);
    }
    mem_free(players);
    if (save_pass) {
        // Submitted only after the edit lock is released.
        save_submit();
        // Player files are written (one fsync each) off the tick thread.
        if (!thread_pool_submit_front(g_service.gen_pool, players_flush_job, nullptr)) players_flush();
    }
}

// -- Spawn ---------------------------------------------------------------------------------------

bool world_service_spawn_resolve(uint16_t dimension, double x, double z, double out[3]) {
    // Starts one block above the floor of the generated surface and climbs up to 256 blocks until
    // the position is valid. If none is valid, the highest height tried is returned.
    std::lock_guard<std::mutex> service_lock(g_service_mutex);
    ServiceDimension *d = dim_get(dimension);
    if (!g_service_active.load() || !d || !d->gen || !out) return false;
    double y = std::floor(worldgen_surface_y(d->gen, x, z)) + 1.0;
    std::lock_guard<std::mutex> lock(g_edit_mutex);
    for (int i = 0; i < 256 && !player_move_position_valid(d->store, x, y, z); i++)
        y += 1.0;
    out[0] = x;
    out[1] = y;
    out[2] = z;
    return true;
}

namespace {
struct PregenJob {
    ServiceDimension *d;
    ChunkPos pos;
    std::atomic<size_t> *done;
};
} // namespace

// Counts as done even when the service is inactive, so the waiting loop can finish.
static void pregen_job(void *arg) {
    std::unique_ptr<PregenJob> job((PregenJob *)arg);
    if (g_service_active.load()) chunk_load_or_generate(job->d, job->pos);
    job->done->fetch_add(1);
}

// Loads or generates a cube of (2r + 1)^3 chunks around the position, so r = 2 gives 125 chunks,
// and waits until all are counted. A negative radius acts as 0.
bool world_service_spawn_pregenerate(uint16_t dimension, const double position[3], int radius,
                                     WorldServiceProgressFn progress, void *user) {
    ServiceDimension *d = dim_get(dimension);
    if (!g_service_active.load() || !d || !position) return false;
    int r = std::max(radius, 0);
    ChunkPos c{chunk_coord_of((int32_t)std::floor(position[0])), chunk_coord_of((int32_t)std::floor(position[1])),
               chunk_coord_of((int32_t)std::floor(position[2]))};
    size_t total = (size_t)(2 * r + 1) * (2 * r + 1) * (2 * r + 1);
    logger_log(LOG_INFO, "WorldService", "Pre-generating %zu spawn chunk(s) around chunk (%d, %d, %d)", total, c.x, c.y,
               c.z);
    // A static counter stays alive for jobs still queued after an early return.
    static std::atomic<size_t> done; // outlives an early return: queued jobs still count into it
    done.store(0);
    for (int dy = -r; dy <= r; dy++)
        for (int dz = -r; dz <= r; dz++)
            for (int dx = -r; dx <= r; dx++) {
                auto *job = new PregenJob{d, {c.x + dx, c.y + dy, c.z + dz}, &done};
                // A refused job runs on this thread.
                if (!thread_pool_submit(g_service.gen_pool, pregen_job, job)) pregen_job(job);
            }
    size_t reported = SIZE_MAX;
    while (done.load() < total) {
        size_t now = done.load();
        // Progress is reported only when the count changes; a false return stops the wait while
        // queued jobs keep running.
        if (progress && now != reported && !progress(now, total, user)) return false;
        reported = now;
        thread_sleep_ms(20);
    }
    // Waits for the whole generation pool, including work queued by others.
    thread_pool_wait(g_service.gen_pool);
    if (progress) progress(total, total, user);
    return true;
}

// -- Queries --------------------------------------------------------------------------------------

double world_service_surface_y(uint16_t dimension, double x, double z) {
    ServiceDimension *d = dim_get(dimension);
    return (g_service_active.load() && d && d->gen) ? worldgen_surface_y(d->gen, x, z) : 0.0;
}

// Reads blocks downward from y: with y = 10 and count 3 it reads 10, 9 and 8. It stops at the
// first block whose chunk is not resident and returns how many were read.
size_t world_service_column_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, size_t count, BlockWord *out) {
    ServiceDimension *d = dim_get(dimension);
    if (!g_service_active.load() || !d || !out) return 0;
    std::lock_guard<std::mutex> lock(g_edit_mutex);
    size_t n = 0;
    for (; n < count; n++) {
        int32_t cy = y - (int32_t)n;
        if (!chunk_store_get(d->store, {chunk_coord_of(x), chunk_coord_of(cy), chunk_coord_of(z)})) break;
        out[n] = chunk_store_block_get(d->store, x, cy, z);
    }
    return n;
}

// True only when every dimension with a log compacts; dimensions without a log are skipped.
bool world_service_storage_compact() {
    std::lock_guard<std::mutex> lock(g_service_mutex);
    bool ok = true;
    for (auto &d : g_service.dims)
        if (d->log && !reclog_compact(d->log)) ok = false;
    return ok;
}

// -- Shutdown -------------------------------------------------------------------------------------

void world_service_shutdown() {
    // Nothing to do when init never created the pool or any dimension.
    if (!g_service.gen_pool && g_service.dims.empty()) return;
    g_service_active.store(false); // queued chunk tasks now return at once
    // Hooks are removed before the pools are destroyed, so no new tasks arrive while they drain.
    if (g_service.network) hooks_install(false);
    thread_pool_destroy(g_service.height_pool);
    thread_pool_destroy(g_service.gen_pool); // runs what is queued: saves complete, serves drop
    g_service.height_pool = g_service.gen_pool = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_pending_mutex);
        g_pending.clear();
    }
    {
        std::lock_guard<std::mutex> lock(g_defer_mutex);
        g_defer.clear();
    }
    // The service lock is taken before the edit lock, in the same order as spawn_resolve.
    std::lock_guard<std::mutex> service_lock(g_service_mutex);
    std::lock_guard<std::mutex> lock(g_edit_mutex);
    size_t saved = 0;
    for (auto &d : g_service.dims) {
        if (d->log) {
            std::lock_guard<std::mutex> save_lock(g_save_mutex);
            // Failed saves are merged into dirty so this final pass retries them.
            d->dirty.insert(d->failed.begin(), d->failed.end());
        }
        std::vector<uint8_t> raw;
        for (const ChunkPos &p : d->dirty) {
            Chunk *c = chunk_store_get(d->store, p);
            if (!c || !d->log) continue;
            chunk_snapshot_publish(c);
            ChunkSnapshot *s = chunk_snapshot_acquire(c);
            // Each dirty chunk is saved on this thread; a record already holding identical bytes
            // is not rewritten.
            bool ok = s && chunk_bytes(chunk_snapshot_chunk_get(s), raw) && chunk_bytes_save(d.get(), p, raw);
            chunk_snapshot_release(s);
            if (ok)
                saved++;
            else
                logger_log(LOG_ERROR, "WorldService", "Failed to save chunk (%d,%d,%d) dim %u at shutdown", p.x, p.y,
                           p.z, d->index);
        }
        atmosphere_save(d.get());
        reclog_destroy(d->log); // flushes
        chunk_store_destroy(d->store);
        worldgen_destroy(d->gen);
    }
    logger_log(LOG_INFO, "WorldService", "Chunk service stopped (%zu chunk(s) saved)", saved);
    g_service.dims.clear();
    // The reset makes a second shutdown return at the first check.
    g_service = Service{};
}
