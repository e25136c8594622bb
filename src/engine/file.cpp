/*
 * Wraps POSIX file access for the engine. It covers whole-file reads and writes, and durable
 * replacement through a temp file, fsync and rename. It also makes timestamped side copies,
 * positional fd-backed handles, directory creation, walking, listing and removal, and console
 * input. Console input is fed by a detached reader thread into a locked ring buffer. Path-building
 * helpers reject or skip paths longer than FILE_PATH_MAX. The buffer from file_read_alloc comes
 * from mem_alloc_q; the one from file_path_join_alloc comes from mem_alloc.
 */
#include "engine/file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "engine/logger.h"
#include "engine/mem.h"
#include "engine/string.h"
#include "engine/thread.h"
#include "engine/time.h"

// -- Buffered files -------------------------------------------------------------------

FILE *file_open(const char *path, const char *mode) {
    // A null path or mode returns null instead of being passed to fopen.
    if (!path || !mode) return nullptr;
    return std::fopen(path, mode);
}

void file_close(FILE *stream) {
    if (stream) std::fclose(stream);
}

// Reads a whole regular file into a buffer one byte larger than its stat size and NUL-terminates
// it, so text can be used as a C string. Directories and other non-regular files give null.
char *file_read_alloc(const char *path, size_t *out_size) {
    if (!path) return nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    size_t size = (size_t)st.st_size;
    char *buf = (char *)mem_alloc_q(size + 1);
    if (!buf) {
        close(fd);
        return nullptr;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, size - got);
        // EINTR retries the read. An error or an early end of file stops the loop, and out_size
        // reports only what was read. For example, a file stat'ed at 10 bytes that shrinks to 6
        // gives size 6.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    buf[got] = '\0';
    if (out_size) *out_size = got;
    return buf;
}

bool file_read_string(const char *path, std::string &out) {
    size_t size = 0;
    char *data = file_read_alloc(path, &size);
    if (!data) return false;
    // assign with an explicit size keeps any embedded NUL bytes. The buffer is released with
    // mem_free_q to match its allocation.
    out.assign(data, size);
    mem_free_q(data);
    return true;
}

