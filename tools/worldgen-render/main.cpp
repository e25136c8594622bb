// worldgen-render: renders a top-down PNG of the terrain a generator makes
// for a seed: each pixel is one column's top block colour, shaded by the
// slope of the surface, with water tinted by its depth. Runs the generator's
// column summaries only (no chunks), so a large area takes seconds.
//
//   worldgen-render [--assets DIR] [--worldgen KEY] [--dimension KEY]
//                   [--seed N] [--x X] [--z Z] [--size PIXELS] [--scale CELLS]
//                   [--out FILE]
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "defs/blocks.h"
#include "defs/registries.h"
#include "engine/assets.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "world/worlds.h"
#include "worldgen/worldgen.h"

namespace {

// Defaults used when a flag is not given; the assets path is built from the QX_SOURCE_DIR macro at
// compile time.
struct Options {
    std::string assets = std::string(QX_SOURCE_DIR) + "/server-assets";
    std::string worldgen = "base:worldgen/overworld";
    std::string dimension = "base:dimensions/overworld";
    uint64_t seed = 1;
    double x = 0, z = 0;
    int size = 512;
    double scale = 4;
    std::string out = "world.png";
};

// Flags are read strictly in pairs, so any flag with no value after it fails, even a known one. An
// unknown flag still consumes its value before the error. atof and atoi give 0 on non-numbers, so
// a bad --x silently means 0, while a bad --size becomes 0 and is rejected below. strtoull with
// base 0 also accepts 0x-prefixed seeds.
bool options_parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            fprintf(stderr, "worldgen-render: '%s' needs a value\n", a.c_str());
            return false;
        }
        const char *v = argv[++i];
        if (a == "--assets") o->assets = v;
        else if (a == "--worldgen") o->worldgen = v;
        else if (a == "--dimension") o->dimension = v;
        else if (a == "--seed") o->seed = strtoull(v, nullptr, 0);
        else if (a == "--x") o->x = atof(v);
        else if (a == "--z") o->z = atof(v);
        else if (a == "--size") o->size = atoi(v);
        else if (a == "--scale") o->scale = atof(v);
        else if (a == "--out") o->out = v;
        else {
            fprintf(stderr, "worldgen-render: unknown option '%s'\n", a.c_str());
            return false;
        }
    }
    // Written as !(scale > 0) so that a NaN scale is rejected too; 8192 caps the image at about 67
    // million pixels.
    if (o->size < 1 || o->size > 8192 || !(o->scale > 0)) {
        fprintf(stderr, "worldgen-render: size must be 1..8192 and scale above 0\n");
        return false;
    }
    return true;
}

// Colours of the base blocks (their textures live with the clients).
struct NamedColour {
    const char *name;
    uint32_t rgb;
};
// Searched in order by exact name and checked before the block's own visual colour.
const NamedColour COLOURS[] = {
    {"base:grass", 0x5f9f43},   {"base:dirt", 0x7a5634},     {"base:sand", 0xdccf97},   {"base:gravel", 0x8c8580},
    {"base:clay", 0x9aa3b3},    {"base:stone", 0x8a8a8a},    {"base:granite", 0x9c7466}, {"base:basalt", 0x4a4a4f},
    {"base:sandstone", 0xd2bf86}, {"base:obsidian", 0x1e1630}, {"base:bedrock", 0x333333}, {"base:snow", 0xf4f7fb},
    {"base:ice", 0xa9c8f0},     {"base:water", 0x2f5fb8},    {"base:lava", 0xe05a10},   {"base:oak_leaves", 0x3f7f2a},
};

// Fallbacks run in this order: an unknown id gives black, and solid-phase water gives the ice
// colour. Next comes the table, then a 12-bit visual colour flagged by bit 0x1000, then the first
// tint, and finally magenta. In the 12-bit form each nibble × 17 fills one byte, with the low
// nibble going to red: 0x1F80 gives red 0, green 8×17 = 136 and blue 15×17 = 255.
uint32_t block_colour(uint16_t block, uint8_t phase) {
    const BlockDef *def = blocks_def_by_id(block);
    if (!def) return 0x000000;
    if (phase == BLOCK_PHASE_SOLID && !strcmp(def->name, "base:water")) return 0xa9c8f0; // ice
    for (const NamedColour &c : COLOURS)
        if (!strcmp(def->name, c.name)) return c.rgb;
    uint16_t c12 = blocks_def_state_visual(def, phase)->color;
    if (c12 & 0x1000) return (c12 & 15) * 17u << 16 | (c12 >> 4 & 15) * 17u << 8 | (c12 >> 8 & 15) * 17u;
    if (def->tint_count) return def->tints[0];
    return 0xff00ff;
}

