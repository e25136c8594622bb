// A temporary folder removed at the end of the test, with a helper to write
// files into it (parent folders are created).
#pragma once

#include <cstdlib>
#include <string>

#include "engine/file.h"

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/qx-test-XXXXXX";
        // Without a folder of its own the test cannot run, and the destructor
        // must never be pointed at a shared folder.
        const char *made = mkdtemp(tmpl);
        if (!made) abort();
        path = made;
    }
    ~TempDir() { file_dir_remove(path.c_str()); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const std::string &relative) const { return path + "/" + relative; }
    void write(const std::string &relative, const std::string &contents) const {
        std::string full = file(relative);
        size_t slash = full.rfind('/');
        file_dir_recursive_create(full.substr(0, slash).c_str());
        file_write(full.c_str(), contents.data(), contents.size());
    }
    std::string read(const std::string &relative) const {
        std::string out;
        file_read_string(file(relative).c_str(), out);
        return out;
    }
};