bool file_write(const char *path, const void *data, size_t len) {
    // Null data is accepted only with len 0, which writes an empty file.
    if (!path || (!data && len)) return false;
    FILE *f = std::fopen(path, "wb");
    if (!f) return false;
    // Each call is placed before && ok, so fflush and fclose still run after an earlier failure
    // and the stream is always closed.
    bool ok = len == 0 || std::fwrite(data, 1, len, f) == len;
    ok = std::fflush(f) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

bool file_rename(const char *from, const char *to) {
    if (!from || !to) return false;
    return rename(from, to) == 0;
}

// Exactly one '/' is always inserted, even when a part is empty or already ends in one; for
// example, "a" and "" give "a/". The +2 covers the separator and the terminator.
char *file_path_join_alloc(const char *a, const char *b) {
    size_t la = string_length(a), lb = string_length(b);
    char *out = (char *)mem_alloc(la + lb + 2);
    if (!out) return nullptr;
    if (la) std::memcpy(out, a, la);
    out[la] = '/';
    if (lb) std::memcpy(out + la + 1, b, lb);
    out[la + lb + 1] = '\0';
    return out;
}

bool file_exists(const char *path) {
    struct stat st;
    // A missing path and a failing stat both give false.
    return path && stat(path, &st) == 0;
}

bool file_is_dir(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_remove(const char *path) { return path && unlink(path) == 0; }

// -- Durable whole-file writes --------------------------------------------------------

static std::string parent_dir(const char *path) {
    // Gives the directory to fsync after a rename. For example, "a/b.json" gives "a", "b.json"
    // gives "." and "/b.json" gives "/".
    const char *slash = std::strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string(path, (size_t)(slash - path));
}

// fsync on the directory makes a rename or create inside it survive a crash.
bool file_dir_sync(const char *path) {
    if (!path) return false;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

static bool write_all_fd(int fd, const void *data, size_t len) {
    const char *p = (const char *)data;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

static std::atomic<uint32_t> g_temp_counter{0};

bool file_write_atomic(const char *path, const void *data, size_t len, unsigned mode) {
    if (!path || !*path || (!data && len)) return false;
    char temp[FILE_PATH_MAX + 64];
    // The temp name is the target plus the pid and a process-wide counter, for example
    // "cfg.json.tmp-4211-3". Concurrent writers in other threads or processes therefore get
    // different names. O_EXCL fails rather than reuse an existing file.
    int n = std::snprintf(temp, sizeof temp, "%s.tmp-%d-%u", path, (int)getpid(), g_temp_counter.fetch_add(1));
    // A name that would not fit the buffer fails instead of being cut short.
    if (n < 0 || (size_t)n >= sizeof temp) return false;
    int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    fchmod(fd, mode); // the umask must not widen or narrow what the caller asked
    // The data is fsynced before the rename, so the file that takes the target's name already has
    // its contents on disk.
    bool ok = write_all_fd(fd, data, len) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    // On one file system, rename replaces the target in a single step, so readers see either the
    // old contents or the new ones.
    if (ok) ok = rename(temp, path) == 0;
    // After any failure the temp file is removed and the target is left as it was.
    if (!ok) {
        unlink(temp);
        return false;
    }
    // The new contents are in place; true only once the rename is durable too.
    return file_dir_sync(parent_dir(path).c_str());
}

static std::string aside_name(const char *path, const char *tag) {
    // Without a timestamp the zero stamp is used. Each ':' becomes '-' and each space becomes '_',
    // so "10:20 x" turns into "10-20_x".
    std::string stamp = time_timestamp_create(true, true).value_or("0000-00-00 00:00:00");
    for (char &c : stamp) {
        if (c == ':')
            c = '-';
        else if (c == ' ')
            c = '_';
    }
    std::string base = std::string(path) + "." + tag + "-" + stamp;
    std::string name = base;
    // While the name is taken, suffixes -1 up to -999 are tried. Past that, the last candidate is
    // returned as it is.
    for (int i = 1; file_exists(name.c_str()) && i < 1000; i++)
        name = base + "-" + std::to_string(i);
    return name;
}

// Returns the new name once the rename succeeded, whether or not the directory sync did. It
// returns an empty string when the file is missing or the rename fails.
std::string file_move_aside(const char *path, const char *tag) {
    if (!path || !tag || !file_exists(path)) return "";
    std::string target = aside_name(path, tag);
    if (rename(path, target.c_str()) != 0) return "";
    file_dir_sync(parent_dir(path).c_str());
    return target;
}

// Copies in 1 MiB chunks into a new file created with O_EXCL. A read, write or fsync failure
// removes the partial copy and returns an empty string.
std::string file_copy_aside(const char *path, const char *tag) {
    if (!path || !tag) return "";
    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return "";
    std::string target = aside_name(path, tag);
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        close(in);
        return "";
    }
    std::vector<char> buf(1 << 20);
    bool ok = true;
    for (;;) {
        ssize_t got = read(in, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) ok = false;
        // read returning 0 means end of file and ends the loop normally.
        if (got <= 0) break;
        if (!write_all_fd(out, buf.data(), (size_t)got)) {
            ok = false;
            break;
        }
    }
    ok = fsync(out) == 0 && ok;
    close(out);
    close(in);
    if (!ok) {
        unlink(target.c_str());
        return "";
    }
    file_dir_sync(parent_dir(path).c_str());
    return target;
}

// -- Positional handles -----------------------------------------------------------------

struct FileHandle {
    int fd;
};

// Any mode not listed opens read-only. The 0644 permissions apply only when O_CREAT actually
// creates the file.
FileHandle *file_handle_open(const char *path, int mode) {
    if (!path) return nullptr;
    int flags = O_CLOEXEC;
    switch (mode) {
    case FILE_MODE_RW_EXISTING: flags |= O_RDWR; break;
    case FILE_MODE_RW_CREATE: flags |= O_RDWR | O_CREAT; break;
    case FILE_MODE_RW_TRUNCATE: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    default: flags |= O_RDONLY; break;
    }
    int fd = open(path, flags, 0644);
    if (fd < 0) return nullptr;
    FileHandle *h = (FileHandle *)mem_alloc_q(sizeof(FileHandle));
    if (!h) {
        close(fd);
        return nullptr;
    }
    h->fd = fd;
    return h;
}

void file_handle_close(FileHandle *handle) {
    if (!handle) return;
    close(handle->fd);
    mem_free_q(handle);
}

// Each transfer is split into calls of at most 1 GiB, keeping every request well inside the size_t
// and ssize_t ranges. For example, a 3.5 GiB read takes at least four pread calls.
static constexpr uint64_t PIECE_MAX = 1ull << 30;

bool file_handle_read_at(FileHandle *handle, uint64_t offset, void *buffer, uint64_t size) {
    // A zero-size request returns true for any non-null handle without touching the buffer.
    if (size == 0) return handle != nullptr;
    if (!handle || !buffer) return false;
    char *p = (char *)buffer;
    while (size > 0) {
        size_t piece = (size_t)std::min(size, PIECE_MAX);
        ssize_t n = pread(handle->fd, p, piece, (off_t)offset);
        if (n < 0 && errno == EINTR) continue;
        // pread returning 0 means the file ended before size bytes arrived, which counts as
        // failure. A short read continues from the advanced offset.
        if (n <= 0) return false;
        p += n;
        offset += (uint64_t)n;
        size -= (uint64_t)n;
    }
    return true;
}

bool file_handle_write_at(FileHandle *handle, uint64_t offset, const void *data, uint64_t size) {
    if (size == 0) return handle != nullptr;
    if (!handle || !data) return false;
    const char *p = (const char *)data;
    while (size > 0) {
        size_t piece = (size_t)std::min(size, PIECE_MAX);
        ssize_t n = pwrite(handle->fd, p, piece, (off_t)offset);
        if (n < 0 && errno == EINTR) continue;
        // pwrite returning 0 is treated as failure, so the loop cannot spin without progress.
        if (n <= 0) return false;
        p += n;
        offset += (uint64_t)n;
        size -= (uint64_t)n;
    }
    return true;
}

// Gives FILE_SIZE_INVALID for a null handle or a failed fstat.
uint64_t file_handle_size_get(FileHandle *handle) {
    if (!handle) return FILE_SIZE_INVALID;
    struct stat st;
    if (fstat(handle->fd, &st) != 0) return FILE_SIZE_INVALID;
    return (uint64_t)st.st_size;
}

// fdatasync flushes the data and the metadata needed to read it back.
bool file_handle_sync(FileHandle *handle) { return handle && fdatasync(handle->fd) == 0; }

bool file_handle_truncate(FileHandle *handle, uint64_t size) {
    return handle && ftruncate(handle->fd, (off_t)size) == 0;
}

// -- Directories ------------------------------------------------------------------------

static bool make_dir(const char *path) {
    // EEXIST counts as success only when the existing entry is a directory.
    if (mkdir(path, 0755) == 0) return true;
    return errno == EEXIST && file_is_dir(path);
}

// Creates every prefix that ends before a '/' and then the full path; for example, "a/b/c" makes
// "a", "a/b" and "a/b/c". Starting at index 1 skips the leading '/' of an absolute path.
bool file_dir_recursive_create(const char *path) {
    if (!path || !*path) return false;
    size_t len = std::strlen(path);
    if (len > FILE_PATH_MAX) return false;
    char buf[FILE_PATH_MAX + 1];
    std::memcpy(buf, path, len + 1);
    for (size_t i = 1; i < len; i++) {
        if (buf[i] != '/') continue;
        buf[i] = '\0';
        bool ok = make_dir(buf);
        buf[i] = '/';
        if (!ok) return false;
    }
    return make_dir(buf);
}

namespace {
struct WalkEntry {
    std::string name;
    bool is_dir;
};
} // namespace

static bool entry_is_dir(const char *dir, const struct dirent *e) {
    // DT_UNKNOWN, on file systems that don't fill d_type, and symlinks fall back to stat. stat
    // follows links, so a link to a directory counts as a directory.
    if (e->d_type == DT_DIR) return true;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) return false;
    std::string full = std::string(dir) + "/" + e->d_name;
    return file_is_dir(full.c_str());
}

static bool list_dir(const char *path, std::vector<WalkEntry> &out) {
    DIR *d = opendir(path);
    if (!d) return false;
    out.reserve(16);
    // readdir order is unspecified; walk_dir sorts afterwards, and file_dir_names keeps this
    // order.
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        out.push_back({e->d_name, entry_is_dir(path, e)});
    }
    closedir(d);
    return true;
}

static void walk_dir(const std::string &full, const std::string &relative, FileWalkCallback cb, void *user,
                     bool *stopped) {
    std::vector<WalkEntry> entries;
    if (!list_dir(full.c_str(), entries)) return;
    // Entries are sorted by strcmp byte order, so callbacks arrive in a stable order; for example,
    // "B" comes before "a".
    std::sort(entries.begin(), entries.end(),
              [](const WalkEntry &a, const WalkEntry &b) { return std::strcmp(a.name.c_str(), b.name.c_str()) < 0; });
    for (const WalkEntry &e : entries) {
        // The shared stop flag is checked before every entry at every depth. Once a callback
        // returns false, no further callbacks are made.
        if (*stopped) return;
        std::string child_full = full + "/" + e.name;
        std::string child_rel = relative.empty() ? e.name : relative + "/" + e.name;
        // Entries whose full or relative path would exceed FILE_PATH_MAX are skipped without a
        // callback.
        if (child_full.size() > FILE_PATH_MAX || child_rel.size() > FILE_PATH_MAX) continue;
        // Directories are only descended into. The callback sees files alone, with both the full
        // path and the path relative to the root.
        if (e.is_dir)
            walk_dir(child_full, child_rel, cb, user, stopped);
        else if (!cb(child_full.c_str(), child_rel.c_str(), user))
            *stopped = true;
    }
}

// The root must open as a directory and be shorter than 512 characters. The function returns true
// once the walk ends, even if a callback stopped it or some subdirectories could not be listed.
bool file_dir_walk(const char *root, FileWalkCallback callback, void *user) {
    if (!root || !callback || !*root || std::strlen(root) >= 512) return false;
    DIR *d = opendir(root);
    if (!d) return false;
    closedir(d);
    bool stopped = false;
    walk_dir(root, "", callback, user, &stopped);
    return true;
}

static bool ends_with(const char *name, const char *suffix) {
    size_t ln = std::strlen(name), ls = std::strlen(suffix);
    return ln >= ls && std::memcmp(name + ln - ls, suffix, ls) == 0;
}

// Copies `name` into the next slot; a name too long for its slot is skipped
// with a warning, since a cut name would name an entry that does not exist.
static bool slot_store(const char *dir, const char *name, char (*names)[FILE_NAME_SLOT], size_t *count) {
    // The length check leaves room for the terminator, so the longest name stored is
    // FILE_NAME_SLOT - 1 characters.
    size_t len = std::strlen(name);
    if (len >= FILE_NAME_SLOT) {
        logger_log(LOG_WARN, "File", "Skipping '%s/%s': name longer than %zu characters", dir, name,
                   FILE_NAME_SLOT - 1);
        return false;
    }
    std::memcpy(names[*count], name, len + 1);
    (*count)++;
    return true;
}

// Copies names into the slots until `capacity` are stored.
static size_t slots_fill(const char *path, const std::vector<std::string> &list, char (*names)[FILE_NAME_SLOT],
                         size_t capacity) {
    size_t count = 0;
    // A skipped name does not use up a slot, so later names can still fill capacity. Names past
    // capacity are dropped.
    for (size_t i = 0; i < list.size() && count < capacity; i++)
        slot_store(path, list[i].c_str(), names, &count);
    return count;
}

size_t file_dir_files_list(const char *path, const char *suffix, char (*names)[FILE_NAME_SLOT], size_t capacity) {
    if (!path || !names || capacity == 0) return 0;
    return slots_fill(path, file_dir_names(path, suffix, false, nullptr), names, capacity);
}

size_t file_dir_subdirs_list(const char *path, const char *marker, char (*names)[FILE_NAME_SLOT], size_t capacity) {
    if (!path || !names || capacity == 0) return 0;
    return slots_fill(path, file_dir_names(path, nullptr, true, marker), names, capacity);
}

// Lists the direct entries of path, either files or subdirectories. Files can be filtered by
// suffix, where a null or empty suffix matches every file. Subdirectories can be limited to those
// containing marker. Results come in readdir order.
std::vector<std::string> file_dir_names(const char *path, const char *suffix, bool dirs, const char *marker) {
    std::vector<std::string> out;
    std::vector<WalkEntry> entries;
    if (!path || !list_dir(path, entries)) return out;
    for (WalkEntry &e : entries) {
        if (e.is_dir != dirs) continue;
        if (!dirs && suffix && *suffix && !ends_with(e.name.c_str(), suffix)) continue;
        if (marker && !file_exists((std::string(path) + "/" + e.name + "/" + marker).c_str())) continue;
        out.push_back(std::move(e.name));
    }
    return out;
}

// lstat means a symlink is unlinked rather than followed into its target. Failing children are
// counted but don't stop the removal of their siblings. The final rmdir fails if anything is left.
static bool remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
    std::vector<WalkEntry> entries;
    bool ok = list_dir(path.c_str(), entries);
    for (const WalkEntry &e : entries) {
        std::string child = path + "/" + e.name;
        if (child.size() > FILE_PATH_MAX) {
            ok = false;
            continue;
        }
        if (!remove_tree(child)) ok = false;
    }
    return rmdir(path.c_str()) == 0 && ok;
}

