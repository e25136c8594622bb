// blocks: block definitions from the JSON assets under "blocks/", held in the
// "block" registry (a block id is a registry index; 0 is base:void), the
// templates that expand into one variant per member of a tag, the per-block
// simulation flags set by "base:" tags, the dense physics table that hot
// paths read, and the display names of blocks.
//
// Ownership: the registry owns every BlockDef. Definitions are immutable once
// registered; a reload that changes an asset registers a new definition and
// the registry retires the old one (never freed while the process runs), so a
// pointer from blocks_def_by_id stays valid. A reload of unchanged assets
// keeps the same definition objects.
//
// Threads: scans run at init and on the event thread ("assets:load_finished"),
// serialised by the module's mutex. blocks_def_by_id, blocks_sim_flags and
// blocks_table_get are lock-free from any thread; the other lookups lock
// briefly. The dense table is an immutable snapshot rebuilt after every scan:
// a reader takes it once per pass and indexes it by block id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "defs/sounds.h"
#include "engine/assets_store.h"
#include "engine/json.h"
#include "world/chunk.h"

struct Registry;
struct RegistriesApi;

constexpr uint32_t BLOCK_REGISTRY_CAPACITY = 65536;
constexpr uint16_t BLOCK_ID_VOID = 0;
// Render kinds.
constexpr int32_t BLOCK_KIND_CUBE = 0;
constexpr int32_t BLOCK_KIND_MODELED = 1;
constexpr int32_t BLOCK_KIND_VOID = 2;
// Phases of matter.
// Phases of matter (BLOCK_PHASE_SOLID, _LIQUID, _GAS) come with the block word.
// Reference conditions: 15 °C at one atmosphere.
constexpr float BLOCK_REFERENCE_TEMPERATURE = 288.15f;
constexpr float BLOCK_REFERENCE_PRESSURE = 101325.0f;

// Simulation flags (blocks_sim_flags), each set by a "base:" block tag.
enum BlockSimFlag : uint16_t {
    BLOCK_FLAG_CAN_BURN = 0x001,     // "base:can_burn" (also set by instant_burn)
    BLOCK_FLAG_INSTANT_BURN = 0x002, // "base:instant_burn"
    BLOCK_FLAG_FEEDS_FIRE = 0x004,   // "base:feeds_fire"
    BLOCK_FLAG_KILLS_FIRE = 0x008,   // "base:kills_fire"
    BLOCK_FLAG_RECEIVES_PRECIPITATION = 0x010,
    BLOCK_FLAG_EVAPORATES = 0x020,
    BLOCK_FLAG_CAN_GET_WET = 0x040,
    BLOCK_FLAG_WETTING = 0x080,
    BLOCK_FLAG_FLOODABLE = 0x100,
};

// List limits (counts are bytes where definitions travel).
constexpr size_t BLOCK_LIST_MAX = 255; // shapes, tags, climates
constexpr size_t BLOCK_TINT_MAX = 8;
constexpr size_t BLOCK_TEMPLATE_MEMBER_MAX = 512;
constexpr size_t BLOCK_VARIANT_NAME_MAX = 127;

// Visual slots of a block.
enum BlockVisual : int { BLOCK_VISUAL_SOLID = 0, BLOCK_VISUAL_LIQUID = 1, BLOCK_VISUAL_GAS = 2, BLOCK_VISUAL_FIRE = 3 };

// The look of one phase (or of burning).
struct StateVisual {
    const char *texture = nullptr;          // texture key (interned) or null
    const char *name = nullptr;             // translation key of the phase's name, or null
    const char *shader = nullptr;           // interned; null only for fire without one
    const char *submerged_shader = nullptr; // interned or null
    uint16_t color = 0;                     // colour12 (bit 12 marks "set")
    SoundRef sound;
    float sound_volume = 0;
    int8_t solid_override = -1; // -1 not given, else 0/1
};

