/*
 * Wraps the POSIX dlopen family. A DynLib pointer is the raw dlopen handle cast to an opaque type,
 * so symbol lookup and closing pass it straight back to dlsym and dlclose.
 */
#include "engine/dynlib.h"

#include <cerrno>
#include <dlfcn.h>

#include "engine/logger.h"

struct DynLib;

DynLib *dynlib_open(const char *path) {
    if (!path) return nullptr;
    errno = 0;
    // RTLD_NOW resolves every symbol at load, so a missing one fails here. RTLD_LOCAL keeps the
    // library's symbols out of other lookups.
    void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        unsigned long err = (unsigned long)errno;
        const char *why = dlerror();
        logger_log(LOG_WARN, "Dynlib", "Failed to load library '%s' (error %lu)", path, err);
        if (why) logger_log(LOG_DEBUG, "Dynlib", "%s", why);
    }
    return (DynLib *)h;
}

void *dynlib_symbol_get(DynLib *handle, const char *name) {
    if (!handle || !name) return nullptr;
    return dlsym((void *)handle, name);
}

void *dynlib_function_get(DynLib *handle, const char *name) { return dynlib_symbol_get(handle, name); }

const char *dynlib_error_get() {
    const char *e = dlerror();
    return e ? e : "";
}

void dynlib_close(DynLib *handle) {
    if (handle) dlclose((void *)handle);
}
