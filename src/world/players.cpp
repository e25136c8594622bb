/*
 * Keeps every player record in memory as a field struct mirrored into its JSON document, both
 * changed together under one global mutex. Resolve, mode and rename snapshot the document and
 * write the file at once; position and inventory changes only mark the record dirty for
 * players_flush or players_shutdown. Writes are prepared under the players mutex and run after it
 * is released, ordered per record by a file mutex and a sequence number so a stale snapshot never
 * overwrites a newer one. The inventory lives only in the document, as an "inventory" object
 * mapping slot names to item and count.
 */
#include "world/players.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/file.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/string.h"
#include "engine/time.h"
#include "engine/uuid.h"

// Hand slot keys in the order players_inventory_add fills them and players_inventory_take empties
// them.
const char *const PLAYERS_HAND_SLOTS[2] = {"slot.lefthand", "slot.righthand"};

namespace {
// fields and doc hold the same values for the keys both know; doc also keeps keys this code never
// reads, so they survive a rewrite.
struct Record {
    PlayerRecord fields{};
    Json doc = Json::object();
    bool dirty = false;    // guarded by the players mutex
    uint64_t built = 0;    // last write prepared (players mutex)
    std::mutex file_mutex; // orders this record's file writes
    uint64_t written = 0;  // last write on disk (file mutex)
};

// A record's file contents, built under the players mutex and written after
// it is released; a newer write of the same record always wins.
struct PendingWrite {
    // Null in a default PendingWrite, which write_run treats as nothing to do.
    Record *record = nullptr;
    std::string path, text, name;
    // The record's built counter at preparation; a higher value is a newer snapshot.
    uint64_t seq = 0;
};

struct PlayersState {
    std::mutex mutex;
    bool initialized = false;
    std::string folder;
    // Held through unique_ptr so Record addresses kept by a PendingWrite do not move when the
    // vector grows.
    std::vector<std::unique_ptr<Record>> records;
};
} // namespace

static PlayersState g_players;
// Atomic so the function can be installed and read without the players mutex.
static std::atomic<PlayersStackLimitFn> g_stack_limit{nullptr};

void players_stack_limit_fn_set(PlayersStackLimitFn fn) { g_stack_limit.store(fn); }

// Called before the players mutex is taken; a missing function or a 0 result both give 1.
static uint32_t stack_limit(const char *item) {
    PlayersStackLimitFn fn = g_stack_limit.load();
    uint32_t limit = fn ? fn(item) : 0;
    return limit ? limit : 1;
}

static std::string uuid_text(const uint8_t u[16]) {
    char text[UUID_TEXT_SIZE];
    uuid_format(u, text);
    return text;
}

// Empty when no timestamp can be made.
static std::string now_text() { return time_timestamp_create(true, true).value_or(""); }

// -- Files -----------------------------------------------------------------------------------

static PendingWrite write_prepare_locked(Record &r) {
    // The text is a snapshot of everything changed so far, so dirty is cleared here; later changes
    // set it again. built increments once per snapshot, giving each write its order.
    PendingWrite w;
    w.record = &r;
    w.path = g_players.folder + "/" + uuid_text(r.fields.uuid) + ".json";
    w.text = json_dump_pretty(r.doc, 2);
    w.name = r.fields.name;
    w.seq = ++r.built;
    r.dirty = false;
    return w;
}

// Writes outside the players mutex. A failure marks the record dirty again
// so the next flush retries it.
static bool write_run(const PendingWrite &w) {
    if (!w.record) return true;
    std::lock_guard<std::mutex> file_lock(w.record->file_mutex);
    // Two writes of one record can arrive in either order once the players mutex is released: if
    // seq 6 was written first, a late seq 5 finds written = 6 and is dropped.
    if (w.seq <= w.record->written) return true; // a newer version is already on disk
    if (file_write_atomic(w.path.c_str(), w.text.data(), w.text.size(), 0644)) {
        w.record->written = w.seq;
        return true;
    }
    logger_log(LOG_ERROR, "Players", "Failed to persist the record of '%s'", w.name.c_str());
    // Taken while the file mutex is held; nothing here takes the file mutex while holding the
    // players mutex, so the lock order stays one way.
    std::lock_guard<std::mutex> lock(g_players.mutex);
    w.record->dirty = true;
    return false;
}