// Sounds of a block, in this order.
enum BlockSound : int {
    BLOCK_SOUND_PLACE = 0,
    BLOCK_SOUND_WALK,
    BLOCK_SOUND_JUMP,
    BLOCK_SOUND_LAND,
    BLOCK_SOUND_SUBMERGED,
    BLOCK_SOUND_ENTER,
    BLOCK_SOUND_EXIT,
    BLOCK_SOUND_COUNT
};

struct BlockRange {
    float min = -1e30f;
    float max = 1e30f;
};

// One block definition. Texts are interned (immortal) unless noted.
struct BlockDef {
    const char *name = nullptr;      // "namespace:basename"
    const char *asset_key = nullptr; // asset it was parsed from
    int32_t render_kind = BLOCK_KIND_CUBE;
    const char *model = nullptr;
    const char *texture = nullptr;
    StateVisual visuals[4];              // BlockVisual order
    const char *material = nullptr;      // material block; for a variant its member
    const char *template_tag = nullptr;  // templates only: the tag expanded (no '#')
    const char *template_name = nullptr; // variants only: the template's name
    const char *name_format = nullptr;   // translation key of a variant's name pattern
    const char *short_name = nullptr;
    std::vector<const char *> shapes; // at most BLOCK_LIST_MAX
    std::vector<const char *> tags;   // at most BLOCK_LIST_MAX, stored as given
    bool no_collision = false;
    bool climbable = false;
    bool allow_shaped = false;
    bool solid = true;
    uint32_t tints[BLOCK_TINT_MAX] = {};
    uint8_t tint_count = 0;
    uint8_t tint_index = 255; // 255: none
    bool item = true;

    // Physical properties ("properties"). Units: kg/m³, J/(kg·K), W/(m·K),
    // Pa·s, J/kg, K. Validated when parsed: finite, and the ones physics
    // divides by are never negative.
    bool has_properties = false;
    float density = 0;
    float density_solid = 0, density_liquid = 0, density_gas = 0;
    float heat_capacity = 0;
    float thermal_conductivity = 0;
    float viscosity = 0;
    float latent_heat = 0; // of fusion
    float latent_heat_vaporization = 0;
    float emissivity = 0; // 0..1
    float friction = 0;
    float hardness = 0;
    float restitution = 0;
    float compressibility = 0;
    float strength = 0;
    float magnetism = 0;
    float electrical_conductivity = 0;
    float dielectric_breakdown = 0;
    float radioactivity = 0;
    float luminosity_intensity = 0;
    uint16_t luminosity_color = 0; // colour12
    int8_t support_reach = 0;      // -1 (anchored) or 0..15
    uint16_t frozen_mask = 0;      // BlockFrozen bits
    float frozen_mass = 0, frozen_temperature = 0, frozen_pressure = 0, frozen_charge = 0;
    uint8_t frozen_phase = 0;
    float frozen_velocity[3] = {}, frozen_acceleration[3] = {};
    float fertility = 0;
    float melting_point = 0; // K at 101325 Pa; 0: none
    float boiling_point = 0; // K at 101325 Pa; 0: none
    float pollution_multiplier = 1;
    float transparency[3] = {0.0f, 0.3f, 0.1f}; // solid, liquid, gas

    // World generation ("generation").
    bool has_generation = false;
    BlockRange generation_ranges[4]; // temperature, humidity, continentalness, depth
    float generation_weight = 1;
    std::vector<const char *> in_climates; // at most BLOCK_LIST_MAX

    // Fire ("fire").
    bool has_fire = false;
    float ignite_temperature = 0; // K
    float burn_temperature = 700; // K
    float burn_time = 30;         // seconds
    float burn_color[4] = {1.0f, 0.45f, 0.1f, 0.6f};
    const char *fire_shader = nullptr;

    SoundRef sounds[BLOCK_SOUND_COUNT];
    const char *block_entity_type = nullptr;
    std::string block_entity_settings; // compact JSON of the "block_entity" object, or empty
    uint8_t placement_mode = 0;        // 0 none, 1 yaw, 2 face
    const char *wall_block = nullptr;
    const char *ceiling_block = nullptr;
};

