// app: the application layer above the engine. app_init brings up the
// application services in order (console, assets, locale, registries,
// plugins) and app_shutdown takes them down; clearing `running` asks the
// whole server to stop. Created and destroyed on the main thread; any thread
// may clear `running`.
#pragma once

#include <atomic>
#include <cstdint>

struct Engine;

// The application record. Plugins receive its address in "app:init", so the
// field order is fixed.
struct App {
    std::atomic<uint8_t> running; // 1 from app_init; cleared once to stop
    Engine *engine;
    void *assets;     // asset store instance, once the store exists
    void *locale;     // locale instance
    void *registries; // content registry set
    void *console;    // console instance
};

// Starts the application services and dispatches "app:init". Null on failure
// (after app_shutdown has run on what started).
App *app_init(Engine *engine);
// Stops the application services in reverse order and frees the record.
void app_shutdown(App *app);
// Asks the server to stop (atomic; any thread). True when this call cleared it.
bool app_quit(App *app);
// Whether the server is still meant to run.
bool app_running(const App *app);
