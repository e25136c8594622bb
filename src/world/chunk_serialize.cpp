// Chunk form, version 14. Little-endian, net buffer encodings; a string is a
// u16 byte count and the bytes.
//
//   u8   version                 14
//   u16  palette count N         1..65535
//   N x  descriptor              u64 block word, u8 strata count s (0..15),
//                                s x { u16 block id, u8 top, u8 phase }
//   u8   uniform                 1: no cell data, every cell uses entry 0
//   -- only when uniform is 0:
//   u8   bits per cell b         1..16; written as 1 for N <= 2, else the
//                                smallest b >= 2 with 2^b >= N
//   u32  byte count              exactly b * 32768
//   ...  packed indices          cell i in stream bits i*b .. i*b+b-1, least
//                                significant first; stream bit k is bit
//                                (k mod 8) of byte (k div 8)
//   u32  dynamics count D        0..262144, then D x 25 bytes in strictly
//                                ascending cell index: u32 cell, f32
//                                temperature, f32 second, f32 latent, u8
//                                tiers, f32 burn time, u16 burn id, u16 wet
//   u32  gas record count G      0..262144, then G records in strictly
//                                ascending cell index: u32 cell, u8 n (0..8),
//                                u8 flags, n x { u16 id, u16 quantity, u8 phase }
//   u32  block entity section L  bytes that follow; 0 = no block entities
//   -- when L > 0:
//   u32  entity count E          0..262144, then E entities in strictly
//                                ascending cell index: u32 cell, string type
//                                name (1..127), u8 awake, string pattern name
//                                (0..127); when the pattern is non-empty u8
//                                rotation, u8 state, 3 x i32 origin; u32 data
//                                length t, t data bytes
//
// Nothing follows the block entity section. The reader trusts nothing: every
// count is checked against its bound and against the bytes present before
// anything is allocated for it, and a refused chunk is freed whole.
#include "world/chunk_serialize.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/intern.h"
#include "engine/logger.h"
#include "net/buffer.h"
#include "world/chunk_internal.h"

using namespace chunk_internal;

