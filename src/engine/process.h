// process: this process's id and whether another process is still alive (the
// world lock file relies on it). Any thread.
#pragma once

#include <cstdint>

int64_t process_pid_self();
// False for pid <= 0 and for processes that do not exist; true for a live
// process, also one that this user may not signal.
bool process_pid_alive(int64_t pid);