static bool record_load(const std::string &path, const char *file_name, Record &r) {
    Json doc;
    JsonError error;
    if (!json_parse_file(path.c_str(), doc, &error)) {
        logger_log(LOG_WARN, "Players", "Player record '%s' skipped: %s at byte %zu", file_name, error.message.c_str(),
                   (size_t)error.position);
        return false;
    }
    auto str = [&](const char *k) -> const Json * {
        auto it = doc.find(k);
        return (it != doc.end() && it->is_string()) ? &*it : nullptr;
    };
    // A document that is not an object, or lacks any of the three strings or two parseable uuids,
    // skips the file.
    const Json *uuid = doc.is_object() ? str("uuid") : nullptr;
    const Json *client = doc.is_object() ? str("client_uuid") : nullptr;
    const Json *name = doc.is_object() ? str("name") : nullptr;
    if (!uuid || !client || !name || !uuid_parse(uuid->get<std::string>().c_str(), r.fields.uuid) ||
        !uuid_parse(client->get<std::string>().c_str(), r.fields.client_uuid)) {
        logger_log(LOG_WARN, "Players", "Player record '%s' skipped: missing uuid/client_uuid/name", file_name);
        return false;
    }
    string_copy(r.fields.name, name->get<std::string>().c_str(), sizeof r.fields.name);
    const Json *mode = str("mode");
    // A missing mode falls back to DEFAULT; missing or non-integer counters read as 0.
    string_copy(r.fields.mode, mode ? mode->get<std::string>().c_str() : "DEFAULT", sizeof r.fields.mode);
    if (const Json *seen = str("last_seen")) string_copy(r.fields.last_seen, seen->get<std::string>().c_str(), 20);
    auto integer = [&](const char *k) -> uint64_t {
        auto it = doc.find(k);
        return (it != doc.end() && it->is_number_integer()) ? it->get<uint64_t>() : 0;
    };
    r.fields.last_seen_ms = integer("last_seen_ms");
    r.fields.connections = (uint32_t)integer("connections");
    auto pos = doc.find("position");
    // Position needs at least three numbers; the dimension is read only alongside it, otherwise
    // has_position stays false.
    if (pos != doc.end() && pos->is_array() && pos->size() >= 3 && (*pos)[0].is_number() && (*pos)[1].is_number() &&
        (*pos)[2].is_number()) {
        r.fields.has_position = true;
        r.fields.x = (*pos)[0].get<double>();
        r.fields.y = (*pos)[1].get<double>();
        r.fields.z = (*pos)[2].get<double>();
        r.fields.dimension = (uint16_t)integer("dimension");
    }
    // The whole document is kept so keys not mapped to fields are written back unchanged.
    r.doc = std::move(doc);
    return true;
}

bool players_init(const char *world_folder) {
    std::lock_guard<std::mutex> lock(g_players.mutex);
    if (g_players.initialized) {
        logger_log(LOG_WARN, "Players", "Already initialized");
        return false;
    }
    if (!world_folder || !*world_folder) return false;
    std::string folder = std::string(world_folder) + "/players";
    if (!file_dir_recursive_create(folder.c_str())) {
        logger_log(LOG_ERROR, "Players", "Failed to open '%s'", folder.c_str());
        return false;
    }
    g_players.folder = folder;
    g_players.records.clear();
    // Records load in directory listing order, which fixes the first match of
    // players_uuid_by_name; unreadable or incomplete files are logged and left out.
    for (const std::string &name : file_dir_names(folder.c_str(), ".json", false, nullptr)) {
        auto r = std::make_unique<Record>();
        if (record_load(folder + "/" + name, name.c_str(), *r)) g_players.records.push_back(std::move(r));
    }
    g_players.initialized = true;
    logger_log(LOG_INFO, "Players", "Loaded %zu player record(s)", g_players.records.size());
    return true;
}

static std::vector<PendingWrite> flush_prepare_locked() {
    std::vector<PendingWrite> writes;
    for (auto &r : g_players.records)
        if (r->dirty) writes.push_back(write_prepare_locked(*r));
    return writes;
}

void players_shutdown() {
    std::vector<PendingWrite> writes;
    {
        std::lock_guard<std::mutex> lock(g_players.mutex);
        if (!g_players.initialized) return;
        // Dirty records are written before everything is dropped; a failed write is logged but the
        // record is forgotten anyway.
        writes = flush_prepare_locked();
    }
    for (const PendingWrite &w : writes)
        write_run(w);
    std::lock_guard<std::mutex> lock(g_players.mutex);
    g_players.records.clear();
    g_players.folder.clear();
    g_players.initialized = false;
}