// Scales each channel by f, clamps it to 0..255 and truncates.
uint32_t shade(uint32_t rgb, double f) {
    auto ch = [&](int shift) {
        double v = ((rgb >> shift) & 255) * f;
        return (uint32_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    };
    return ch(16) << 16 | ch(8) << 8 | ch(0);
}

// Linear blend per channel with no clamping, so callers must keep t within 0..1.
uint32_t mix(uint32_t a, uint32_t b, double t) {
    auto ch = [&](int shift) {
        double v = ((a >> shift) & 255) * (1 - t) + ((b >> shift) & 255) * t;
        return (uint32_t)v;
    };
    return ch(16) << 16 | ch(8) << 8 | ch(0);
}

bool png_write(const std::string &path, int size, const std::vector<uint32_t> &pixels) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        fprintf(stderr, "worldgen-render: cannot write '%s'\n", path.c_str());
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng jumps back here on any later write error, so this branch also serves failures inside
    // png_write_row and the calls after it.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    std::vector<png_byte> row((size_t)size * 3);
    for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
            uint32_t c = pixels[(size_t)y * size + x];
            row[x * 3] = c >> 16 & 255;
            row[x * 3 + 1] = c >> 8 & 255;
            row[x * 3 + 2] = c & 255;
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!options_parse(argc, argv, &o)) return 2;

    // The order matters: interning comes first, and events are flushed after loading the assets
    // and again after building the registries. The engine command line gets only the program name,
    // so this tool's flags never reach it.
    Engine engine{};
    intern_init();
    engine.cmdline = cmdline_init();
    engine.events = events_init();
    char arg0[] = "worldgen-render";
    char *args[] = {arg0};
    cmdline_parse(1, args);
    config_init(&engine, nullptr);
    assets_init();
    assets_folder_load(o.assets.c_str());
    events_flush();
    locale_init();
    registries_init();
    events_flush();

    // This is the fill block given to the generator; a dimension's empty_block replaces it.
    uint16_t air = blocks_id_get("base:air");
    WorldDimension dimension;
    dimension.document = assets_json_get(o.dimension.c_str());
    // A missing or non-object dimension document leaves the dimension default-constructed.
    if (dimension.document && dimension.document->is_object()) {
        const Json &doc = *dimension.document;
        if (doc.contains("physics")) dimension.physics = &doc["physics"];
        if (doc.contains("base_y") && doc["base_y"].is_number_integer()) dimension.base_y = doc["base_y"].get<int64_t>();
        if (doc.contains("empty_block") && doc["empty_block"].is_string())
            air = blocks_id_get(doc["empty_block"].get<std::string>().c_str());
    }
    Worldgen *wg = worldgen_create(o.worldgen.c_str(), o.seed, air);
    if (!wg) {
        fprintf(stderr, "worldgen-render: no generator '%s'\n", o.worldgen.c_str());
        return 1;
    }
    worldgen_ambient_set(wg, &dimension, nullptr, nullptr);

    int n = o.size;
    std::vector<int32_t> ground((size_t)n * n), top((size_t)n * n);
    std::vector<uint16_t> ground_block((size_t)n * n), top_block((size_t)n * n);
    std::vector<uint8_t> ground_phase((size_t)n * n), top_phase((size_t)n * n);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            // Rows follow z and columns follow x, and pixel (n/2, n/2) sits at (--x, --z): with n
            // = 512 and scale 4, column 0 lies 1024 cells west of --x.
            double x = o.x + (j - n / 2) * o.scale, z = o.z + (i - n / 2) * o.scale;
            size_t k = (size_t)i * n + j;
            int32_t y;
            uint16_t block;
            uint8_t phase;
            worldgen_surface_sample(wg, x, z, &y, &block, &phase);
            // Ground is the rounded-up terrain height, and top is the sampled surface block's y;
            // the two differ where liquid covers the ground.
            ground[k] = (int32_t)std::ceil(worldgen_surface_y(wg, x, z));
            top[k] = y;
            top_block[k] = block;
            top_phase[k] = phase;
            ground_block[k] = block;
        }
    std::vector<uint32_t> pixels((size_t)n * n);
    uint32_t deep = 0x0c2350;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            size_t k = (size_t)i * n + j;
            // For example, top 62 over ground 50 gives depth 12, which moves the colour 20% toward
            // deep blue; the tint reaches deep blue at 60 cells.
            bool water = top[k] > ground[k];
            if (water) {
                double depth = top[k] - ground[k];
                pixels[k] = mix(block_colour(top_block[k], top_phase[k]), deep, std::min(1.0, depth / 60.0));
                continue;
            }
            // Light from the north-west: brighter where the ground rises towards it.
            int32_t west = j > 0 ? ground[k - 1] : ground[k], north = i > 0 ? ground[k - n] : ground[k];
            // The slope sums the rises from the west and north neighbours per cell of distance;
            // edge pixels compare with themselves. For example, ground 70, west 66, north 68 and
            // scale 4 give (4 + 2) / 4 = 1.5.
            double slope = ((ground[k] - west) + (ground[k] - north)) / o.scale;
            // Slope adds ±0.45 at most, and height adds up to 0.15 (reached at 225). A negative
            // height lowers f without bound, and shade clamps the result. Continuing the example:
            // 1 + 0.18 + 0.047 ≈ 1.23.
            double f = 1.0 + std::max(-0.45, std::min(0.45, slope * 0.12)) + std::min(0.15, ground[k] / 1500.0);
            pixels[k] = shade(block_colour(top_block[k], top_phase[k]), f);
        }
    // The image is written before teardown, and shutdown roughly reverses the startup order; a
    // failed write still tears down but returns 1.
    bool ok = png_write(o.out, n, pixels);
    worldgen_destroy(wg);
    assets_begin_shutdown();
    locale_shutdown(locale_instance_get());
    registries_shutdown();
    assets_shutdown(assets_get());
    config_shutdown();
    events_shutdown();
    cmdline_shutdown();
    intern_shutdown();
    if (ok) printf("wrote %s (%dx%d, seed %llu, %.1f cells per pixel)\n", o.out.c_str(), n, n,
                   (unsigned long long)o.seed, o.scale);
    return ok ? 0 : 1;
}
