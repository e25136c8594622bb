// intern: one canonical, immortal copy of any text, so identifiers (registry
// names, asset keys, plugin names) compare by address. Copies live until
// intern_shutdown, which runs last but one at engine shutdown. Any thread;
// interned texts are read without locking.
#pragma once

#include <cstddef>

bool intern_init();
void intern_shutdown();
// The canonical copy of a zero-terminated text; null for null input, a failed
// allocation, or a call before intern_init (logged as an error).
const char *intern_get(const char *text);
// The same for `length` bytes (the copy gets a terminating zero).
const char *intern_get_n(const char *bytes, size_t length);
