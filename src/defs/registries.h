// registries: the process-wide set of content registries, in creation order
// (which is the order of the serialized REGISTRY_SYNC form). The set creates
// the content registries at start-up and finds registries by type name for the
// console, plugins, the registry sync and the entry point. Thread-safe.
#pragma once

#include <cstdint>

#include "defs/registry.h"

struct NetBuffer;

using RegistriesIterateFn = void (*)(Registry *registry, void *user);

// Operations table (console bindings, plugin context, network sync), in slot order.
struct RegistriesApi {
    Registry *(*get)(const char *type_name);
    Registry *(*add)(const char *type_name, uint32_t capacity, RegistryFreeFn free_fn);
    uint16_t (*count)();
    void (*iterate)(RegistriesIterateFn callback, void *user);
    bool (*serialize)(NetBuffer *buffer);
    bool (*deserialize)(NetBuffer *buffer);
};

// Creates the set and the content registries (blocks first; a block registry
// failure is fatal). A second call returns the table. Null on failure.
const RegistriesApi *registries_init();
// The table, or null before registries_init.
const RegistriesApi *registries_instance_get();
// Shuts the content modules down and destroys every registry.
void registries_shutdown();

// The registry with that type name, or null.
Registry *registries_get(const char *type_name);
// The existing registry of that name, or a new one (capacity and free
// function apply only to a new one). Null on failure.
Registry *registries_add(const char *type_name, uint32_t capacity, RegistryFreeFn free_fn);
uint16_t registries_count();
void registries_iterate(RegistriesIterateFn callback, void *user);
// u16 count, then each registry's serialized form, in creation order. False
// when the buffer is too small (retry with a larger one).
bool registries_serialize(NetBuffer *buffer);
// Reads a peer's set, creating registries it names that do not exist.
bool registries_deserialize(NetBuffer *buffer);