// Bits of BlockDef::frozen_mask.
enum BlockFrozen : uint16_t {
    BLOCK_FROZEN_MASS = 1u << 0,
    BLOCK_FROZEN_TEMPERATURE = 1u << 1,
    BLOCK_FROZEN_PRESSURE = 1u << 2,
    BLOCK_FROZEN_CHARGE = 1u << 3,
    BLOCK_FROZEN_PHASE = 1u << 4,
    BLOCK_FROZEN_VELOCITY = 1u << 5,
    BLOCK_FROZEN_ACCELERATION = 1u << 6,
};

// -- Dense physics table ------------------------------------------------------------

// Bits of BlockPhysics::bits.
enum BlockPhysicsBit : uint8_t {
    BLOCK_PHYS_DEFINED = 0x01,    // a live definition backs this id
    BLOCK_PHYS_PROPERTIES = 0x02, // has "properties"
    BLOCK_PHYS_SOLID = 0x04,      // the definition's solid flag
    BLOCK_PHYS_FIRE = 0x08,       // has "fire"
    BLOCK_PHYS_LUMINOUS = 0x10,   // luminosity intensity above 0
};

// What physics and generation read per cell, by block id. The densities are
// already resolved per phase: a frozen mass wins; else the per-phase density
// when given; else the scalar density taken in the block's reference phase (its
// phase at 288.15 K), divided by 1000 for the gas of a condensed block and
// multiplied by 1000 for the condensed phases of a gas; 0 without properties.
struct BlockPhysics {
    float density[3]; // by phase
    float heat_capacity;
    float thermal_conductivity;
    float viscosity;
    float latent_heat;
    float latent_heat_vaporization;
    float emissivity;
    float melting_point; // 0: none
    float boiling_point; // 0: none
    float ignite_temperature;
    float burn_temperature;
    float burn_time; // seconds
    float luminosity_intensity;
    float frozen_mass;
    float frozen_temperature;
    float frozen_pressure;
    uint16_t sim_flags;   // BlockSimFlag bits
    uint16_t frozen_mask; // BlockFrozen bits
    int8_t support_reach;
    uint8_t frozen_phase;
    uint8_t render_kind;
    uint8_t reference_phase; // phase the scalar density was given for
    uint8_t bits;            // BlockPhysicsBit
};

// Immutable once published. Entries cover ids 0 .. count - 1 (count is the
// registry's slot count); ids without a live definition have no bits set.
struct BlockTable {
    uint32_t count = 0;
    std::unique_ptr<BlockPhysics[]> entries;
    uint64_t generation = 0; // advances with every rebuild
};

// The current table (never null while the module is initialized; null
// otherwise). Holding the handle keeps that table alive.
std::shared_ptr<const BlockTable> blocks_table_get();
// The entry of `id`; ids beyond the table give an all-zero entry (no bits).
inline const BlockPhysics &blocks_table_entry(const BlockTable &table, uint32_t id) {
    static const BlockPhysics absent{};
    return id < table.count ? table.entries[id] : absent;
}

// The phase of matter at `temperature` (K) and `pressure` (Pa): with melting
// point m and boiling point b (0 or less: none) and r = pressure / 101325
// (1e-5 at 1 Pa or less), solid below max(1, m (1 + 0.01 ln r)), liquid up to
// max(1, b (1 + 0.1 ln r)), gas above. Modeled and void blocks, and blocks
// with neither point, are solid.
int blocks_phase_at(const BlockPhysics &entry, double temperature, double pressure);
// The same for a definition (null: solid).
int blocks_def_phase_at(const BlockDef *def, double temperature, double pressure);
// The phase the scalar density of a definition refers to: gas when its boiling
// point is above 0 and below 288.15 K and its melting point is not above
// 288.15 K; solid when the melting point is above 288.15 K or neither is set;
// liquid otherwise.
int blocks_def_reference_phase(const BlockDef *def);
// A definition's density in a phase, resolved as in BlockPhysics.
float blocks_def_density(const BlockDef *def, int phase);

// -- Registry and lookups -------------------------------------------------------------