bool file_dir_remove(const char *path) {
    if (!path || !*path) return false;
    return remove_tree(path);
}

// -- Console input ------------------------------------------------------------------------

namespace {
// One slot always stays empty so that equal indexes mean an empty ring, leaving room for 4095
// buffered bytes.
constexpr size_t RING_SIZE = 4096;
struct StdinRing {
    std::mutex lock;
    char bytes[RING_SIZE];
    size_t read_index = 0;
    size_t write_index = 0;
    bool closed = false;
};

struct TermState {
    std::mutex lock;
    bool saved = false;
    bool raw = false;
    struct termios original;
};
} // namespace

static StdinRing g_ring;
static TermState g_term;
static ThreadOnce g_reader_once{0};

// Async-signal-safe: restores the saved terminal settings.
static void term_restore_raw() {
    if (g_term.saved) tcsetattr(STDIN_FILENO, TCSANOW, &g_term.original);
}

// Restores the terminal, resets the signal to its default action and raises it again, so the
// process still ends by the original signal.
static void term_fatal_signal(int sig) {
    term_restore_raw();
    signal(sig, SIG_DFL);
    raise(sig);
}

// Runs once. It adds an atexit restore and catches fatal signals only where the current action is
// the default, so handlers installed elsewhere are left in place.
static void term_install_restorers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    std::atexit(term_restore_raw);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT}) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(sig, term_fatal_signal);
    }
}

