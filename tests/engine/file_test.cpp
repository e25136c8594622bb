/*
 * Tests the file layer. It covers positional handle reads and writes, open modes, atomic
 * whole-file replacement, rename and copy or move aside, allocating reads, and the directory walk,
 * create, remove and list calls. It also tests process liveness checks and a non-blocking stdin
 * character reader. Each file test works in its own TempDir. The stdin test forks so that
 * redirecting standard input affects only the child, and it reports each failed check through a
 * distinct exit code.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "engine/file.h"
#include "engine/mem.h"
#include "engine/process.h"
#include "temp_dir.h"

TEST(File, PositionalReadsAndWrites) {
    TempDir dir;
    std::string path = dir.path + "/data.bin";
    FileHandle *h = file_handle_open(path.c_str(), FILE_MODE_RW_CREATE);
    ASSERT_NE(h, nullptr);
    // Writing at offset 100 on an empty file extends it to 100 + 5 = 105 bytes.
    ASSERT_TRUE(file_handle_write_at(h, 100, "hello", 5));
    EXPECT_EQ(file_handle_size_get(h), 105u);
    char buf[16] = {};
    ASSERT_TRUE(file_handle_read_at(h, 100, buf, 5));
    EXPECT_STREQ(buf, "hello");
    // Reading 10 bytes 4 before the end is a short transfer: it fails.
    EXPECT_FALSE(file_handle_read_at(h, 101, buf, 10));
    // A read that starts past the end fails, but a zero-length read succeeds even there. A null
    // buffer fails.
    EXPECT_FALSE(file_handle_read_at(h, 500, buf, 1));
    EXPECT_TRUE(file_handle_read_at(h, 500, buf, 0));
    EXPECT_FALSE(file_handle_read_at(h, 0, nullptr, 1));
    EXPECT_TRUE(file_handle_sync(h));
    file_handle_close(h);
    // A null handle gives FILE_SIZE_INVALID for size and false for writes.
    EXPECT_EQ(file_handle_size_get(nullptr), FILE_SIZE_INVALID);
    EXPECT_FALSE(file_handle_write_at(nullptr, 0, "x", 1));
}

TEST(File, OpenModes) {
    TempDir dir;
    std::string path = dir.path + "/m.bin";
    // RW_EXISTING and READ both fail when the file is missing. RW_CREATE creates it, RW_EXISTING
    // then keeps its 3 bytes, and RW_TRUNCATE empties it.
    EXPECT_EQ(file_handle_open(path.c_str(), FILE_MODE_RW_EXISTING), nullptr);
    EXPECT_EQ(file_handle_open(path.c_str(), FILE_MODE_READ), nullptr);
    FileHandle *h = file_handle_open(path.c_str(), FILE_MODE_RW_CREATE);
    ASSERT_TRUE(file_handle_write_at(h, 0, "abc", 3));
    file_handle_close(h);
    h = file_handle_open(path.c_str(), FILE_MODE_RW_EXISTING);
    EXPECT_EQ(file_handle_size_get(h), 3u);
    file_handle_close(h);
    h = file_handle_open(path.c_str(), FILE_MODE_RW_TRUNCATE);
    EXPECT_EQ(file_handle_size_get(h), 0u);
    file_handle_close(h);
}

TEST(File, AtomicWriteReplacesWholeAndKeepsMode) {
    TempDir dir;
    std::string path = dir.path + "/server.json";
    ASSERT_TRUE(file_write_atomic(path.c_str(), "old", 3, 0600));
    // The second atomic write replaces the whole old content, not just its first bytes, and keeps
    // the 0600 permission.
    ASSERT_TRUE(file_write_atomic(path.c_str(), "new contents", 12, 0600));
    std::string got;
    ASSERT_TRUE(file_read_string(path.c_str(), got));
    EXPECT_EQ(got, "new contents");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    char names[8][FILE_NAME_SLOT];
    // A null filter lists every file, and a count of 1 means only server.json exists.
    EXPECT_EQ(file_dir_files_list(dir.path.c_str(), nullptr, names, 8), 1u);
    // A folder that does not exist fails and writes nothing.
    EXPECT_FALSE(file_write_atomic((dir.path + "/missing/x.json").c_str(), "a", 1));
}

TEST(File, RenameReplacesTargetAndAsideCopies) {
    TempDir dir;
    std::string a = dir.path + "/a", b = dir.path + "/b";
    ASSERT_TRUE(file_write(a.c_str(), "A", 1));
    ASSERT_TRUE(file_write(b.c_str(), "B", 1));
    // Rename overwrites an existing target, so b ends up with a's content and a is gone.
    ASSERT_TRUE(file_rename(a.c_str(), b.c_str()));
    std::string got;
    ASSERT_TRUE(file_read_string(b.c_str(), got));
    EXPECT_EQ(got, "A");
    EXPECT_FALSE(file_exists(a.c_str()));

    // The aside name is built from the original base name, a dot, the tag and a dash suffix. A
    // copy leaves the original in place, while a move removes it and picks a different name that
    // keeps the content.
    std::string copy = file_copy_aside(b.c_str(), "corrupt");
    ASSERT_FALSE(copy.empty());
    EXPECT_NE(copy.find("/b.corrupt-"), std::string::npos);
    EXPECT_TRUE(file_exists(b.c_str()));
    std::string moved = file_move_aside(b.c_str(), "bad");
    ASSERT_FALSE(moved.empty());
    EXPECT_NE(moved, copy);
    EXPECT_FALSE(file_exists(b.c_str()));
    ASSERT_TRUE(file_read_string(moved.c_str(), got));
    EXPECT_EQ(got, "A");
}

TEST(File, ReadAllocTerminatesAndWriteEmpty) {
    TempDir dir;
    std::string p = dir.path + "/t.txt";
    ASSERT_TRUE(file_write(p.c_str(), "", 0));
    size_t size = 99;
    // An empty file still returns a buffer holding one '\0', with size set to 0. It is freed with
    // mem_free.
    char *data = file_read_alloc(p.c_str(), &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(data[0], '\0');
    mem_free(data);
    // A missing file returns null, even when no size pointer is given.
    EXPECT_EQ(file_read_alloc((dir.path + "/nope").c_str(), nullptr), nullptr);
    // A null second part still gets a separator, which gives "a/".
    char *joined = file_path_join_alloc("a", nullptr);
    EXPECT_STREQ(joined, "a/");
    mem_free(joined);
}

// The callback records each relative path and returns true so the walk continues.
static bool collect(const char *full, const char *rel, void *user) {
    ((std::vector<std::string> *)user)->push_back(rel);
    return true;
}

TEST(FileDir, WalkIsSortedDepthFirst) {
    TempDir dir;
    for (const char *f : {"b.json", "A.json", "a.json", "a/z.json", "a/c/d.txt"}) dir.write(f, "{}");
    std::vector<std::string> seen;
    ASSERT_TRUE(file_dir_walk(dir.path.c_str(), collect, &seen));
    // Entries are visited in byte order with depth first, and only files are reported. "A" sorts
    // before "a", and directory "a" is entered before "a.json", so a/c/d.txt and a/z.json come
    // between them.
    EXPECT_EQ(seen, (std::vector<std::string>{"A.json", "a/c/d.txt", "a/z.json", "a.json", "b.json"}));

    int calls = 0;
    EXPECT_TRUE(file_dir_walk(dir.path.c_str(), [](const char *, const char *, void *u) {
        ++*(int *)u;
        return false;
    }, &calls));
    // Returning false stops the walk after the first file, and the walk still reports success. A
    // missing directory, an empty path and a null callback fail.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(file_dir_walk((dir.path + "/none").c_str(), collect, &seen));
    EXPECT_FALSE(file_dir_walk("", collect, &seen));
    EXPECT_FALSE(file_dir_walk(dir.path.c_str(), nullptr, &seen));
}

TEST(FileDir, RecursiveCreateAndRemove) {
    TempDir dir;
    std::string abc = dir.path + "/a/b/c";
    ASSERT_TRUE(file_dir_recursive_create((dir.path + "/a/b").c_str()));
    EXPECT_TRUE(file_dir_recursive_create(abc.c_str()));
    // Creating a path that already exists succeeds. A 600-character path fails, and so does a path
    // through a regular file.
    EXPECT_TRUE(file_dir_recursive_create(abc.c_str()));
    EXPECT_TRUE(file_is_dir(abc.c_str()));
    EXPECT_FALSE(file_dir_recursive_create(std::string(600, 'x').c_str()));
    dir.write("a/b/c/f.txt", "x");
    dir.write("a/plain", "x");
    EXPECT_FALSE(file_dir_recursive_create((dir.path + "/a/plain/sub").c_str()));
    // Removal deletes the whole non-empty tree, and an empty path fails.
    EXPECT_TRUE(file_dir_remove((dir.path + "/a").c_str()));
    EXPECT_FALSE(file_exists((dir.path + "/a").c_str()));
    EXPECT_FALSE(file_dir_remove(""));
}

TEST(FileDir, ListingsFilterAndSkipLongNames) {
    TempDir dir;
    dir.write("one.json", "1");
    dir.write("two.txt", "2");
    dir.write(std::string(70, 'n') + ".json", "3");
    dir.write("w1/world.json", "{}");
    dir.write("w2/other", "{}");
    char names[8][FILE_NAME_SLOT];
    // The suffix filter keeps one.json only, because the 75-character name is skipped. An empty
    // filter acts like none, so two files are listed, and a limit of 1 caps the count.
    ASSERT_EQ(file_dir_files_list(dir.path.c_str(), ".json", names, 8), 1u);
    EXPECT_STREQ(names[0], "one.json");
    EXPECT_EQ(file_dir_files_list(dir.path.c_str(), "", names, 8), 2u);
    EXPECT_EQ(file_dir_files_list(dir.path.c_str(), nullptr, names, 1), 1u);
    EXPECT_EQ(file_dir_subdirs_list(dir.path.c_str(), nullptr, names, 8), 2u);
    // For subdirectories, the filter names a file that each kept folder must contain, so only w1
    // remains.
    ASSERT_EQ(file_dir_subdirs_list(dir.path.c_str(), "world.json", names, 8), 1u);
    EXPECT_STREQ(names[0], "w1");
    EXPECT_EQ(file_dir_files_list((dir.path + "/none").c_str(), nullptr, names, 8), 0u);
}

TEST(Process, Liveness) {
    // The current process and pid 1 count as alive, while 0 and negative pids do not. A child that
    // has exited and been reaped is also not alive.
    EXPECT_TRUE(process_pid_alive(process_pid_self()));
    EXPECT_TRUE(process_pid_alive(1)) << "init exists even if it may not be signalled";
    EXPECT_FALSE(process_pid_alive(0));
    EXPECT_FALSE(process_pid_alive(-5));
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status;
    waitpid(child, &status, 0);
    EXPECT_FALSE(process_pid_alive(child));
}

// Runs in a child process whose standard input is a pipe holding "ab" and
// then closed: the bytes come out one by one, then -1 on every call.
TEST(FileStdin, ClosedInputDrainsRingThenEnds) {
    pid_t child = fork();
    if (child == 0) {
        int fds[2];
        // Each check exits with its own code, so the parent's status shows which step failed.
        if (pipe(fds) != 0) _exit(10);
        if (write(fds[1], "ab", 2) != 2) _exit(11);
        close(fds[1]);
        // Only the child's standard input is replaced by the pipe's read end.
        dup2(fds[0], STDIN_FILENO);
        char c = 0;
        int r;
        // 0 means the 200 ms wait ended with no byte, so the loop keeps polling until the first
        // byte comes or the input ends.
        while ((r = file_stdin_char_read(&c, 200)) == 0) {}
        if (r != 1 || c != 'a') _exit(12);
        if (file_stdin_char_read(&c, 200) != 1 || c != 'b') _exit(13);
        // Once the pipe is drained and closed, every call returns -1, even with a zero wait or a
        // null output pointer.
        if (file_stdin_char_read(&c, 200) != -1) _exit(14);
        if (file_stdin_char_read(&c, 0) != -1) _exit(15);
        if (file_stdin_char_read(nullptr, 0) != -1) _exit(16);
        if (file_stdin_raw_mode_set(true)) _exit(17); // a pipe is not a terminal
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must exit normally with 0, which means all the checks in it passed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
