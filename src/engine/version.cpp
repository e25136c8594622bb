/*
 * Returns the engine's fixed version number and the build commit, and joins them once into a
 * cached "number (commit)" text.
 */
#include "engine/version.h"

#include <cstdio>

#ifndef QX_COMMIT
#define QX_COMMIT "00000000"
#endif

const char *version_number_get() { return "0.9.0"; }
const char *version_commit_get() { return QX_COMMIT; }

const char *version_string_get() {
    static char text[48];
    static bool built = [] {
        std::snprintf(text, sizeof text, "%s (%s)", version_number_get(), version_commit_get());
        return true;
    }();
    (void)built;
    return text;
}