void players_flush() {
    std::vector<PendingWrite> writes;
    {
        std::lock_guard<std::mutex> lock(g_players.mutex);
        if (!g_players.initialized) return;
        writes = flush_prepare_locked();
    }
    // Failed writes mark their records dirty again, so the next flush retries them.
    for (const PendingWrite &w : writes)
        write_run(w);
}

static Record *find_locked(const uint8_t uuid[16]) {
    // Linear search; null before init or for a null uuid.
    if (!g_players.initialized || !uuid) return nullptr;
    for (auto &r : g_players.records)
        if (uuid_equals(r->fields.uuid, uuid)) return r.get();
    return nullptr;
}

// -- Identity ------------------------------------------------------------------------------

static void rename_locked(Record &r, const char *name) {
    logger_log(LOG_INFO, "Players", "Player renamed '%s' -> '%s'", r.fields.name, name);
    // last_names keeps each earlier name once, most recent last: with [A, B] and current name A,
    // renaming to C gives [B, A].
    Json &names = r.doc["last_names"];
    if (!names.is_array()) names = Json::array();
    std::string old = r.fields.name;
    // Reverse walk so an erase does not shift elements still to be checked.
    for (size_t i = names.size(); i-- > 0;)
        if (names[i].is_string() && names[i].get<std::string>() == old) names.erase(i);
    names.push_back(old);
    string_copy(r.fields.name, name, sizeof r.fields.name);
    // Only memory changes here; the caller prepares the write.
    r.doc["name"] = r.fields.name;
}

bool players_resolve(const uint8_t client_uuid[16], const char *name, uint8_t uuid_out[16]) {
    if (!client_uuid || !name || !uuid_out) return false;
    PendingWrite write;
    {
        std::lock_guard<std::mutex> lock(g_players.mutex);
        if (!g_players.initialized) return false;
        Record *rec = nullptr;
        for (auto &r : g_players.records)
            if (uuid_equals(r->fields.client_uuid, client_uuid)) rec = r.get();
        std::string now = now_text();
        bool fresh = !rec;
        if (rec) {
            // An empty name never renames an existing record; a new record takes the name as
            // given, even empty.
            if (*name && std::strcmp(rec->fields.name, name) != 0) rename_locked(*rec, name);
        } else {
            auto r = std::make_unique<Record>();
            // The player uuid is made once here; the record's file is named after it.
            uuid_v1_generate(r->fields.uuid);
            std::memcpy(r->fields.client_uuid, client_uuid, 16);
            string_copy(r->fields.name, name, sizeof r->fields.name);
            string_copy(r->fields.mode, "DEFAULT", sizeof r->fields.mode);
            r->doc["uuid"] = uuid_text(r->fields.uuid);
            r->doc["client_uuid"] = uuid_text(client_uuid);
            r->doc["name"] = r->fields.name;
            r->doc["mode"] = "DEFAULT";
            r->doc["first_seen"] = now;
            rec = r.get();
            g_players.records.push_back(std::move(r));
        }
        string_copy(rec->fields.last_seen, now.c_str(), sizeof rec->fields.last_seen);
        rec->doc["last_seen"] = now;
        rec->fields.last_seen_ms = time_unix_ms_get();
        rec->doc["last_seen_ms"] = rec->fields.last_seen_ms;
        rec->fields.connections++;
        rec->doc["connections"] = rec->fields.connections;
        // Every resolve writes the file at once, carrying the new visit count and times.
        write = write_prepare_locked(*rec);
        if (fresh)
            logger_log(LOG_INFO, "Players", "New player '%s' -> %s", rec->fields.name,
                       uuid_text(rec->fields.uuid).c_str());
        std::memcpy(uuid_out, rec->fields.uuid, 16);
    }
    write_run(write);
    return true;
}

bool players_record_get(const uint8_t uuid[16], PlayerRecord *out) {
    std::lock_guard<std::mutex> lock(g_players.mutex);
    Record *r = find_locked(uuid);
    // Copies only the fields, not the inventory or earlier names.
    if (!r || !out) return false;
    *out = r->fields;
    return true;
}

