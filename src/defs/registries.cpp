/*
 * Keeps the process-wide list of registries in creation order behind one mutex, and hands out a
 * fixed table of function pointers to it. registries_init brings up the block and shape modules
 * through that table. registries_shutdown shuts those modules down and then destroys every
 * registry. Lookups compare interned name pointers, and the list order is the order serialize
 * writes and deserialize walks.
 */
#include "defs/registries.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "defs/blocks.h"
#include "defs/shapes.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "net/buffer.h"

namespace {
// Shared by every function here; the mutex guards list, while initialized is read and written
// without it.
struct RegistrySet {
    std::mutex mutex;
    std::vector<Registry *> list; // creation order
    std::atomic<bool> initialized{false};
};
} // namespace

static RegistrySet g_set;
// Aggregate initialization fills RegistriesApi positionally, so this order must match its field
// order.
static const RegistriesApi g_registries_api = {registries_get, registries_add, registries_count,
                                               registries_iterate, registries_serialize, registries_deserialize};

const RegistriesApi *registries_init() {
    if (g_set.initialized.load()) return &g_registries_api;
    g_set.initialized.store(true);
    // Content modules, in this order: blocks (fatal), block entity types,
    // shapes, items, climates, actions, multiblocks.
    if (!block_registry_init(&g_registries_api)) {
        logger_log(LOG_ERROR, "Registries", "Failed to initialize the block registry");
        // Shutdown clears the flag and destroys any registries already added, so the caller gets
        // null and a later init starts over.
        registries_shutdown();
        return nullptr;
    }
    // A shape failure only warns; the set stays usable.
    if (!shape_registry_init(&g_registries_api))
        logger_log(LOG_WARN, "Registries", "Failed to initialize the shape registry");
    logger_log(LOG_INFO, "Registries", "Registries initialized");
    return &g_registries_api;
}

const RegistriesApi *registries_instance_get() { return g_set.initialized.load() ? &g_registries_api : nullptr; }

void registries_shutdown() {
    // The exchange makes a second shutdown, or one before init, return without touching the
    // modules.
    if (!g_set.initialized.exchange(false)) return;
    // Content modules in reverse: multiblocks, actions, climates, block entity
    // types, items, shapes, blocks.
    shape_registry_shutdown();
    block_registry_shutdown();
    std::vector<Registry *> list;
    {
        std::lock_guard<std::mutex> lock(g_set.mutex);
        // The list is taken under the lock and destroyed outside it, so registry_destroy and any
        // free functions run without the set's mutex.
        list.swap(g_set.list);
    }
    for (Registry *r : list) registry_destroy(r);
}

Registry *registries_get(const char *type_name) {
    // Both sides are interned, so pointer equality below stands for string equality.
    const char *name = type_name ? intern_get(type_name) : nullptr;
    if (!name) return nullptr;
    std::lock_guard<std::mutex> lock(g_set.mutex);
    for (Registry *r : g_set.list)
        if (registry_type_name(r) == name) return r;
    return nullptr;
}

Registry *registries_add(const char *type_name, uint32_t capacity, RegistryFreeFn free_fn) {
    const char *name = type_name ? intern_get(type_name) : nullptr;
    if (!name) {
        logger_log(LOG_ERROR, "Registries", "Failed to create the '%s' registry", type_name ? type_name : "?");
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_set.mutex);
    for (Registry *r : g_set.list)
        if (registry_type_name(r) == name) return r;
    // The count is serialized as a u16, so the list stops at UINT16_MAX registries.
    if (g_set.list.size() >= UINT16_MAX) return nullptr;
    Registry *r = registry_create(name, capacity, free_fn);
    if (!r) {
        logger_log(LOG_ERROR, "Registries", "Failed to create the '%s' registry", name);
        return nullptr;
    }
    g_set.list.push_back(r);
    logger_log(LOG_DEBUG, "Registries", "Registered the '%s' registry", name);
    return r;
}

uint16_t registries_count() {
    std::lock_guard<std::mutex> lock(g_set.mutex);
    return (uint16_t)g_set.list.size();
}

void registries_iterate(RegistriesIterateFn callback, void *user) {
    if (!callback) return;
    std::vector<Registry *> list;
    {
        std::lock_guard<std::mutex> lock(g_set.mutex);
        // Callbacks run on a copy without the mutex, so a callback can call registries_add or
        // registries_get without deadlocking; registries added meanwhile are not visited.
        list = g_set.list;
    }
    for (Registry *r : list) callback(r, user);
}

bool registries_serialize(NetBuffer *buffer) {
    if (!buffer) return false;
    std::vector<Registry *> list;
    {
        std::lock_guard<std::mutex> lock(g_set.mutex);
        list = g_set.list;
    }
    // The count comes from the same snapshot as the entries written, so both agree even if another
    // thread adds a registry.
    net_buffer_write_u16(buffer, (uint16_t)list.size());
    for (Registry *r : list)
        if (!registry_serialize(r, buffer)) return false;
    return net_buffer_ok(buffer);
}

bool registries_deserialize(NetBuffer *buffer) {
    if (!buffer) return false;
    uint16_t count = net_buffer_read_u16(buffer);
    for (uint16_t i = 0; i < count && net_buffer_ok(buffer); i++) {
        char name[256];
        net_buffer_read_string(buffer, name, sizeof name);
        if (!net_buffer_ok(buffer)) return false;
        Registry *r = registries_get(name);
        // A registry the peer has and this side lacks is created with 65536 indices and no free
        // function.
        if (!r) r = registries_add(name, 65536, nullptr);
        if (!r || !registry_entries_read(r, buffer)) return false;
    }
    return net_buffer_ok(buffer);
}
