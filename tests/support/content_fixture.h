// The services the content registries run on: the event bus, configuration
// without a file, the asset store over a temporary folder (or the bundled
// content pack), the locale, and the registry set. Files are written into
// `dir` before start().
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "defs/blocks.h"
#include "defs/registries.h"
#include "engine/assets.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/locale.h"
#include "temp_dir.h"

// The bundled content pack of this source tree.
inline std::string content_pack_dir() {
    std::string here = __FILE__; // .../tests/support/content_fixture.h
    return here.substr(0, here.rfind("/tests/")) + "/server-assets";
}

class ContentTest : public ::testing::Test {
  protected:
    TempDir dir;
    Engine engine{};

    void start(const std::string &folder = "") {
        ASSERT_TRUE(intern_init());
        engine.cmdline = cmdline_init();
        engine.events = events_init();
        char arg0[] = "quarnix-server";
        char *argv[] = {arg0};
        cmdline_parse(1, argv);
        ASSERT_NE(config_init(&engine, nullptr), nullptr);
        ASSERT_NE(assets_init(), nullptr);
        assets_folder_load(folder.empty() ? dir.path.c_str() : folder.c_str());
        events_flush();
        ASSERT_NE(locale_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        events_flush();
    }
    // Rebuilds the asset store from its folders; the rescans run on the event thread.
    void reload() {
        assets_reload();
        events_flush();
    }
    void TearDown() override {
        assets_begin_shutdown();
        locale_shutdown(locale_instance_get());
        registries_shutdown();
        assets_shutdown(assets_get());
        config_shutdown();
        events_shutdown();
        cmdline_shutdown();
        intern_shutdown();
    }

    static uint16_t id(const char *name) { return blocks_id_get(name); }
    static const BlockDef *def(const char *name) { return blocks_def_by_id(blocks_id_get(name)); }
};