namespace {

constexpr uint32_t DYNAMICS_BYTES = 25;
constexpr uint32_t GAS_RECORD_MIN_BYTES = 6;
constexpr uint32_t DESC_MIN_BYTES = 9;
constexpr uint32_t ENTITY_MIN_BYTES = 14; // cell, 1-byte type name, awake, empty pattern, no data
constexpr uint32_t CELL_GROUPS = CHUNK_CELLS / 8;

// -- Packed cell indices -----------------------------------------------------------
//
// Eight cells of b bits fill exactly b bytes, so the stream is cut in groups
// of eight cells, each one little-endian integer of b bytes.

template <unsigned B>
using GroupWord = std::conditional_t<(B <= 8), uint64_t, unsigned __int128>;

// Groups whose whole GroupWord lies inside the b * 32768 bytes: these are
// moved with one full-width load or store; the last few use exactly B bytes.
template <unsigned B>
constexpr uint32_t WIDE_GROUPS = CELL_GROUPS - (uint32_t)((sizeof(GroupWord<B>) + B - 1) / B);

template <unsigned B>
inline GroupWord<B> group_pack(const uint16_t *in) {
    constexpr uint32_t mask = (1u << B) - 1;
    GroupWord<B> v = 0;
    for (unsigned j = 0; j < 8; j++) v |= (GroupWord<B>)(in[j] & mask) << (j * B);
    return v;
}

template <unsigned B>
inline void group_unpack(GroupWord<B> v, uint16_t *out) {
    constexpr uint32_t mask = (1u << B) - 1;
    for (unsigned j = 0; j < 8; j++) out[j] = (uint16_t)((uint32_t)(v >> (j * B)) & mask);
}

// A full-width store also writes zero bits past the group's B bytes; the
// next group, written after it, covers them.
template <unsigned B>
void cells_pack(const uint16_t *cells, uint8_t *out) {
    uint32_t g = 0;
    for (; g < WIDE_GROUPS<B>; g++) {
        GroupWord<B> v = group_pack<B>(cells + g * 8);
        std::memcpy(out + g * B, &v, sizeof v);
    }
    for (; g < CELL_GROUPS; g++) {
        GroupWord<B> v = group_pack<B>(cells + g * 8);
        std::memcpy(out + g * B, &v, B);
    }
}

template <unsigned B>
void cells_unpack(const uint8_t *in, uint16_t *cells) {
    uint32_t g = 0;
    for (; g < WIDE_GROUPS<B>; g++) {
        GroupWord<B> v;
        std::memcpy(&v, in + g * B, sizeof v);
        group_unpack<B>(v, cells + g * 8);
    }
    for (; g < CELL_GROUPS; g++) {
        GroupWord<B> v = 0;
        std::memcpy(&v, in + g * B, B);
        group_unpack<B>(v, cells + g * 8);
    }
}

// Replaces indices at or above `palette_count` by 0; returns how many.
uint32_t cells_repair(uint16_t *cells, uint32_t palette_count) {
    uint16_t top = 0;
    for (uint32_t i = 0; i < CHUNK_CELLS; i++) top = std::max(top, cells[i]);
    if (top < palette_count) return 0;
    uint32_t bad = 0;
    for (uint32_t i = 0; i < CHUNK_CELLS; i++) {
        bool past = cells[i] >= palette_count;
        bad += past;
        if (past) cells[i] = 0;
    }
    return bad;
}

using PackFn = void (*)(const uint16_t *, uint8_t *);
using UnpackFn = void (*)(const uint8_t *, uint16_t *);

template <size_t... I>
constexpr auto pack_table(std::index_sequence<I...>) {
    return std::array<PackFn, sizeof...(I)>{&cells_pack<I + 1>...};
}
template <size_t... I>
constexpr auto unpack_table(std::index_sequence<I...>) {
    return std::array<UnpackFn, sizeof...(I)>{&cells_unpack<I + 1>...};
}
constexpr auto PACK = pack_table(std::make_index_sequence<16>());     // [b - 1]
constexpr auto UNPACK = unpack_table(std::make_index_sequence<16>()); // [b - 1]

uint32_t bits_per_cell(uint32_t palette_count) {
    uint32_t b = 2;
    if (palette_count <= 2) return 1;
    while ((1u << b) < palette_count) b++;
    return b;
}

// -- Block entity section writer ----------------------------------------------------
//
// The section grows as it is written, so an instance's saved form needs no
// reservation up front: a type's save runs on a net buffer over the spare
// room and is run again with more room when that was not enough.

struct SectionWriter {
    std::vector<uint8_t> &out;

