/*
 * Tests the asset service at two levels. The first tests use no running service: they cover key
 * derivation from file paths, canonical texture keys, the JSON merge rules, and the content-hash
 * version, all through a store builder. The Assets fixture then starts the intern arena, the event
 * bus and the service in that order, and shuts them down in reverse. Its tests write files into
 * temporary folders and drive folder load, unload, reload and batching. The event handlers turn
 * each load event's payload into a text line in an EventLog. take() flushes the bus before
 * returning the lines, so queued events are seen. The last test rebuilds the store repeatedly
 * while two threads keep reading it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/assets.h"
#include "engine/assets_load.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/mem.h"
#include "log_capture.h"
#include "temp_dir.h"

// -- Keys, merging and versions (no service) -------------------------------------------

TEST(AssetKeys, DerivationTable) {
    struct Case {
        std::string path;
        std::string key; // empty: not an asset
        int type;
    };
    // "base:" plus 122 bytes is 127, the largest key accepted. For the shader case, "base:" plus
    // 117 bytes plus ".frag" is also 127, because shader keys keep their extension.
    const std::string k122(122, 'k'), k117(117, 'k');
    // Non-shader files lose their extension; the namespace is everything before the first '/',
    // with a ':' in its place.
    const Case cases[] = {
        {"base/blocks/stone.json", "base:blocks/stone", ASSET_JSON},
        {"mymod/lang/en_us.json", "mymod:lang/en_us", ASSET_JSON},
        {"base/blocks/ores/deep/iron.json", "base:blocks/ores/deep/iron", ASSET_JSON},
        {"base/x.y.json", "base:x.y", ASSET_JSON},
        {"base/notes.txt", "base:notes", ASSET_TEXT},
        {"base/scripts/init.lua", "base:scripts/init", ASSET_TEXT},
        {"base/fonts/main.ttf", "base:fonts/main", ASSET_FONT},
        {"base/textures/stone.png", "base:textures/stone", ASSET_TEXTURE},
        {"base/sounds/boom.ogg", "base:sounds/boom", ASSET_AUDIO},
        {"base/sounds/step.wav", "base:sounds/step", ASSET_AUDIO},
        {"base/shaders/sky.frag", "base:shaders/sky.frag", ASSET_SHADER},
        {"base/shaders/sky.vert", "base:shaders/sky.vert", ASSET_SHADER},
        {"base/shaders/a.vsh", "base:shaders/a.vsh", ASSET_SHADER},
        {"base/shaders/a.fsh", "base:shaders/a.fsh", ASSET_SHADER},
        {"base/shaders/a.vsf", "base:shaders/a.vsf", ASSET_SHADER},
        {"base/shaders/common.glsl", "base:shaders/common.glsl", ASSET_SHADER},
        {"base/readme", "", 0},                                             // no extension
        {"stone.json", "", 0},                                              // no namespace
        {"/stone.json", "", 0},                                             // slash first
        {"base/stone.JSON", "", 0},                                         // extensions are case-sensitive
        {"base/stone.", "", 0},                                             // empty extension
        {"base/sub.dir/file", "", 0},                                       // the dot is in a folder name
        {"base/archive.tar.gz", "", 0},                                     // unknown extension
        {"ba.se/stone", "", 0},                                             // the dot is before the first '/'
        {"base/" + k122 + ".json", "base:" + k122, ASSET_JSON},             // 127 bytes
        {"base/" + k122 + "k.json", "", 0},                                 // 128 bytes: too long
        {"base/" + k117 + ".frag", "base:" + k117 + ".frag", ASSET_SHADER}, // the kept extension counts
        {"base/" + k117 + "k.frag", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::optional<AssetKey> key = assets_key_derive(c.path);
        if (c.key.empty()) {
            // An empty expected key means derivation must return no value at all.
            EXPECT_FALSE(key) << key->key;
            continue;
        }
        ASSERT_TRUE(key);
        EXPECT_EQ(key->key, c.key);
        EXPECT_EQ(key->type, c.type);
    }
    // Ties the 127-byte case to the limit constant, so the table breaks if ASSET_KEY_MAX changes.
    EXPECT_EQ(("base:" + k122).size(), ASSET_KEY_MAX);
}

TEST(AssetKeys, TextureKeysAreCanonical) {
    // A "textures/" segment is inserted after the namespace unless it is already there; a key with
    // no namespace is returned unchanged.
    EXPECT_EQ(assets_texture_key_canonical("base:stone"), "base:textures/stone");
    EXPECT_EQ(assets_texture_key_canonical("base:textures/stone"), "base:textures/stone");
    EXPECT_EQ(assets_texture_key_canonical("stone"), "stone");
    // 5 bytes for "base:" and 9 for the inserted "textures/", so the canonical form lands exactly
    // on the limit.
    std::string at_limit = "base:" + std::string(ASSET_TEXTURE_KEY_MAX - 5 - 9, 'a');
    EXPECT_EQ(assets_texture_key_canonical(at_limit).size(), ASSET_TEXTURE_KEY_MAX);
    std::string over = at_limit + "a";
    // One byte more would exceed the limit, so the key is returned as given.
    EXPECT_EQ(assets_texture_key_canonical(over), over);
}

TEST(AssetMerge, RulesTable) {
    struct Case {
        const char *stored, *incoming, *expected;
    };
    const Case cases[] = {
        // Objects merge recursively; a scalar replaces in place; new names go last.
        {R"({"a":1,"o":{"x":1,"y":2},"z":0})", R"({"o":{"y":3,"w":4},"a":5,"n":6})",
         R"({"a":5,"o":{"x":1,"y":3,"w":4},"z":0,"n":6})"},
        // Arrays are replaced by default, also nested ones.
        {R"({"l":[1,2],"o":{"l":[1]}})", R"({"l":[3],"o":{"l":[2]}})", R"({"l":[3],"o":{"l":[2]}})"},
        // "replace": false appends, at every depth; the member itself is merged too.
        {R"({"l":[1,2],"o":{"l":[1]}})", R"({"replace":false,"l":[3],"o":{"l":[2]}})",
         R"({"l":[1,2,3],"o":{"l":[1,2]},"replace":false})"},
        // "replace": true, or not a boolean, replaces.
        {R"({"l":[1]})", R"({"replace":true,"l":[2]})", R"({"l":[2],"replace":true})"},
        {R"({"l":[1]})", R"({"replace":0,"l":[2]})", R"({"l":[2],"replace":0})"},
        // A nested "replace" does not switch appending on.
        {R"({"o":{"l":[1]}})", R"({"o":{"replace":false,"l":[2]}})", R"({"o":{"l":[2],"replace":false}})"},
        // Mismatched kinds replace.
        {R"({"a":{"x":1},"b":[1]})", R"({"a":[1],"b":{"x":1}})", R"({"a":[1],"b":{"x":1}})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.incoming);
        Json stored, incoming;
        ASSERT_TRUE(json_parse(c.stored, stored));
        ASSERT_TRUE(json_parse(c.incoming, incoming));
        AssetStoreBuilder builder = assets_builder_begin(nullptr);
        AssetKey key{"base:k", ASSET_JSON};
        // Both documents go under one key through two different files. The builder merges the
        // second into the first.
        ASSERT_TRUE(assets_builder_json_put(builder, key, "first", std::move(stored)));
        ASSERT_TRUE(assets_builder_json_put(builder, key, "second", std::move(incoming)));
        auto store = assets_builder_finish(builder);
        const AssetEntry *e = assets_store_find(*store, ASSET_JSON, "base:k");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->data, c.expected);
        // The entry records the file of the last merge, not the first.
        EXPECT_EQ(e->file, "second");
    }
}

TEST(AssetVersion, FormulaAndOrderIndependence) {
    auto put_json = [](AssetStoreBuilder &b, const char *key, const char *text) {
        Json doc;
        // ASSERT inside the void lambda only leaves the lambda; the test then carries on with what
        // was put so far.
        ASSERT_TRUE(json_parse(text, doc));
        ASSERT_TRUE(assets_builder_json_put(b, AssetKey{key, ASSET_JSON}, "f", std::move(doc)));
    };
    AssetStoreBuilder one = assets_builder_begin(nullptr);
    // The spacing differs from the compact form, yet the hash below matches that of the compact
    // {"x":1}, so the spaced text is not hashed as written.
    put_json(one, "base:a", R"({ "x" : 1 })");
    auto store_one = assets_builder_finish(one);
    // Golden values: clients compare them, so the formula must never drift.
    EXPECT_EQ(store_one->entries[0]->content_hash, 0xbdd3d53c3a0b3fd6ull); // FNV-1a of {"x":1}
    EXPECT_EQ(store_one->version, 0xc60cf809299c073bull);

    // The same two assets go in opposite orders and under different file names ("f" and "g").
    AssetStoreBuilder forward = assets_builder_begin(nullptr), backward = assets_builder_begin(nullptr);
    put_json(forward, "base:a", R"({"x":1})");
    assets_builder_bytes_put(forward, AssetKey{"base:textures/stone", ASSET_TEXTURE}, "f", "PNG");
    assets_builder_bytes_put(backward, AssetKey{"base:textures/stone", ASSET_TEXTURE}, "g", "PNG");
    put_json(backward, "base:a", R"({"x":1})");
    auto a = assets_builder_finish(forward), b = assets_builder_finish(backward);
    EXPECT_EQ(a->version, 0xdca934497c9f6cb1ull);
    // The version matches even though the store keeps insertion order, as the differing first
    // entries show; neither order nor file name feeds it.
    EXPECT_EQ(a->version, b->version);
    EXPECT_NE(a->entries[0]->key, b->entries[0]->key);
    // Same key and bytes under another type is another asset.
    AssetStoreBuilder text = assets_builder_begin(nullptr);
    assets_builder_bytes_put(text, AssetKey{"base:textures/stone", ASSET_TEXT}, "f", "PNG");
    // Only the type differs from the texture entry, and the version differs from the given
    // constant.
    EXPECT_NE(assets_builder_finish(text)->version, 0x169c3c4053036576ull);
}

// -- The service -----------------------------------------------------------------------

namespace {
// Records the payloads of the asset events, in delivery order.
struct EventLog {
    std::mutex m;
    std::vector<std::string> lines;
    // Every access to `lines` holds the mutex.
    void add(std::string s) {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(std::move(s));
    }
    std::vector<std::string> take() {
        // Flushing first delivers any queued asset events before the lines are handed over.
        events_flush();
        std::lock_guard<std::mutex> g(m);
        return std::move(lines);
    }
};

// The started payload is a NUL-terminated path; the tests below show "*" for reloads and unloads.
void on_started(const Event *e, void *u) { ((EventLog *)u)->add("started " + std::string((const char *)e->data)); }
void on_progress(const Event *e, void *u) {
    uint32_t done, total;
    // memcpy reads the two 32-bit counters without assuming the payload is aligned.
    std::memcpy(&done, e->data, 4);
    std::memcpy(&total, (const char *)e->data + 4, 4);
    const char *key = (const char *)e->data + 8;
    // The payload is exactly 8 counter bytes, the key and its terminator, with nothing after it.
    EXPECT_EQ(e->size, 8 + std::strlen(key) + 1);
    ((EventLog *)u)->add("progress " + std::to_string(done) + "/" + std::to_string(total) + " " + key);
}
void on_finished(const Event *e, void *u) {
    ASSERT_EQ(e->size, sizeof(AssetsLoadFinished));
    AssetsLoadFinished p;
    // The struct is copied out, because the event's bytes carry no alignment guarantee.
    std::memcpy(&p, e->data, sizeof p);
    char version[17];
    // 16 zero-padded hex digits, the same format hex() produces, so expected lines can be built
    // from assets_version().
    std::snprintf(version, sizeof version, "%016llx", (unsigned long long)p.version);
    ((EventLog *)u)
        ->add("finished " + std::to_string(p.entry_count) + " " + std::to_string(p.reserved) + " " + version);
}

std::string hex(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long)v);
    return buf;
}

class Assets : public ::testing::Test {
  protected:
    // Two folders let tests stack one over the other; some tests add a third.
    TempDir a, b;
    EventLog log;
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(assets_init(), nullptr);
    }
    void TearDown() override {
        assets_shutdown(assets_get());
        events_shutdown();
        intern_shutdown();
    }
    // Records the events of loads from now on.
    void listen() {
        // Flushing before registering keeps events already queued by earlier loads out of the log.
        events_flush();
        events_listen(events_type_register("assets:load_started"), on_started, &log);
        events_listen(events_type_register("assets:load_progress"), on_progress, &log);
        events_listen(events_type_register("assets:load_finished"), on_finished, &log);
    }
    static std::string json_text(const char *key) {
        auto doc = assets_json_get(key);
        return doc ? json_dump_compact(*doc) : "<none>";
    }
};
} // namespace

TEST_F(Assets, LaterFolderMergesObjectsAndArrayRootReplaces) {
    TempDir c;
    a.write("base/blocks/stone.json", R"({"hardness":3,"tags":["a"],"sound":{"step":"s1","dig":"d1"}})");
    b.write("base/blocks/stone.json", R"({"sound":{"dig":"d2"},"tags":["b"],"color":"#888"})");
    // The third folder's root is an array, a different kind from the stored object.
    c.write("base/blocks/stone.json", R"([1,2])");
    ASSERT_TRUE(assets_folder_load(a.path.c_str()));
    ASSERT_TRUE(assets_folder_load(b.path.c_str()));
    // The stone from b is merged into a's: the "tags" array is replaced, "sound" is merged member
    // by member, and the new "color" goes last.
    EXPECT_EQ(json_text("base:blocks/stone"),
              R"({"hardness":3,"tags":["b"],"sound":{"step":"s1","dig":"d2"},"color":"#888"})");
    ASSERT_TRUE(assets_folder_load(c.path.c_str()));
    // A root of a different kind replaces the whole document.
    EXPECT_EQ(json_text("base:blocks/stone"), "[1,2]");
    // The array root is now replaced again by an object.
    ASSERT_TRUE(assets_folder_load(a.path.c_str()));
    EXPECT_EQ(json_text("base:blocks/stone"), R"({"hardness":3,"tags":["a"],"sound":{"step":"s1","dig":"d1"}})");
}

TEST_F(Assets, RawBytesOverrideInLoadOrderAndGettersByType) {
    a.write("base/textures/stone.png", "AAA");
    a.write("base/scripts/init.lua", "print(1)");
    // Both script files map to the key base:scripts/init; the .txt, walked after the .lua,
    // overrides it.
    a.write("base/scripts/init.txt", "later in walk order");
    a.write("base/shaders/sky.frag", "void main(){}");
    // A file without an extension, and a file at the folder's top with no namespace folder, yield
    // no asset.
    a.write("base/readme", "not an asset");
    a.write("loose.json", "{}");
    b.write("base/textures/stone.png", "BBB");
    ASSERT_TRUE(assets_folder_load(a.path.c_str()));
    // The texture getter accepts the short key and looks up its canonical "textures/" form.
    EXPECT_EQ(*assets_binary_get("base:stone", ASSET_TEXTURE), "AAA");
    EXPECT_EQ(*assets_text_get("base:scripts/init"), "later in walk order");
    ASSERT_TRUE(assets_folder_load(b.path.c_str()));
    auto tex = assets_binary_get("base:textures/stone", ASSET_TEXTURE);
    ASSERT_TRUE(tex);
    EXPECT_EQ(*tex, "BBB");
    EXPECT_EQ(*assets_binary_get("base:shaders/sky.frag", ASSET_SHADER), "void main(){}");
    EXPECT_EQ(*assets_binary_get("base:scripts/init", ASSET_TEXT), "later in walk order");
    EXPECT_FALSE(assets_binary_get("base:stone", ASSET_AUDIO));
    EXPECT_FALSE(assets_binary_get("base:scripts/init", ASSET_JSON)); // json has no raw bytes
    EXPECT_FALSE(assets_json_get("base:readme"));
    EXPECT_FALSE(assets_text_get("base:missing"));
    EXPECT_FALSE(assets_json_get(nullptr));
    // Interning returns one shared pointer for the short and the canonical form.
    EXPECT_STREQ(assets_texture_key_intern("base:stone"), "base:textures/stone");
    EXPECT_EQ(assets_texture_key_intern("base:stone"), assets_texture_key_intern("base:textures/stone"));

    struct Seen {
        std::vector<std::string> rows;
    } seen;
    // The callback is captureless, so it converts to a plain function pointer; `seen` travels
    // through the user argument.
    size_t n = assets_iterate(
        [](const AssetView *v, void *u) {
            ((Seen *)u)->rows.push_back(std::string(v->key) + " " + assets_type_name(v->type) + " " +
                                        std::to_string(v->size) + " " +
                                        std::string(v->file).substr(std::string(v->file).rfind('/') + 1));
        },
        &seen);
    // The three raw-byte entries come back in key order, with the size in bytes and the winning
    // file's name.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(seen.rows, (std::vector<std::string>{"base:scripts/init text 19 init.txt",
                                                   "base:shaders/sky.frag shader 13 sky.frag",
                                                   "base:textures/stone texture 3 stone.png"}));
}

TEST_F(Assets, ContentCopyIsCompactJsonOrBytes) {
    a.write("base/defs/x.json", "{ \"b\" : [ 1, 2 ],\n \"a\" : true }");
    a.write("base/sounds/x.ogg", std::string("O\0g", 3));
    ASSERT_TRUE(assets_folder_load(a.path.c_str()));
    size_t size = 0;
    char *copy = assets_entry_content_copy_alloc("base:defs/x", ASSET_JSON, &size);
    ASSERT_NE(copy, nullptr);
    // The JSON copy is the compact dump of the stored document, with member order kept as written.
    EXPECT_EQ(std::string(copy, size), R"({"b":[1,2],"a":true})");
    mem_free(copy);
    copy = assets_entry_content_copy_alloc("base:sounds/x", ASSET_AUDIO, &size);
    ASSERT_NE(copy, nullptr);
    // Raw bytes are copied whole, including the embedded NUL, so `size` must be used rather than
    // strlen.
    EXPECT_EQ(std::string(copy, size), std::string("O\0g", 3));
    mem_free(copy);
    // Asking for the wrong type gives null rather than a conversion.
    EXPECT_EQ(assets_entry_content_copy_alloc("base:sounds/x", ASSET_JSON, &size), nullptr);
}

TEST_F(Assets, VersionDoesNotDependOnFolderWalkOrder) {
    // The same three assets reach the store in different orders.
    a.write("base/a.json", R"({"v":1})");
    a.write("base/m.txt", "middle");
    b.write("base/z.json", R"({"v":2})");
    ASSERT_TRUE(assets_folder_load(a.path.c_str()));
    ASSERT_TRUE(assets_folder_load(b.path.c_str()));
    uint64_t forward = assets_version();
    std::vector<std::string> order_forward;
    assets_iterate([](const AssetView *v, void *u) { ((std::vector<std::string> *)u)->push_back(v->key); },
                   &order_forward);
    // Restarting the service empties the store, so the second pass starts from nothing.
    assets_shutdown(assets_get());
    ASSERT_NE(assets_init(), nullptr);
    ASSERT_TRUE(assets_folder_load(b.path.c_str()));
    ASSERT_TRUE(assets_folder_load(a.path.c_str()));
    std::vector<std::string> order_backward;
    assets_iterate([](const AssetView *v, void *u) { ((std::vector<std::string> *)u)->push_back(v->key); },
                   &order_backward);
    // The walk order differs between the two passes, while the version below stays the same.
    EXPECT_NE(order_forward, order_backward);
    EXPECT_EQ(assets_version(), forward);
    EXPECT_NE(forward, 0u);
    // Loading a folder again changes nothing, unless a document appends arrays.
    ASSERT_TRUE(assets_folder_load(a.path.c_str()));
    // Merging identical documents again leaves each one unchanged, so the version holds.
    EXPECT_EQ(assets_version(), forward);
    b.write("base/z.json", R"({"replace":false,"l":[1]})");
    // A reload rebuilds from the registered folders, so "l" starts again as [1].
    ASSERT_TRUE(assets_reload());
    uint64_t once = assets_version();
    ASSERT_TRUE(assets_folder_load(b.path.c_str()));
    EXPECT_NE(assets_version(), once);
    // Loading b a second time appends the array once more, giving [1,1] and a new version.
    EXPECT_EQ(json_text("base:z"), R"({"replace":false,"l":[1,1]})");
}

TEST_F(Assets, UnloadRebuildsFromTheOtherFolders) {
    a.write("base/blocks/stone.json", R"({"hardness":3})");
    b.write("base/blocks/stone.json", R"({"hardness":9})");
    b.write("extra/items/gem.json", R"({})");
    ASSERT_TRUE(assets_folder_load(a.path.c_str()));
    uint64_t only_a = assets_version();
    ASSERT_TRUE(assets_folder_load(b.path.c_str()));
    // The handle is taken while b's hardness of 9 is in effect.
    auto held = assets_json_get("base:blocks/stone");
    EXPECT_EQ(json_text("extra:items/gem"), "{}");
    listen();
    ASSERT_TRUE(assets_folder_unload(b.path.c_str()));
    EXPECT_EQ(json_text("base:blocks/stone"), R"({"hardness":3})");
    EXPECT_FALSE(assets_json_get("extra:items/gem"));
    // After the unload the store is rebuilt from a alone, so the version equals the one after a's
    // first load.
    EXPECT_EQ(assets_version(), only_a);
    // A handle taken before the rebuild still reads its own content.
    EXPECT_EQ((*held)["hardness"], 9);
    // The folder is no longer registered, so a second unload fails.
    EXPECT_FALSE(assets_folder_unload(b.path.c_str()));
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"started *", "progress 1/1 base:blocks/stone", "finished 1 0 " + hex(only_a)}));
}

TEST_F(Assets, EventsCarryPathsProgressAndVersion) {
    a.write("base/b.json", "{}");
    a.write("base/a/z.txt", "z");
    a.write("base/a/y.png", "y");
    // A file without an extension is skipped and does not count toward the progress total.
    a.write("base/notes", "skipped without progress");
    listen();
    ASSERT_TRUE(assets_folder_load(a.path.c_str()));
    std::string version = hex(assets_version());
    EXPECT_EQ(log.take(),
              (std::vector<std::string>{"started " + a.path, "progress 1/3 base:a/y", "progress 2/3 base:a/z",
                                        "progress 3/3 base:b", "finished 3 0 " + version}));
    ASSERT_TRUE(assets_reload());
    EXPECT_EQ(log.take(), (std::vector<std::string>{"started *", "progress 1/3 base:a/y", "progress 2/3 base:a/z",
                                                    "progress 3/3 base:b", "finished 3 0 " + version}));
    // Anyone may ask for a reload through the bus.
    events_dispatch(events_type_register("assets:reload_requested"), nullptr, 0);
    events_flush();
    EXPECT_EQ(log.take().front(), "started *");
}

TEST_F(Assets, BatchesDeferOneFinishedToTheOutermostEnd) {
    a.write("base/a.json", "{}");
    b.write("base/b.json", "{}");
    listen();
    assets_load_batch_begin();
    // Batches nest; only the end matching the first begin releases the deferred finished event.
    assets_load_batch_begin();
    ASSERT_TRUE(assets_folder_load(a.path.c_str()));
    assets_load_batch_end();
    ASSERT_TRUE(assets_folder_load(b.path.c_str()));
    std::vector<std::string> inside = log.take();
    for (const std::string &line : inside)
        EXPECT_NE(line.rfind("finished", 0), 0u) << line;
    // A reload inside a batch is not deferred.
    ASSERT_TRUE(assets_reload());
    EXPECT_EQ(log.take().back(), "finished 2 0 " + hex(assets_version()));
    assets_load_batch_end();
    // The outer end sends exactly one finished event, covering both loads.
    EXPECT_EQ(log.take(), (std::vector<std::string>{"finished 2 0 " + hex(assets_version())}));
    // Nothing pending: an empty batch sends nothing; a stray end is ignored.
    assets_load_batch_begin();
    assets_load_batch_end();
    // The second end has no open batch to close.
    assets_load_batch_end();
    EXPECT_TRUE(log.take().empty());
}

TEST_F(Assets, BadFilesAreReportedAndTheRestLoads) {
    LogCapture capture;
    a.write("base/blocks/broken.json", "{\"a\": 1,,}");
    // 600 nested arrays exceed the 512-level limit checked below.
    a.write("base/blocks/deep.json", std::string(600, '[') + std::string(600, ']'));
    a.write("base/blocks/good.json", R"({"ok":true})");
    // "base:" plus 130 bytes is over the 127-byte key limit.
    a.write("base/" + std::string(130, 'k') + ".json", "{}");
    // The load reports failure because some files failed, yet the good file is still stored.
    EXPECT_FALSE(assets_folder_load(a.path.c_str()));
    EXPECT_EQ(json_text("base:blocks/good"), R"({"ok":true})");
    EXPECT_FALSE(assets_json_get("base:blocks/broken"));
    EXPECT_FALSE(assets_json_get("base:blocks/deep"));
    std::string text = capture.text();
    EXPECT_NE(text.find("[W][Assets] Failed to parse asset '" + a.path + "/base/blocks/broken.json': "),
              std::string::npos)
        << text;
    // The parse error message includes the byte offset where parsing stopped.
    EXPECT_NE(text.find("(at byte 9)"), std::string::npos) << text;
    EXPECT_EQ(capture.count("nests deeper than 512 levels, skipping it"), 1u);
    EXPECT_EQ(capture.count("is too long for a key, skipping it"), 1u);
    // The summary line reports only one stored entry.
    EXPECT_NE(text.find("Loaded 3 asset files from '" + a.path + "' (1 entries, version "), std::string::npos);
}

TEST_F(Assets, MissingFolderStaysRegisteredAndReloadRetriesIt) {
    std::string later = a.path + "/later";
    // The folder does not exist yet; the load fails but the path stays registered.
    EXPECT_FALSE(assets_folder_load(later.c_str()));
    EXPECT_FALSE(assets_folder_load(""));
    EXPECT_FALSE(assets_folder_load(nullptr));
    EXPECT_FALSE(assets_reload()); // the folder still cannot be walked
    a.write("later/base/x.json", R"({"x":1})");
    // Once the folder exists, the retried reload succeeds and picks up its file.
    EXPECT_TRUE(assets_reload());
    EXPECT_EQ(json_text("base:x"), R"({"x":1})");
}

TEST_F(Assets, ShutdownMakesReloadsNoOpsAndKeepsHandlesAlive) {
    a.write("base/x.json", R"({"x":1})");
    ASSERT_TRUE(assets_folder_load(a.path.c_str()));
    auto doc = assets_json_get("base:x");
    AssetsSnapshot snapshot = assets_snapshot();
    // After shutdown begins, reloads still return true but no longer change the store.
    assets_begin_shutdown();
    a.write("base/x.json", R"({"x":2})");
    EXPECT_TRUE(assets_reload());
    EXPECT_EQ(json_text("base:x"), R"({"x":1})");
    assets_shutdown(assets_get());
    EXPECT_EQ(assets_get(), nullptr);
    // With the service gone, the version reads 0 and lookups find nothing.
    EXPECT_EQ(assets_version(), 0u);
    EXPECT_FALSE(assets_json_get("base:x"));
    EXPECT_FALSE(assets_reload());
    // The document handle and the snapshot taken earlier still read the content they held.
    EXPECT_EQ((*doc)["x"], 1);
    EXPECT_EQ(assets_store_find(*snapshot, ASSET_JSON, "base:x")->doc["x"], 1);
    ASSERT_NE(assets_init(), nullptr); // TearDown shuts it down again
}

// Readers on two threads keep reading while the store is rebuilt 1000 times;
// under AddressSanitizer any read of freed memory fails the run.
TEST_F(Assets, ReloadStormKeepsReadersSafe) {
    for (int i = 0; i < 8; i++)
        a.write("base/blocks/b" + std::to_string(i) + ".json",
                R"({"hardness":3,"name":"block )" + std::to_string(i) + R"(","list":[1,2,3]})");
    a.write("base/scripts/s.lua", "return 42");
    a.write("base/textures/t.png", "PNG");
    ASSERT_TRUE(assets_folder_load(a.path.c_str()));
    uint64_t version = assets_version();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0}, bad{0};
    // Each reader rotates through the eight block documents and checks text, texture and iteration
    // on every pass.
    auto reader = [&](int id) {
        while (!stop.load()) {
            std::string key = "base:blocks/b" + std::to_string((reads.load() + id) % 8);
            auto doc = assets_json_get(key.c_str());
            // Every pass checks a document's content, not only that a handle came back.
            if (!doc || (*doc)["hardness"] != 3 || (*doc)["list"].size() != 3) bad++;
            auto text = assets_text_get("base:scripts/s");
            if (!text || *text != "return 42") bad++;
            auto tex = assets_binary_get("base:t", ASSET_TEXTURE);
            if (!tex || tex->size() != 3) bad++;
            size_t sum = 0;
            assets_iterate([](const AssetView *v, void *u) { *(size_t *)u += v->size + std::strlen(v->key); }, &sum);
            // The files never change, so each rebuild must give the same version.
            if (sum == 0 || assets_version() != version) bad++;
            reads++;
        }
    };
    std::thread r1(reader, 0), r2(reader, 1);
    while (reads.load() < 2) std::this_thread::yield(); // both readers are running
    for (int i = 0; i < 1000; i++)
        ASSERT_TRUE(assets_reload());
    // Set only after the reload loop ends; both readers check it at the top of each pass.
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_GT(reads.load(), 0u);
}