// Creates the "block" registry through `registries` (or the process set when
// null), reserves index 0 for base:void and registers it, listens to asset
// loads and runs the first scan. False when the registry cannot be created.
bool block_registry_init(const RegistriesApi *registries);
// Stops listening, waits for queued events, forgets the registry, the
// templates and the tables.
void block_registry_shutdown();

Registry *blocks_registry_get();
// Block id of a name, 0 when not registered.
uint16_t blocks_id_get(const char *name);
// Definition of a name, else the definition at index 0 (null before init).
const BlockDef *blocks_def_get(const char *name);
// Lock-free: the definition of an id, or null.
const BlockDef *blocks_def_by_id(uint32_t id);

// Default shader of a phase ("base:shaders/solid", "/liquid", "/gas").
const char *blocks_phase_shader_default(int phase);
// The visual of phase 1 (liquid), 2 (gas), else solid. Null for null.
const StateVisual *blocks_def_state_visual(const BlockDef *def, int phase);
// The phase visual's solid override when given, else the block's solid
// flag; a null definition is solid.
bool blocks_def_state_solid(const BlockDef *def, int phase);

// Membership of a block (or of its template) in a "blocks" tag ("#" optional).
bool blocks_def_has_tag(uint32_t id, const char *tag);
// True for id 0, else membership in "base:replaceable".
bool blocks_def_replaceable(uint32_t id);
// Up to `max` interned tag names: the block's own tags, then up to 16 of its
// template's not already listed. Returns how many were written.
size_t blocks_tags_get(uint32_t id, const char **out, size_t max);
// Id of the variant of `template_name` made from `material`, 0 if none.
uint16_t blocks_variant_get(const char *template_name, const char *material);
// Asset key of a block or of a template (interned), or null.
const char *blocks_asset_key_get(const char *name);
bool blocks_template_is(const char *name);
// A registered non-void block gives its own id; a template gives the ids of
// its variants (ascending); anything else none. Returns how many were written.
size_t blocks_id_expand(const char *name, uint16_t *out, size_t max);

// Lock-free: the simulation flags of an id (0 for id 0 and unknown ids).
uint16_t blocks_sim_flags(uint32_t id);
// Whether a rebuild of the flags and the dense table is pending.
bool blocks_sim_flags_dirty();
// Rebuilds the flags and the dense table from the live definitions and the
// current tags, and publishes them. Scans do this themselves; call it after
// registering blocks outside a scan.
void blocks_sim_flags_rebuild();

// Builds a definition named `name` from a JSON value (null when it is not an
// object). Values out of range are clamped with warnings naming `name`. The
// caller owns the result (delete). Exposed for tests and tools.
BlockDef *blocks_parse(const char *name, const char *asset_key, const Json &json);

// -- Asset folders ------------------------------------------------------------------------

// The folders the entries of `store` came from (each entry's file path less
// its relative path).
std::unordered_set<std::string> blocks_asset_roots(const AssetStore &store);
// Whether the asset `key`, last read from `file`, is missing from a store
// whose folders are `roots` only because its file failed to load: the file is
// still on disk in a folder the store still loads. A definition module then
// keeps the previous definition instead of dropping it.
bool blocks_asset_load_failed(const std::unordered_set<std::string> &roots, const char *key, const char *file);

// -- Display names ---------------------------------------------------------------------------

// A block's display name: a variant's material name through its name format;
// else the translation of "<namespace>:blocks.<path>", else the path. "?" for
// null. Written into `dst` (`size` bytes), cut to fit; returns `dst`.
const char *names_block(const BlockDef *def, char *dst, size_t size);
// The name in a phase: the phase visual's own name when it translates, else
// names_block through "base:blocks.solid_format", "fluid_format" (1) or
// "gas_format" (2) when that translates.
const char *names_block_phased(const BlockDef *def, int phase, char *dst, size_t size);
// The name of a block's mist: names_block through "base:blocks.mist_format".
const char *names_block_mist(const BlockDef *def, char *dst, size_t size);
