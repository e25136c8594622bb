// version: the engine's version number, build commit and version string.
#pragma once

// "0.9.0".
const char *version_number_get();
// The 8-hexadecimal-digit build identifier fixed when the build was configured.
const char *version_commit_get();
// "<number> (<commit>)", built once.
const char *version_string_get();
