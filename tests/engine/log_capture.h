// Sends the log into a file of its own for the life of the object, so a test
// can count the lines it caused. The early buffer is emptied first.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/file.h"
#include "engine/logger.h"
#include "temp_dir.h"

struct LogCapture {
    TempDir dir;
    explicit LogCapture(int level = LOG_DEBUG) {
        logger_shutdown();
        testing::internal::CaptureStderr();
        logger_emergency_flush();
        testing::internal::GetCapturedStderr();
        logger_init(dir.path.c_str(), level, false, "test");
    }
    ~LogCapture() {
        logger_shutdown();
        testing::internal::CaptureStderr();
        logger_emergency_flush();
        testing::internal::GetCapturedStderr();
        logger_level_set(LOG_INFO);
    }
    std::string text() const {
        std::string out;
        file_read_string(logger_file_path_get().c_str(), out);
        return out;
    }
    // Lines containing `needle`.
    size_t count(const std::string &needle) const {
        std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size()))
            n++;
        return n;
    }
};
