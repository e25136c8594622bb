// shapes: partial-cell shapes (slabs, stairs, layers...) from the JSON assets
// under "shapes/", held in the "shape" registry (256 indices, so a shape id is
// a byte; the registry name is the full asset key, e.g. "base:shapes/slab").
// Shape id 0 is the full cell and needs no definition. Volumes are counted in
// sixteenths of a cell ("units") throughout the physics.
//
// The registry is rescanned on every "assets:load_finished" (on the event
// thread) inside a sweep; a shape whose asset did not change keeps its
// definition object. Definitions are immutable once registered, and lookups
// by id are lock-free from any thread.
#pragma once

#include <cstdint>

#include "engine/json.h"

struct Registry;
struct RegistriesApi;

constexpr uint32_t SHAPE_REGISTRY_CAPACITY = 256;
constexpr uint8_t SHAPE_COLLISION_BOX_MAX = 15;
// Units of a full cell.
constexpr uint32_t SHAPE_UNITS_FULL = 16;

struct ShapeBox {
    float min[3];
    float max[3];
};

struct ShapeDef {
    const char *name;  // interned asset key
    const char *model; // interned, or null
    float volume;      // fraction of a full cell, 0..1
    uint32_t units;    // 16 × volume + 0.5 truncated, at least 1
    ShapeBox boxes[SHAPE_COLLISION_BOX_MAX];
    uint8_t box_count;
};

// Creates the "shape" registry through `registries` (or the process set when
// null), listens to asset loads and runs the first scan. False when the
// registry cannot be created.
bool shape_registry_init(const RegistriesApi *registries);
// Stops listening, waits for queued events and forgets the registry (the set
// destroys it).
void shape_registry_shutdown();

Registry *shapes_registry_get();
// Shape id of an asset key, 0 when not registered.
uint8_t shapes_id_get(const char *name);
// Definition of an asset key, or null.
const ShapeDef *shapes_def_get(const char *name);
// Lock-free: the definition of an id, or null (always null for 0).
const ShapeDef *shapes_def_by_id(uint32_t id);
// Units of a shape: 16 for id 0, 0 for an id without a definition.
uint32_t shapes_units(uint32_t id);

// Builds a shape from a JSON value (null when it is not an object). The
// volume is clamped into 0..1 and the collision list to 15 boxes, with
// warnings naming `name`. Exposed for tests and tools; the caller owns the
// result (delete).
ShapeDef *shapes_parse(const char *name, const Json &json);