bool players_uuid_by_name(const char *name, uint8_t uuid_out[16]) {
    if (!name || !uuid_out) return false;
    std::lock_guard<std::mutex> lock(g_players.mutex);
    for (auto &r : g_players.records) {
        // Exact, case-sensitive match; the first record in load or creation order wins.
        if (std::strcmp(r->fields.name, name) == 0) {
            std::memcpy(uuid_out, r->fields.uuid, 16);
            return true;
        }
    }
    return false;
}

size_t players_count() {
    std::lock_guard<std::mutex> lock(g_players.mutex);
    return g_players.records.size();
}

bool players_mode_set(const uint8_t uuid[16], const char *mode) {
    if (!mode || !*mode) return false;
    PendingWrite write;
    {
        std::lock_guard<std::mutex> lock(g_players.mutex);
        Record *r = find_locked(uuid);
        if (!r) return false;
        // An unchanged mode returns true with no write; unlike players_rename, the result ignores
        // whether the write succeeded.
        if (std::strcmp(r->fields.mode, mode) == 0) return true;
        string_copy(r->fields.mode, mode, sizeof r->fields.mode);
        r->doc["mode"] = r->fields.mode;
        write = write_prepare_locked(*r);
    }
    write_run(write);
    return true;
}

bool players_rename(const uint8_t uuid[16], const char *name) {
    if (!name || !*name) return false;
    PendingWrite write;
    {
        std::lock_guard<std::mutex> lock(g_players.mutex);
        Record *r = find_locked(uuid);
        if (!r) return false;
        // An unchanged name returns true without touching last_names or the file.
        if (std::strcmp(r->fields.name, name) == 0) return true;
        rename_locked(*r, name);
        write = write_prepare_locked(*r);
    }
    return write_run(write);
}

bool players_position_save(const uint8_t uuid[16], double x, double y, double z, uint16_t dimension) {
    std::lock_guard<std::mutex> lock(g_players.mutex);
    Record *r = find_locked(uuid);
    if (!r) return false;
    r->fields.has_position = true;
    r->fields.x = x;
    r->fields.y = y;
    r->fields.z = z;
    r->fields.dimension = dimension;
    r->doc["position"] = Json::array({x, y, z});
    r->doc["dimension"] = (uint64_t)dimension;
    // Only marked dirty; the file changes on the next flush.
    r->dirty = true;
    return true;
}

// -- Inventory -------------------------------------------------------------------------------

namespace {
// An empty item or zero count means an empty slot.
struct Slot {
    std::string item;
    uint32_t count = 0;
};
} // namespace

static Slot slot_read(const Record &r, const char *slot) {
    Slot s;
    auto inv = r.doc.find("inventory");
    if (inv == r.doc.end() || !inv->is_object()) return s;
    auto it = inv->find(slot);
    if (it == inv->end() || !it->is_object()) return s;
    auto item = it->find("item");
    auto count = it->find("count");
    if (item != it->end() && item->is_string()) s.item = item->get<std::string>();
    // Only an unsigned integer count is read; anything above 32 bits clamps to UINT32_MAX.
    if (count != it->end() && count->is_number_unsigned())
        s.count = (uint32_t)std::min<uint64_t>(count->get<uint64_t>(), UINT32_MAX);
    // Half-filled entries read as empty.
    if (s.item.empty() || s.count == 0) s = Slot{};
    return s;
}

static void slot_write(Record &r, const char *slot, const char *item, uint32_t count) {
    // Emptying removes the slot key; an absent inventory stays absent.
    if (!item || !*item || count == 0) {
        auto inv = r.doc.find("inventory");
        if (inv != r.doc.end() && inv->is_object()) inv->erase(slot);
    } else {
        Json &inv = r.doc["inventory"];
        if (!inv.is_object()) inv = Json::object();
        inv[slot] = Json{{"item", item}, {"count", count}};
    }
    // Dirty is set even when nothing was removed.
    r.dirty = true;
}

size_t players_inventory_get(const uint8_t uuid[16], InventoryEntry *entries, size_t max) {
    std::lock_guard<std::mutex> lock(g_players.mutex);
    Record *r = find_locked(uuid);
    if (!r || !entries) return 0;
    auto inv = r->doc.find("inventory");
    if (inv == r->doc.end() || !inv->is_object()) return 0;
    size_t n = 0;
    // At most PLAYERS_INVENTORY_MAX entries, in the document's key order; malformed slots are
    // skipped without using a place.
    max = std::min(max, PLAYERS_INVENTORY_MAX);
    for (auto it = inv->begin(); it != inv->end() && n < max; ++it) {
        Slot s = slot_read(*r, it.key().c_str());
        if (s.item.empty()) continue;
        string_copy(entries[n].slot, it.key().c_str(), sizeof entries[n].slot);
        string_copy(entries[n].item, s.item.c_str(), sizeof entries[n].item);
        entries[n].count = s.count;
        n++;
    }
    return n;
}

