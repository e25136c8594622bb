// file: buffered files, positional file handles, the atomic whole-file writer,
// directories, and non-blocking console input. Functions are null-tolerant and
// log nothing (except where noted); results are null, false, 0 or
// FILE_SIZE_INVALID. Paths use '/'. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct FileHandle;

// Size of one name slot in the listings (63 characters and a terminator).
constexpr size_t FILE_NAME_SLOT = 64;
// Longest path the directory functions accept.
constexpr size_t FILE_PATH_MAX = 511;
// file_handle_size_get's answer when the size cannot be read.
constexpr uint64_t FILE_SIZE_INVALID = UINT64_MAX;

// Positional open modes.
enum FileHandleMode : int {
    FILE_MODE_READ = 0,           // read only; fails when missing
    FILE_MODE_RW_EXISTING = 1,    // read/write; fails when missing
    FILE_MODE_RW_CREATE = 2,      // read/write; created empty when missing
    FILE_MODE_RW_TRUNCATE = 3,    // read/write; truncated or created
};

// -- Buffered files -------------------------------------------------------------

FILE *file_open(const char *path, const char *mode);
void file_close(FILE *stream);
// Whole file in a new buffer (free with mem_free) with a zero byte after the
// bytes read; `out_size` gets the byte count. Null when unreadable.
char *file_read_alloc(const char *path, size_t *out_size);
// Whole file into `out`; false when it cannot be read.
bool file_read_string(const char *path, std::string &out);
// Creates or truncates and writes all bytes. Use file_write_atomic for any
// file whose old contents must survive a crash.
bool file_write(const char *path, const void *data, size_t len);
// Replaces `to` with `from` atomically (rename(2)): `to` always exists.
bool file_rename(const char *from, const char *to);
// `a` + "/" + `b` (null counts as empty), newly allocated; free with mem_free.
char *file_path_join_alloc(const char *a, const char *b);
bool file_exists(const char *path);
bool file_is_dir(const char *path);
bool file_remove(const char *path);

// -- Durable whole-file writes ----------------------------------------------------

// Writes `data` to a temporary file in the same folder, fsyncs it, renames it
// over `path` and fsyncs the folder: after a crash `path` holds either the old
// or the new contents, never a mix or nothing. `mode` is the new file's
// permission bits. False on any failure: `path` untouched, or, when only the
// folder fsync failed, already holding the new contents without the promise
// that a crash keeps them.
bool file_write_atomic(const char *path, const void *data, size_t len, unsigned mode = 0644);
// fsync of a folder, making renames and creations inside it durable.
bool file_dir_sync(const char *path);
// Renames `path` to "<path>.<tag>-<timestamp>" (a counter is added when that
// name exists). Returns the new path, or "" on failure.
std::string file_move_aside(const char *path, const char *tag);
// Copies `path` to "<path>.<tag>-<timestamp>" durably, leaving `path` in
// place. Returns the new path, or "" on failure.
std::string file_copy_aside(const char *path, const char *tag);

// -- Positional handles ------------------------------------------------------------

FileHandle *file_handle_open(const char *path, int mode);
void file_handle_close(FileHandle *handle);
// Transfer exactly `size` bytes at `offset` (in pieces of at most 2^30 bytes).
// False on a null handle or buffer (size > 0), a failed piece, or a piece that
// moves 0 bytes (reading past the end fails). size 0 succeeds.
bool file_handle_read_at(FileHandle *handle, uint64_t offset, void *buffer, uint64_t size);
bool file_handle_write_at(FileHandle *handle, uint64_t offset, const void *data, uint64_t size);
// File size, or FILE_SIZE_INVALID.
uint64_t file_handle_size_get(FileHandle *handle);
// Forces written data to the device.
bool file_handle_sync(FileHandle *handle);
// Cuts or extends the file to `size` bytes.
bool file_handle_truncate(FileHandle *handle, uint64_t size);

// -- Directories ----------------------------------------------------------------------

// Creates every prefix and the path; true when it exists at the end. Refuses
// paths over 511 characters.
bool file_dir_recursive_create(const char *path);
// Visits every non-directory entry below `root`, depth first, each folder's
// entries in ascending byte order. The callback returns false to stop the
// whole walk. False for a bad root or callback or an unlistable root.
using FileWalkCallback = bool (*)(const char *full_path, const char *relative_path, void *user);
bool file_dir_walk(const char *root, FileWalkCallback callback, void *user);
// Files of one folder whose names end with `suffix` (null/empty: all), in the
// order the folder yields them, one per 64-byte slot. Names that do not fit a
// slot are skipped with a warning. 0 when the folder cannot be opened.
size_t file_dir_files_list(const char *path, const char *suffix, char (*names)[FILE_NAME_SLOT], size_t capacity);
// Subfolders (not "." or ".."); with a marker, only those holding an entry of
// that name. Same slots and rules as file_dir_files_list.
size_t file_dir_subdirs_list(const char *path, const char *marker, char (*names)[FILE_NAME_SLOT], size_t capacity);
// Every name of one folder (no "." or ".."), uncapped, in the order the
// folder yields them: files whose names end with `suffix` (null/empty: all)
// when `dirs` is false, else subfolders, holding an entry named `marker`
// when a marker is given. Empty when the folder cannot be opened.
std::vector<std::string> file_dir_names(const char *path, const char *suffix, bool dirs, const char *marker);
// Removes a file or a folder tree, depth first; true only when all is gone.
bool file_dir_remove(const char *path);

// -- Console input ----------------------------------------------------------------------

// 1: a byte was taken into `out`; 0: none arrived within `timeout_ms`;
// -1: `out` is null, or input ended and nothing is left. The first call starts
// a reader thread that fills a 4096-byte ring from standard input.
int file_stdin_char_read(char *out, uint32_t timeout_ms);
// Raw mode on: keys arrive one at a time, unechoed (Ctrl+C still signals).
// The terminal is restored at exit and on fatal signals. False when standard
// input is not a terminal or the mode cannot be changed.
bool file_stdin_raw_mode_set(bool on);