    void raw(const void *bytes, size_t count) {
        if (count) out.insert(out.end(), (const uint8_t *)bytes, (const uint8_t *)bytes + count);
    }
    template <typename T>
    void put(T value) {
        raw(&value, sizeof value);
    }
    void text(const char *name) {
        size_t length = name ? strnlen(name, CHUNK_BLOCK_ENTITY_NAME_MAX + 1) : 0;
        put((uint16_t)length);
        raw(name, length);
    }
};

bool instance_save(const ChunkBlockEntityTypes *types, const BlockEntitySlot &slot, std::vector<uint8_t> &out) {
    size_t at = out.size();
    for (size_t room = 256;; room *= 4) {
        if (room > CHUNK_BLOCK_ENTITY_DATA_MAX) room = CHUNK_BLOCK_ENTITY_DATA_MAX;
        out.resize(at + room);
        NetBuffer writer;
        net_buffer_write_init(&writer, out.data() + at, room);
        bool saved = types->save(slot.type_id, slot.instance, &writer);
        if (net_buffer_ok(&writer)) {
            out.resize(at + writer.position);
            return saved;
        }
        if (room == CHUNK_BLOCK_ENTITY_DATA_MAX) return false;
    }
}

// Writes the section (count and entities, without its leading length) into
// `out`. False when a save fails, a type is missing or the section is too big.
bool section_render(const Chunk *c, std::vector<uint8_t> &out) {
    try {
        out.clear();
        SectionWriter w{out};
        const ChunkBlockEntityTypes *types = chunk_block_entity_types_get();
        w.put(c->entity_count);
        for (uint32_t i = 0; i < c->entity_count; i++) {
            const BlockEntitySlot &s = c->entities[i];
            w.put(s.index);
            w.text(s.type_name);
            w.put((uint8_t)s.awake);
            w.text(s.multiblock_pattern);
            if (s.multiblock_pattern && s.multiblock_pattern[0]) {
                w.put(s.multiblock_rotation);
                w.put(s.multiblock_state);
                for (int k = 0; k < 3; k++) w.put(s.multiblock_origin[k]);
            }
            size_t length_at = out.size();
            w.put((uint32_t)0);
            if (s.type_id != 0) {
                if (!types || !instance_save(types, s, out)) return false;
            } else {
                w.raw(s.instance, s.raw_length);
            }
            uint32_t length = (uint32_t)(out.size() - length_at - 4);
            std::memcpy(out.data() + length_at, &length, 4);
            if (out.size() > CHUNK_BLOCK_ENTITY_SECTION_MAX) return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

thread_local std::vector<uint8_t> t_section;

bool blob_current(const Chunk *c) { return c->blob_revision == c->entity_revision; }

// -- Writer helpers -----------------------------------------------------------------

void palette_write(const Chunk *c, NetBuffer *w) {
    net_buffer_write_u16(w, (uint16_t)c->head.palette_count);
    for (uint32_t i = 0; i < c->head.palette_count; i++) {
        const CellDesc &d = c->head.palette[i];
        net_buffer_write_u64(w, d.word);
        net_buffer_write_u8(w, d.strata_count);
        for (uint32_t k = 0; k < d.strata_count; k++) {
            net_buffer_write_u16(w, d.strata[k].block_id);
            net_buffer_write_u8(w, d.strata[k].top);
            net_buffer_write_u8(w, d.strata[k].phase);
        }
    }
}

void cells_write(const Chunk *c, NetBuffer *w) {
    net_buffer_write_u8(w, c->head.cells ? 0 : 1);
    if (!c->head.cells) return;
    uint32_t b = bits_per_cell(c->head.palette_count);
    net_buffer_write_u8(w, (uint8_t)b);
    net_buffer_write_u32(w, b * 32768);
    if (uint8_t *out = net_buffer_detail::claim(w, (size_t)b * 32768, true)) PACK[b - 1](c->head.cells, out);
}

void dynamics_write(const Chunk *c, NetBuffer *w) {
    net_buffer_write_u32(w, c->dynamics_count);
    uint8_t *out = net_buffer_detail::claim(w, (size_t)c->dynamics_count * DYNAMICS_BYTES, true);
    if (!out) return;
    for (uint32_t i = 0; i < c->dynamics_count; i++, out += DYNAMICS_BYTES) {
        const DynamicsEntry &e = c->dynamics[i];
        std::memcpy(out + 0, &e.index, 4);
        std::memcpy(out + 4, &e.temperature, 4);
        std::memcpy(out + 8, &e.second, 4);
        std::memcpy(out + 12, &e.latent, 4);
        out[16] = e.tiers;
        std::memcpy(out + 17, &e.burn_time, 4);
        std::memcpy(out + 21, &e.burn_id, 2);
        std::memcpy(out + 23, &e.wet, 2);
    }
}

void gases_write(const Chunk *c, NetBuffer *w) {
    net_buffer_write_u32(w, c->gas_count);
    for (uint32_t i = 0; i < c->gas_count; i++) {
        const GasRecord &r = c->gases[i];
        net_buffer_write_u32(w, r.index);
        net_buffer_write_u8(w, r.gas_count);
        net_buffer_write_u8(w, r.flags);
        for (uint32_t k = 0; k < r.gas_count; k++) {
            net_buffer_write_u16(w, r.gases[k].gas_id);
            net_buffer_write_u16(w, r.gases[k].quantity);
            net_buffer_write_u8(w, r.gases[k].phase);
        }
    }
}

bool entities_write(const Chunk *c, NetBuffer *w) {
    if (blob_current(c)) {
        net_buffer_write_u32(w, c->blob_length);
        net_buffer_write_bytes(w, c->blob, c->blob_length);
        return true;
    }
    if (c->entity_count == 0) {
        net_buffer_write_u32(w, 0);
        return true;
    }
    if (!section_render(c, t_section)) return false;
    net_buffer_write_u32(w, (uint32_t)t_section.size());
    net_buffer_write_bytes(w, t_section.data(), t_section.size());
    return true;
}

} // namespace

// -- Writer ------------------------------------------------------------------------------

size_t chunk_serialized_bound(const Chunk *chunk) {
    if (!chunk) return 0;
    size_t n = (size_t)69 * chunk->head.palette_count;
    n += chunk->head.cells ? 13 + (size_t)bits_per_cell(chunk->head.palette_count) * 32768 : 8;
    n += (size_t)DYNAMICS_BYTES * chunk->dynamics_count + (size_t)46 * chunk->gas_count;
    if (blob_current(chunk)) n += chunk->blob_length;
    else if (chunk->entity_count) n += section_render(chunk, t_section) ? t_section.size() : 4;
    return n + 8;
}

bool chunk_serialize(const Chunk *chunk, NetBuffer *writer) {
    if (!net_buffer_ok(writer)) return false;
    if (!chunk) {
        writer->failed = true;
        return false;
    }
    net_buffer_write_u8(writer, CHUNK_FORMAT_VERSION);
    palette_write(chunk, writer);
    cells_write(chunk, writer);
    dynamics_write(chunk, writer);
    gases_write(chunk, writer);
    if (net_buffer_ok(writer) && !entities_write(chunk, writer)) writer->failed = true;
    return net_buffer_ok(writer);
}

bool chunk_block_entity_blob_refresh(Chunk *chunk) {
    if (!chunk) return false;
    if (blob_current(chunk)) return true;
    uint8_t *blob = nullptr;
    uint32_t length = 0;
    if (chunk->entity_count) {
        if (!section_render(chunk, t_section)) return false;
        length = (uint32_t)t_section.size();
        blob = (uint8_t *)shared_alloc(length, false);
        if (!blob) return false;
        std::memcpy(blob, t_section.data(), length);
    }
    shared_release(chunk->blob);
    chunk->blob = blob;
    chunk->blob_length = length;
    chunk->blob_revision = chunk->entity_revision;
    return true;
}

// -- Reader ------------------------------------------------------------------------------

namespace {

struct Load {
    NetBuffer *r;
    ChunkPos pos;
    Chunk *c;
};

__attribute__((format(printf, 2, 3))) bool refuse(const Load &load, const char *format, ...) {
    char reason[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    logger_log(LOG_WARN, "Chunk", "Chunk (%d,%d,%d) refused: %s", load.pos.x, load.pos.y, load.pos.z, reason);
    return false;
}

bool truncated(const Load &load) { return refuse(load, "the record ends early"); }

bool palette_read(Load &load) {
    uint32_t count = net_buffer_read_u16(load.r);
    if (!net_buffer_ok(load.r)) return truncated(load);
    if (count == 0) return refuse(load, "empty palette");
    if (net_buffer_remaining_get(load.r) < (uint64_t)count * DESC_MIN_BYTES) return truncated(load);
    load.c = chunk_alloc(load.pos, count);
    if (!load.c) return refuse(load, "out of memory");
    for (uint32_t i = 0; i < count; i++) {
        CellDesc &d = load.c->head.palette[i];
        d.word = net_buffer_read_u64(load.r);
        uint32_t strata = net_buffer_read_u8(load.r);
        if (strata > CHUNK_STRATA_MAX) return refuse(load, "palette entry %u has %u strata", i, strata);
        d.strata_count = (uint8_t)strata;
        for (uint32_t k = 0; k < strata; k++) {
            d.strata[k].block_id = net_buffer_read_u16(load.r);
            d.strata[k].top = net_buffer_read_u8(load.r);
            d.strata[k].phase = net_buffer_read_u8(load.r);
        }
        if (!net_buffer_ok(load.r)) return truncated(load);
    }
    load.c->head.palette_count = count;
    return true;
}

bool cells_read(Load &load) {
    uint8_t uniform = net_buffer_read_u8(load.r);
    if (!net_buffer_ok(load.r)) return truncated(load);
    if (uniform) return true;
    uint32_t b = net_buffer_read_u8(load.r);
    uint32_t bytes = net_buffer_read_u32(load.r);
    if (!net_buffer_ok(load.r)) return truncated(load);
    if (b < 1 || b > 16) return refuse(load, "%u bits per cell", b);
    if (bytes != b * 32768) return refuse(load, "%u bytes of cell data for %u bits per cell", bytes, b);
    const uint8_t *in = net_buffer_detail::claim(load.r, bytes, false);
    if (!in) return truncated(load);
    load.c->head.cells = (uint16_t *)shared_alloc(CHUNK_CELLS * sizeof(uint16_t), false);
    if (!load.c->head.cells) return refuse(load, "out of memory");
    UNPACK[b - 1](in, load.c->head.cells);
    uint32_t bad = cells_repair(load.c->head.cells, load.c->head.palette_count);
    if (bad)
        logger_log(LOG_WARN, "Chunk",
                   "Chunk (%d,%d,%d) carried %u cell(s) pointing past its %u-entry palette; repaired to the "
                   "first entry. The save is damaged, not the format",
                   load.pos.x, load.pos.y, load.pos.z, bad, load.c->head.palette_count);
    return true;
}

bool dynamics_read(Load &load) {
    uint32_t count = net_buffer_read_u32(load.r);
    if (!net_buffer_ok(load.r)) return truncated(load);
    if (count > CHUNK_SPARSE_MAX) return refuse(load, "%u dynamics entries", count);
    if (count == 0) return true;
    const uint8_t *in = net_buffer_detail::claim(load.r, (size_t)count * DYNAMICS_BYTES, false);
    if (!in) return truncated(load);
    Chunk *c = load.c;
    c->dynamics_capacity = std::max(count, 8u);
    c->dynamics = (DynamicsEntry *)shared_alloc((size_t)c->dynamics_capacity * sizeof(DynamicsEntry), true);
    if (!c->dynamics) return refuse(load, "out of memory");
    for (uint32_t i = 0; i < count; i++, in += DYNAMICS_BYTES) {
        DynamicsEntry e{};
        std::memcpy(&e.index, in + 0, 4);
        std::memcpy(&e.temperature, in + 4, 4);
        std::memcpy(&e.second, in + 8, 4);
        std::memcpy(&e.latent, in + 12, 4);
        e.tiers = in[16] & CHUNK_TIERS_ALL;
        std::memcpy(&e.burn_time, in + 17, 4);
        std::memcpy(&e.burn_id, in + 21, 2);
        std::memcpy(&e.wet, in + 23, 2);
        e.index &= CHUNK_CELL_INDEX_MAX;
        if (i > 0 && e.index <= c->dynamics[i - 1].index)
            return refuse(load, "dynamics entry for cell %u is out of cell order", e.index);
        if (e.tiers == 0 && e.wet == 0) e.tiers = CHUNK_TIER_1 | CHUNK_TIER_2;
        if (!(e.burn_time > 0.0f) || e.burn_id == 0) {
            e.burn_id = 0;
            e.burn_time = 0.0f;
        }
        for (int k = 0; k < 3; k++) c->tier_counts[k] += (e.tiers >> k) & 1;
        c->dynamics[i] = e;
        c->dynamics_count = i + 1;
    }
    return true;
}

bool gases_read(Load &load) {
    uint32_t count = net_buffer_read_u32(load.r);
    if (!net_buffer_ok(load.r)) return truncated(load);
    if (count > CHUNK_SPARSE_MAX) return refuse(load, "%u gas records", count);
    if (net_buffer_remaining_get(load.r) < (uint64_t)count * GAS_RECORD_MIN_BYTES) return truncated(load);
    if (count == 0) return true;
    Chunk *c = load.c;
    c->gas_capacity = std::max(count, 8u);
    c->gases = (GasRecord *)shared_alloc((size_t)c->gas_capacity * sizeof(GasRecord), true);
    if (!c->gases) return refuse(load, "out of memory");
    int64_t previous = -1;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t index = net_buffer_read_u32(load.r) & CHUNK_CELL_INDEX_MAX;
        uint32_t n = net_buffer_read_u8(load.r);
        uint8_t flags = net_buffer_read_u8(load.r) & CHUNK_GAS_FLAG_VACUUM;
        if (!net_buffer_ok(load.r)) return truncated(load);
        if (n > CHUNK_GASES_MAX) return refuse(load, "gas record for cell %u holds %u gases", index, n);
        if ((int64_t)index <= previous) return refuse(load, "gas record for cell %u is out of cell order", index);
        previous = index;
        GasEntry stored[CHUNK_GASES_MAX];
        for (uint32_t k = 0; k < n; k++) {
            stored[k].gas_id = net_buffer_read_u16(load.r);
            stored[k].quantity = net_buffer_read_u16(load.r);
            stored[k].phase = net_buffer_read_u8(load.r);
        }
        if (!net_buffer_ok(load.r)) return truncated(load);
        GasRecord &r = c->gases[c->gas_count];
        if (!gas_list_build(stored, n, r.gases, &r.gas_count)) return refuse(load, "bad gas list");
        if (r.gas_count == 0 && flags == 0) continue;
        r.index = index;
        r.flags = flags;
        c->gas_count++;
    }
    return true;
}

// Reads a string of at most 127 bytes into `text` (zero-terminated); returns
// its length, or -1 when it is longer, holds a zero byte or cannot be read.
int name_read(NetBuffer *r, char (&text)[CHUNK_BLOCK_ENTITY_NAME_MAX + 1]) {
    uint32_t length = net_buffer_read_string(r, text, sizeof text);
    if (!net_buffer_ok(r) || length > CHUNK_BLOCK_ENTITY_NAME_MAX || std::memchr(text, 0, length)) return -1;
    return (int)length;
}

bool entity_read(Load &load, NetBuffer *r, const ChunkBlockEntityTypes *types, int64_t *previous) {
    char type_name[CHUNK_BLOCK_ENTITY_NAME_MAX + 1], pattern[CHUNK_BLOCK_ENTITY_NAME_MAX + 1];
    BlockEntitySlot slot{};
    slot.index = net_buffer_read_u32(r);
    int type_length = name_read(r, type_name);
    if (type_length <= 0) return refuse(load, "block entity type name empty, over 127 bytes or holding a zero byte");
    slot.awake = net_buffer_read_u8(r) != 0;
    int pattern_length = name_read(r, pattern);
    if (pattern_length < 0) return refuse(load, "block entity pattern name over 127 bytes or holding a zero byte");
    if (pattern_length > 0) {
        slot.multiblock_rotation = net_buffer_read_u8(r) & 3;
        slot.multiblock_state = net_buffer_read_u8(r);
        for (int k = 0; k < 3; k++) slot.multiblock_origin[k] = net_buffer_read_i32(r);
    }
    uint32_t length = net_buffer_read_u32(r);
    if (!net_buffer_ok(r) || length > net_buffer_remaining_get(r)) return truncated(load);
    const uint8_t *data = net_buffer_detail::claim(r, length, false);
    if ((int64_t)slot.index <= *previous)
        return refuse(load, "block entity for cell %u is out of cell order", slot.index);
    *previous = slot.index;

    slot.type_name = intern_get_n(type_name, (size_t)type_length);
    slot.multiblock_pattern = pattern_length > 0 ? intern_get_n(pattern, (size_t)pattern_length) : nullptr;
    if (!slot.type_name || (pattern_length > 0 && !slot.multiblock_pattern)) return refuse(load, "out of memory");
    slot.type_id = types ? types->index_of(slot.type_name) : 0;
    if (slot.type_id != 0) {
        NetBuffer inner;
        net_buffer_read_init(&inner, data, length);
        slot.instance = types->load(slot.type_id, &inner);
        if (!slot.instance) {
            logger_log(LOG_WARN, "Chunk", "Chunk (%d,%d,%d): dropped a '%s' block entity its type refused to load",
                       load.pos.x, load.pos.y, load.pos.z, slot.type_name);
            return true;
        }
        slot.awake = slot.awake && types->has_tick(slot.type_id);
    } else if (length > 0) {
        slot.instance = mem_alloc_q(length);
        if (!slot.instance) return refuse(load, "out of memory");
        std::memcpy(slot.instance, data, length);
        slot.raw_length = length;
    }
    if (!chunk_block_entity_put(load.c, &slot)) return refuse(load, "block entity for cell %u was not kept", slot.index);
    return true;
}

bool entities_read(Load &load) {
    uint32_t length = net_buffer_read_u32(load.r);
    if (!net_buffer_ok(load.r)) return truncated(load);
    if (length == 0) return true;
    const uint8_t *section = net_buffer_detail::claim(load.r, length, false);
    if (!section) return truncated(load);
    NetBuffer r;
    net_buffer_read_init(&r, section, length);
    uint32_t count = net_buffer_read_u32(&r);
    if (!net_buffer_ok(&r)) return truncated(load);
    if (count > CHUNK_SPARSE_MAX) return refuse(load, "%u block entities", count);
    if (net_buffer_remaining_get(&r) < (uint64_t)count * ENTITY_MIN_BYTES) return truncated(load);
    const ChunkBlockEntityTypes *types = chunk_block_entity_types_get();
    int64_t previous = -1;
    for (uint32_t i = 0; i < count; i++)
        if (!entity_read(load, &r, types, &previous)) return false;
    Chunk *c = load.c;
    c->blob = (uint8_t *)shared_alloc(length, false);
    if (!c->blob) return refuse(load, "out of memory");
    std::memcpy(c->blob, section, length);
    c->blob_length = length;
    c->blob_revision = c->entity_revision;
    return true;
}

} // namespace

Chunk *chunk_deserialize_alloc(NetBuffer *reader, ChunkPos pos) {
    if (!net_buffer_ok(reader) || reader->writing) return nullptr;
    Load load{reader, pos, nullptr};
    uint8_t version = net_buffer_read_u8(reader);
    bool ok = net_buffer_ok(reader) ? version == CHUNK_FORMAT_VERSION ||
                                          refuse(load, "format version %u, expected %u", version, CHUNK_FORMAT_VERSION)
                                    : truncated(load);
    ok = ok && palette_read(load) && cells_read(load) && dynamics_read(load) && gases_read(load) &&
         entities_read(load);
    if (!ok) {
        chunk_destroy(load.c);
        return nullptr;
    }
    return load.c;
}