bool players_slot_set(const uint8_t uuid[16], const char *slot, const char *item, uint32_t count) {
    if (!slot || !*slot) return false;
    std::lock_guard<std::mutex> lock(g_players.mutex);
    Record *r = find_locked(uuid);
    if (!r) return false;
    char cut[32];
    // Slot and item are cut to the InventoryEntry field sizes so anything stored fits when read
    // back.
    string_copy(cut, slot, sizeof cut);
    char item_cut[128];
    string_copy(item_cut, item, sizeof item_cut);
    slot_write(*r, cut, item ? item_cut : nullptr, count);
    return true;
}

bool players_slot_item_get(const uint8_t uuid[16], const char *slot, char *item, size_t size, uint32_t *count) {
    if (!slot) return false;
    std::lock_guard<std::mutex> lock(g_players.mutex);
    Record *r = find_locked(uuid);
    if (!r) return false;
    Slot s = slot_read(*r, slot);
    if (s.item.empty()) return false;
    if (item) string_copy(item, s.item.c_str(), size);
    if (count) *count = s.count;
    return true;
}

uint32_t players_inventory_add(const uint8_t uuid[16], const char *item, uint32_t count) {
    // Nothing is placed for an empty item or unknown player; the whole count comes back.
    if (!item || !*item) return count;
    uint32_t limit = stack_limit(item);
    std::lock_guard<std::mutex> lock(g_players.mutex);
    Record *r = find_locked(uuid);
    if (!r) return count;
    for (const char *hand : PLAYERS_HAND_SLOTS) {
        if (count == 0) break;
        Slot s = slot_read(*r, hand);
        uint32_t put = 0;
        if (s.item.empty())
            put = std::min(count, limit);
        else if (s.item == item && s.count < limit)
            put = std::min(count, limit - s.count);
        if (!put) continue;
        slot_write(*r, hand, item, s.count + put);
        count -= put;
    }
    return count;
}

bool players_inventory_consume(const uint8_t uuid[16], const char *slot, uint32_t count) {
    if (!slot) return false;
    std::lock_guard<std::mutex> lock(g_players.mutex);
    Record *r = find_locked(uuid);
    if (!r) return false;
    Slot s = slot_read(*r, slot);
    if (s.item.empty()) return false;
    // Consuming more than the slot holds empties it and still returns true.
    slot_write(*r, slot, s.item.c_str(), count < s.count ? s.count - count : 0);
    return true;
}

uint32_t players_inventory_count(const uint8_t uuid[16], const char *item) {
    if (!item) return 0;
    std::lock_guard<std::mutex> lock(g_players.mutex);
    Record *r = find_locked(uuid);
    if (!r) return 0;
    uint64_t total = 0;
    auto inv = r->doc.find("inventory");
    if (inv == r->doc.end() || !inv->is_object()) return 0;
    // Counts every slot, not only the two hands that add and take use.
    for (auto it = inv->begin(); it != inv->end(); ++it) {
        Slot s = slot_read(*r, it.key().c_str());
        if (s.item == item) total += s.count;
    }
    return (uint32_t)std::min<uint64_t>(total, UINT32_MAX);
}

uint32_t players_inventory_take(const uint8_t uuid[16], const char *item, uint32_t count) {
    if (!item) return 0;
    std::lock_guard<std::mutex> lock(g_players.mutex);
    Record *r = find_locked(uuid);
    if (!r) return 0;
    uint32_t taken = 0;
    for (const char *hand : PLAYERS_HAND_SLOTS) {
        Slot s = slot_read(*r, hand);
        // Once enough is taken the rest is skipped. Asking 5 with 3 in the left hand and 4 in the
        // right: left empties, right keeps 2, 5 returned.
        if (taken >= count || s.item != item) continue;
        uint32_t take = std::min(count - taken, s.count);
        slot_write(*r, hand, item, s.count - take);
        taken += take;
    }
    return taken;
}
