// dynlib: shared libraries opened by path (the plugin loader's only way in).
#pragma once

struct DynLib;

// Opens the library; null on failure, with warning "Failed to load library
// '%s' (error %lu)" (category "Dynlib"). A null path gives null silently.
DynLib *dynlib_open(const char *path);
// Address of an exported symbol, or null (also for a null handle or name).
void *dynlib_symbol_get(DynLib *handle, const char *name);
void *dynlib_function_get(DynLib *handle, const char *name);
// Text of the loader's last error for this thread ("" when none).
const char *dynlib_error_get();
void dynlib_close(DynLib *handle);