// The settings seen on the first call are kept as the ones restored at exit and on a fatal signal.
// Turning raw mode on clears ICANON and ECHO, so each key is delivered at once without echo. VMIN
// 1 with VTIME 0 makes read wait for at least one byte.
bool file_stdin_raw_mode_set(bool on) {
    if (!isatty(STDIN_FILENO)) return false;
    std::lock_guard<std::mutex> guard(g_term.lock);
    struct termios t;
    if (tcgetattr(STDIN_FILENO, &t) != 0) return false;
    if (!g_term.saved) {
        g_term.original = t;
        g_term.saved = true;
        term_install_restorers();
    }
    if (on) {
        // ISIG stays on, so Ctrl+C still raises SIGINT.
        t.c_lflag &= ~(tcflag_t)(ICANON | ECHO);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
    } else {
        t.c_lflag |= (ICANON | ECHO);
    }
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return false;
    g_term.raw = on;
    return true;
}

// Runs on a detached thread for the life of the process, copying every read into the ring. End of
// file or a read error marks the ring closed and ends the thread.
static void *stdin_reader(void *) {
    if (isatty(STDIN_FILENO)) file_stdin_raw_mode_set(true);
    char buf[256];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The ring lock is taken only after read returns, so waiting on stdin never blocks the
        // consumer.
        std::lock_guard<std::mutex> guard(g_ring.lock);
        if (n <= 0) {
            g_ring.closed = true;
            return nullptr;
        }
        for (ssize_t i = 0; i < n; i++) {
            size_t next = (g_ring.write_index + 1) % RING_SIZE;
            if (next == g_ring.read_index) continue; // full: the byte is dropped
            g_ring.bytes[g_ring.write_index] = buf[i];
            g_ring.write_index = next;
        }
    }
}

// thread_once makes only the first call to file_stdin_char_read start the reader.
static void stdin_reader_start(ThreadOnce *) { thread_detach(thread_create(stdin_reader, nullptr)); }

// Returns 1 with a byte, 0 on timeout, and -1 for a null out or once the reader has closed and the
// ring is drained. It polls every 5 ms. With timeout 12 it checks at about 0, 5, 10 and 15 ms,
// then returns 0. With timeout 0 it checks once.
int file_stdin_char_read(char *out, uint32_t timeout_ms) {
    if (!out) return -1;
    thread_once(&g_reader_once, stdin_reader_start);
    uint64_t waited = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(g_ring.lock);
            if (g_ring.read_index != g_ring.write_index) {
                *out = g_ring.bytes[g_ring.read_index];
                g_ring.read_index = (g_ring.read_index + 1) % RING_SIZE;
                return 1;
            }
            // Buffered bytes are handed out before closed is reported, so input read before end of
            // file is not lost.
            if (g_ring.closed) return -1;
        }
        if (waited >= timeout_ms) return 0;
        thread_sleep_ms(5);
        waited += 5;
    }
}
