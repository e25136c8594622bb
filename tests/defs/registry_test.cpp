/*
 * Exercises the generic name-to-index registry: a name's index is its hash modulo the capacity,
 * probing upward on collision, index 0 can be reserved, and an index stays tied to its name across
 * unregister and re-register. Definitions belong to the registry and are freed through the
 * callback given at creation, but replaced ones are retired, not freed, until destroy. Sweeps drop
 * names not registered again between sweep_begin and sweep_end. The serialized form, also framed
 * as a REGISTRY_SYNC packet, is compared against hand-built bytes and read back under strict
 * rules.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "defs/registries.h"
#include "defs/registry.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "net/buffer.h"
#include "net/packet.h"
#include "net/packet_golden.h"

namespace {
// value only lets tests tell definition versions apart and check that a read one is intact.
struct Def {
    int value;
    explicit Def(int v) : value(v) {}
};
// def_free is handed to every registry here. g_freed counts its calls so tests can check when
// definitions are freed: at refusal and at destroy, never on replacement.
std::atomic<int> g_freed{0};
void def_free(void *d) {
    delete (Def *)d;
    g_freed++;
}

class RegistryTest : public ::testing::Test {
  protected:
    // Interning and events are started before each test because registries raise events. TearDown
    // also shuts down the global set that registries_init builds.
    void SetUp() override {
        intern_init();
        events_init();
        g_freed = 0;
    }
    void TearDown() override {
        registries_shutdown();
        events_shutdown();
    }
};

// Serializes one registry into a 64 KiB scratch buffer and trims it to the bytes written.
std::vector<uint8_t> sync_bytes(Registry *r) {
    std::vector<uint8_t> bytes(1 << 16);
    NetBuffer b;
    net_buffer_write_init(&b, bytes.data(), bytes.size());
    EXPECT_TRUE(registry_serialize(r, &b));
    bytes.resize(b.position);
    return bytes;
}
} // namespace

// In a 65536-slot registry each name without a collision lands on registry_name_hash(name) %
// 65536, e.g. base:stone at 10332. The reserved base:void takes index 0, the count of 5 is void
// plus the four names, and destroy frees all 5.
TEST_F(RegistryTest, IndexRulePinnedNames) {
    Registry *r = registry_create("block", 65536, def_free);
    registry_index0_reserve(r, "base:void");
    EXPECT_EQ(registry_register(r, "base:void", new Def(0)), 0u);
    struct {
        const char *name;
        uint32_t index;
    } pinned[] = {{"base:stone", 10332}, {"base:dirt", 15706}, {"base:water", 7476}, {"base:air", 47606}};
    for (auto &p : pinned) {
        EXPECT_EQ(registry_register(r, p.name, new Def(1)), p.index) << p.name;
        EXPECT_EQ(registry_index_get(r, p.name), p.index);
        EXPECT_EQ(registry_name_hash(p.name) % 65536, p.index) << "first candidate, no collision";
    }
    EXPECT_EQ(registry_count(r), 5u);
    registry_destroy(r);
    EXPECT_EQ(g_freed.load(), 5);
}

// Searches pairs of names n<i> and n<j> with the same first slot in a 16-slot registry. Limiting
// that slot to 2..13 keeps the next slot clear of index 0 and of the end, so the second name must
// land exactly one above the first.
TEST_F(RegistryTest, CollisionsProbeUpward) {
    Registry *r = registry_create("probe", 16, def_free);
    // Find two names whose first candidate is the same slot.
    std::string a, b;
    for (int i = 0; i < 1000 && b.empty(); i++)
        for (int j = i + 1; j < 1000; j++) {
            std::string x = "n", y = "n";
            x += std::to_string(i);
            y += std::to_string(j);
            uint32_t hx = registry_name_hash(x.c_str()) % 16, hy = registry_name_hash(y.c_str()) % 16;
            if (hx == hy && hx > 1 && hx < 14) {
                a = x;
                b = y;
                break;
            }
        }
    ASSERT_FALSE(b.empty());
    uint32_t first = registry_register(r, a.c_str(), new Def(1));
    uint32_t second = registry_register(r, b.c_str(), new Def(2));
    EXPECT_EQ(second, first % 14 + 1);
    registry_destroy(r);
}

// Index 0 is never handed out and indices stay below 8, so at most 7 of the 40 names fit. The rest
// get REGISTRY_INDEX_NONE, and the loop finishing shows that a full registry does not probe
// forever.
TEST_F(RegistryTest, FullRegistryRefusesWithoutHanging) {
    Registry *r = registry_create("tiny", 8, def_free);
    std::set<uint32_t> taken;
    int refused = 0;
    for (int i = 0; i < 40; i++) {
        uint32_t idx = registry_register(r, ("name" + std::to_string(i)).c_str(), new Def(i));
        if (idx == REGISTRY_INDEX_NONE)
            refused++;
        else {
            EXPECT_NE(idx, 0u);
            EXPECT_LT(idx, 8u);
            taken.insert(idx);
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(taken.size(), registry_count(r));
    registry_destroy(r);
    EXPECT_EQ(g_freed.load(), 40) << "refused definitions are freed at once, the rest at destroy";
}

// After unregister the index resolves to null and the name to REGISTRY_INDEX_NONE, a second
// unregister returns false, and registering 'a' again gives the same index back. d1, d2 and d3 are
// each freed once, only at destroy, which makes 3.
TEST_F(RegistryTest, IndicesSurviveUnregisterAndReplacementRetires) {
    Registry *r = registry_create("item", 65536, def_free);
    Def *d1 = new Def(1);
    uint32_t a = registry_register(r, "a", d1);
    EXPECT_TRUE(registry_unregister(r, "a"));
    EXPECT_FALSE(registry_unregister(r, "a"));
    EXPECT_EQ(registry_def_by_index(r, a), nullptr);
    EXPECT_EQ(registry_index_get(r, "a"), REGISTRY_INDEX_NONE);
    EXPECT_EQ(registry_register(r, "a", new Def(2)), a) << "same name, same index";
    Def *d3 = new Def(3);
    registry_register(r, "a", d3);
    EXPECT_EQ(registry_def_by_index(r, a), d3);
    EXPECT_EQ(g_freed.load(), 0) << "replaced definitions stay alive for lock-free readers";
    registry_register(r, "a", d3); // same pointer: nothing retired
    EXPECT_EQ(registry_def_by_index(r, 70000), nullptr);
    registry_destroy(r);
    EXPECT_EQ(g_freed.load(), 3);
}

// Between sweep_begin and sweep_end each name must be registered again or kept with
// registry_sweep_keep. sweep_end returns how many were dropped, here 1 for 'gone'. base:void at
// reserved index 0 and 'nulldef' with its null definition survive without either.
TEST_F(RegistryTest, SweepDropsUnseenAndKeepsBrokenReloads) {
    Registry *r = registry_create("sweep", 65536, def_free);
    registry_index0_reserve(r, "base:void");
    registry_register(r, "base:void", new Def(0));
    uint32_t kept = registry_register(r, "kept", new Def(1));
    registry_register(r, "gone", new Def(2));
    registry_register(r, "nulldef", nullptr);
    registry_sweep_begin(r);
    registry_register(r, "fresh", new Def(3));
    EXPECT_TRUE(registry_sweep_keep(r, "kept")); // failed to parse: keep the old one
    EXPECT_EQ(registry_sweep_end(r), 1u);
    EXPECT_EQ(registry_index_get(r, "gone"), REGISTRY_INDEX_NONE);
    EXPECT_EQ(registry_index_get(r, "kept"), kept);
    EXPECT_EQ(((Def *)registry_def_by_index(r, kept))->value, 1);
    EXPECT_NE(registry_index_get(r, "nulldef"), REGISTRY_INDEX_NONE) << "null definitions are never swept";
    EXPECT_NE(registry_index_get(r, "base:void"), REGISTRY_INDEX_NONE);
    registry_destroy(r);
}

// The stream holds a count of 5 and then index-name pairs. When an index or a name repeats, only
// the first claim is taken; index 4000000000 lies beyond the 65536 capacity and is refused; and
// names absent from the stream, like local:only, lose their index. That leaves 2 entries, shared
// at 10 with its local definition and new at 12, and a slot count of 13, one past the highest
// index.
TEST_F(RegistryTest, SyncReadRules) {
    Registry *r = registry_create("block", 65536, def_free);
    registry_register(r, "local:only", new Def(9));
    registry_register(r, "shared", new Def(7));
    std::vector<uint8_t> bytes(512);
    NetBuffer w;
    net_buffer_write_init(&w, bytes.data(), bytes.size());
    net_buffer_write_u32(&w, 5);
    net_buffer_write_u32(&w, 10);
    net_buffer_write_string(&w, "shared");
    net_buffer_write_u32(&w, 10);
    net_buffer_write_string(&w, "dup-index");
    net_buffer_write_u32(&w, 11);
    net_buffer_write_string(&w, "shared");
    net_buffer_write_u32(&w, 4000000000u);
    net_buffer_write_string(&w, "too-far");
    net_buffer_write_u32(&w, 12);
    net_buffer_write_string(&w, "new");
    NetBuffer rd;
    net_buffer_read_init(&rd, bytes.data(), w.position);
    ASSERT_TRUE(registry_entries_read(r, &rd));
    EXPECT_EQ(registry_index_get(r, "shared"), 10u);
    EXPECT_EQ(((Def *)registry_def_by_index(r, 10))->value, 7) << "local definition kept";
    EXPECT_EQ(registry_index_get(r, "dup-index"), REGISTRY_INDEX_NONE);
    EXPECT_EQ(registry_index_get(r, "too-far"), REGISTRY_INDEX_NONE);
    EXPECT_EQ(registry_index_get(r, "new"), 12u);
    EXPECT_EQ(registry_index_get(r, "local:only"), REGISTRY_INDEX_NONE);
    EXPECT_EQ(registry_count(r), 2u);
    EXPECT_EQ(registry_slot_count(r), 13u);

    // A hostile count with too few bytes fails without growing anything.
    std::vector<uint8_t> hostile = {0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    NetBuffer h;
    net_buffer_read_init(&h, hostile.data(), hostile.size());
    // The read fails instead of trusting a count that the remaining single byte cannot back.
    EXPECT_FALSE(registry_entries_read(r, &h));
    registry_destroy(r);
}

// Indices come from names, not from registration order, so two registries filled in opposite
// orders serialize to identical bytes.
TEST_F(RegistryTest, SerializedFormIndependentOfRegistrationOrder) {
    std::vector<std::string> names = {"base:stone", "base:dirt", "base:sand", "base:water", "base:oak_log"};
    Registry *a = registry_create("block", 65536, def_free);
    Registry *b = registry_create("block", 65536, def_free);
    for (const std::string &n : names)
        registry_register(a, n.c_str(), new Def(1));
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        registry_register(b, it->c_str(), new Def(1));
    std::vector<uint8_t> ba = sync_bytes(a), bb = sync_bytes(b);
    EXPECT_EQ(ba, bb);
    // Type name "block", then the count 5.
    ASSERT_GE(ba.size(), 11u);
    EXPECT_EQ(std::vector<uint8_t>(ba.begin(), ba.begin() + 11),
              (std::vector<uint8_t>{5, 0, 'b', 'l', 'o', 'c', 'k', 5, 0, 0, 0}));
    registry_destroy(a);
    registry_destroy(b);
}

// registries_add returns the existing registry for a repeated name, ignoring the new capacity and
// callback. The set is written in creation order behind a two-byte registry count: 2 content
// registries plus alpha and beta give 4, and 'block' starts at byte 4, after that count and its
// own length. A 10-byte buffer is too small, so that write fails.
TEST_F(RegistryTest, SetSerializesInCreationOrderAndRoundTrips) {
    // The set starts with the content registries ("block" first, then "shape").
    ASSERT_NE(registries_init(), nullptr);
    ASSERT_EQ(registries_count(), 2);
    Registry *blocks = registries_add("alpha", 65536, def_free);
    Registry *shapes = registries_add("beta", 256, def_free);
    EXPECT_EQ(registries_add("alpha", 5, nullptr), blocks);
    EXPECT_EQ(registries_get("beta"), shapes);
    registry_register(blocks, "base:stone", new Def(1));
    registry_register(shapes, "base:shapes/slab", new Def(2));
    std::vector<uint8_t> bytes(4096);
    NetBuffer w;
    net_buffer_write_init(&w, bytes.data(), bytes.size());
    ASSERT_TRUE(registries_serialize(&w));
    EXPECT_EQ(bytes[0], 4);
    EXPECT_EQ(std::string((char *)bytes.data() + 4, 5), "block");
    NetBuffer small;
    net_buffer_write_init(&small, bytes.data(), 10);
    EXPECT_FALSE(registries_serialize(&small));

    NetBuffer r;
    net_buffer_read_init(&r, bytes.data(), w.position);
    ASSERT_TRUE(registries_deserialize(&r));
    // Reading back keeps each name at its hash-derived index, here the hash of base:shapes/slab
    // modulo beta's 256 slots.
    EXPECT_EQ(registry_index_get(shapes, "base:shapes/slab"), registry_name_hash("base:shapes/slab") % 256);
}

// Registration, removal (by hand and by a sweep) and readiness each announce
// themselves with the registry, the name and the index.
TEST_F(RegistryTest, EventsCarryRegistryNameAndIndex) {
    // Events are queued and reach listeners on events_flush, in the order they were raised. The
    // sweep with nothing registered again unregisters base:dirt, since base:stone is already gone,
    // so the ready event reports 0 live entries.
    Registry *r = registry_create("block", 65536, def_free);
    std::vector<std::string> seen; // "<event> <type> <name> <index>", in order
    auto on_entry = [](const Event *e, void *user) {
        auto *p = (const RegistryEventEntry *)e->data;
        ((std::vector<std::string> *)user)
            ->push_back(std::string(events_type_name(e->type)) + " " + p->type_name + " " + p->entry_name + " " +
                        std::to_string(p->index));
    };
    auto on_ready = [](const Event *e, void *user) {
        auto *p = (const RegistryEventReady *)e->data;
        ((std::vector<std::string> *)user)
            ->push_back(std::string("ready ") + p->type_name + " " + std::to_string(p->live_count));
    };
    events_listen(events_type_register("registry:registered"), on_entry, &seen);
    events_listen(events_type_register("registry:unregistered"), on_entry, &seen);
    events_listen(events_type_register("registry:ready"), on_ready, &seen);
    registry_register(r, "base:stone", new Def(1));
    registry_register(r, "base:dirt", new Def(2));
    registry_unregister(r, "base:stone");
    registry_sweep_begin(r);
    registry_sweep_end(r);
    registry_ready_dispatch(r);
    events_flush();
    EXPECT_EQ(seen, (std::vector<std::string>{"registry:registered block base:stone 10332",
                                              "registry:registered block base:dirt 15706",
                                              "registry:unregistered block base:stone 10332",
                                              "registry:unregistered block base:dirt 15706", "ready block 0"}));
    registry_destroy(r);
}

// The whole REGISTRY_SYNC frame, header included, as a client receives it.
TEST_F(RegistryTest, SyncFrameGoldenBytes) {
    // The set's block registry already holds base:void at index 0, so its entry count is 2.
    // Definitions are null because the set frees real ones with its own callback. The frame is the
    // four-byte body length and a two-byte packet type, then the body. Reading the body back
    // consumes it exactly and adds no registries.
    ASSERT_NE(registries_init(), nullptr);
    Registry *blocks = registries_get("block");
    Registry *shapes = registries_get("shape");
    ASSERT_TRUE(blocks && shapes);
    ASSERT_EQ(registry_register(blocks, "base:stone", nullptr), 10332u); // the set frees real definitions
    ASSERT_EQ(registry_register(shapes, "base:shapes/slab", nullptr), 138u);
    std::vector<uint8_t> body;
    ASSERT_TRUE(packet_write_grow(body, [](NetBuffer *b) { return registries_serialize(b); }));
    std::vector<uint8_t> frame(PACKET_FRAME_HEADER_SIZE);
    ASSERT_TRUE(packet_frame_header_write(frame.data(), (uint32_t)body.size(), PACKET_REGISTRY_SYNC));
    frame.insert(frame.end(), body.begin(), body.end());

    golden::Bytes want;
    want.u16(2)
        .str("block")
        .u32(2)
        .u32(0)
        .str("base:void")
        .u32(10332)
        .str("base:stone")
        .str("shape")
        .u32(1)
        .u32(138)
        .str("base:shapes/slab");
    golden::Bytes framed;
    framed.u32(want.size()).u16(3).cat(want);
    EXPECT_EQ(frame, framed.v);

    // Read back into the set: the same indices, nothing else.
    NetBuffer r;
    net_buffer_read_init(&r, body.data(), body.size());
    ASSERT_TRUE(registries_deserialize(&r));
    EXPECT_EQ(r.position, body.size());
    EXPECT_EQ(registry_index_get(blocks, "base:stone"), 10332u);
    EXPECT_EQ(registry_index_get(shapes, "base:shapes/slab"), 138u);
    EXPECT_EQ(registries_count(), 2);
}

// A colour is 3 or 6 hex digits with an optional '#'. Three digits double each one, so #f80 gives
// 0xFF8800, and on failure the output is left untouched. registry_variant_id needs a colon and a
// non-empty path in the material. The 20 characters of base:planks/base.oak plus the terminator do
// not fit in 20 bytes, so that call fails.
TEST(RegistryText, ColoursAndVariantNames) {
    struct {
        const char *text;
        bool ok;
        uint32_t value;
    } colours[] = {{"#FFF", true, 0xFFFFFF}, {"0a0b0c", true, 0x0A0B0C}, {"#f80", true, 0xFF8800},
                   {"12345", false, 0},      {"#12345g", false, 0},      {"", false, 0},
                   {"#", false, 0}};
    for (auto &c : colours) {
        uint32_t out = 0xDEAD;
        EXPECT_EQ(registry_color_rgb24_parse(c.text, &out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 0xDEADu) << c.text;
    }
    char buf[64];
    ASSERT_TRUE(registry_variant_id("base:planks", "base:oak", buf, sizeof buf));
    EXPECT_STREQ(buf, "base:planks/base.oak");
    EXPECT_FALSE(registry_variant_id("b", "nocolon", buf, sizeof buf));
    EXPECT_FALSE(registry_variant_id("b", "ns:", buf, sizeof buf));
    EXPECT_FALSE(registry_variant_id("base:planks", "base:oak", buf, 20)) << "does not fit";
}

// Two threads read 20 definitions by index while 1000 sweeps each register most names again with a
// new Def. A name whose (i + reload) % 7 is 0 is skipped and so dropped, e.g. i 6 on reload 1, and
// it returns on the next sweep. Every Def holds a non-negative value, so a negative one would
// signal a corrupted read.
TEST_F(RegistryTest, ReadersNeverSeeFreedDefinitionsDuringReloads) {
    Registry *r = registry_create("block", 65536, def_free);
    std::vector<std::string> names;
    for (int i = 0; i < 20; i++)
        names.push_back("base:b" + std::to_string(i));
    std::vector<uint32_t> ids;
    for (const std::string &n : names)
        ids.push_back(registry_register(r, n.c_str(), new Def(0)));
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    auto reader = [&] {
        while (!stop) {
            for (uint32_t id : ids) {
                Def *d = (Def *)registry_def_by_index(r, id);
                if (d && d->value < 0) ADD_FAILURE();
                reads++;
            }
        }
    };
    std::thread t1(reader), t2(reader);
    while (reads.load() < 2)
        std::this_thread::yield(); // both readers are running
    for (int reload = 1; reload <= 1000; reload++) {
        registry_sweep_begin(r);
        for (size_t i = 0; i < names.size(); i++)
            if ((i + reload) % 7) registry_register(r, names[i].c_str(), new Def(reload));
        registry_sweep_end(r);
    }
    stop = true;
    t1.join();
    t2.join();
    EXPECT_GT(reads.load(), 0);
    registry_destroy(r);
}
