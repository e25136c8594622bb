/*
 * Tests the file logger with the real clock and real files, so the checks use regexes for times
 * and file names. Each test starts with the logger down, the early-line buffer emptied into stderr
 * and thrown away, and the level and verbose flag reset, and it is left the same way afterwards.
 * The tests check that lines logged before init are kept, level filtering and echo to stdout,
 * falling back when the log folder cannot be made, throttling, escaping of control characters and
 * the flush after shutdown.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "engine/file.h"
#include "engine/logger.h"
#include "temp_dir.h"

namespace {
// Each test starts with the logger down and the early buffer empty.
class Logger : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Emptying the early buffer while stderr is captured keeps lines from one test out of the next
    // one.
    static void reset() {
        logger_shutdown();
        testing::internal::CaptureStderr();
        logger_emergency_flush();
        testing::internal::GetCapturedStderr();
        logger_level_set(LOG_INFO);
        logger_verbose_set(false);
    }
    TempDir dir;
};
} // namespace

TEST_F(Logger, FileNamePatternMarkerAndEarlyLines) {
    logger_log(LOG_INFO, "Engine", "early line %d", 1);
    logger_log(LOG_DEBUG, "Engine", "below the level");
    ASSERT_NE(logger_init(dir.path.c_str(), LOG_INFO, false, "server"), nullptr);
    std::string path = logger_file_path_get();
    EXPECT_TRUE(std::regex_match(path, std::regex(".*/server-\\d{4}-\\d\\d-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.log")))
        << path;
    logger_log(LOG_WARN, "Config", "value %s", "x");
    logger_log(LOG_INFO, nullptr, "no category");
    logger_shutdown();

    std::string text;
    ASSERT_TRUE(file_read_string(path.c_str(), text));
    // The file starts with a blank line and then the session marker. The early INFO line follows
    // it, while the early DEBUG line is below the level and dropped. A null category drops the
    // bracketed tag.
    std::regex expected(
        "\n"
        "\\[\\d\\d:\\d\\d:\\d\\d\\]\\[I\\]\\[Logger\\] === Session Started ===\n"
        "\\[\\d\\d:\\d\\d:\\d\\d\\]\\[I\\]\\[Engine\\] early line 1\n"
        "\\[\\d\\d:\\d\\d:\\d\\d\\]\\[W\\]\\[Config\\] value x\n"
        "\\[\\d\\d:\\d\\d:\\d\\d\\]\\[I\\] no category\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(Logger, LevelFilteringAndVerboseEcho) {
    ASSERT_NE(logger_init(dir.path.c_str(), LOG_WARN, true, "server"), nullptr);
    testing::internal::CaptureStdout();
    logger_log(LOG_INFO, "Test", "hidden");
    logger_log(LOG_ERROR, "Test", "shown");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    // The level is WARN, so the INFO line is filtered out. Verbose mode echoes the ERROR line to
    // stdout in the same format as the file.
    EXPECT_NE(out.find("[E][Test] shown\n"), std::string::npos) << out;
    EXPECT_EQ(logger_get()->get_level(), LOG_WARN);
    logger_get()->set_level(LOG_DEBUG);
    EXPECT_EQ(logger_level_get(), LOG_DEBUG);
}

TEST_F(Logger, UnwritableDirectoryEchoesToStdout) {
    dir.write("blocker", "file, not a folder");
    testing::internal::CaptureStdout();
    // "blocker" is a file, so the folder under it cannot be created. init still succeeds, turns
    // verbose on, echoes the failure to stdout and leaves the file path empty.
    ASSERT_NE(logger_init((dir.path + "/blocker/logs").c_str(), LOG_INFO, false, "server"), nullptr);
    logger_log(LOG_INFO, "Test", "still visible");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(logger_verbose_get());
    EXPECT_NE(out.find("Failed to create logger directory"), std::string::npos) << out;
    EXPECT_NE(out.find("still visible"), std::string::npos);
    EXPECT_EQ(logger_file_path_get(), "");
}

TEST_F(Logger, ThrottleCountsSuppressedLines) {
    ASSERT_NE(logger_init(dir.path.c_str(), LOG_INFO, false, "server"), nullptr);
    LogThrottle throttle;
    for (int i = 0; i < 10; i++) logger_log_throttled(&throttle, 60000, LOG_WARN, "Test", "hot %d", i);
    // Ten calls within the 60 s interval: the first is written and the other 9 are counted as
    // suppressed.
    EXPECT_EQ(throttle.suppressed.load(), 9u);
    // Setting next_ms to zero makes the next call act as if the interval has passed, and that call
    // reports the 9 suppressed lines.
    throttle.next_ms = 0; // the interval has passed
    logger_log_throttled(&throttle, 60000, LOG_WARN, "Test", "hot again");
    std::string path = logger_file_path_get();
    logger_shutdown();
    std::string text;
    ASSERT_TRUE(file_read_string(path.c_str(), text));
    EXPECT_NE(text.find("[W][Test] hot 0\n"), std::string::npos);
    EXPECT_EQ(text.find("hot 1"), std::string::npos);
    EXPECT_NE(text.find("[W][Test] hot again (+9 suppressed)\n"), std::string::npos) << text;
}

TEST_F(Logger, ControlCharactersAreEscaped) {
    ASSERT_NE(logger_init(dir.path.c_str(), LOG_INFO, false, "server"), nullptr);
    logger_log(LOG_INFO, "Chat", "%s", "evil\n[00:00:00][I][Server] forged\x1b[2J");
    std::string path = logger_file_path_get();
    logger_shutdown();
    std::string text;
    ASSERT_TRUE(file_read_string(path.c_str(), text));
    // The newline and the escape byte are written as the text \n and \x1b, so the message stays on
    // one line.
    EXPECT_NE(text.find("evil\\n[00:00:00][I][Server] forged\\x1b[2J\n"), std::string::npos) << text;
}

TEST_F(Logger, AfterShutdownLinesReachStderrOnEmergencyFlush) {
    ASSERT_NE(logger_init(dir.path.c_str(), LOG_INFO, false, "server"), nullptr);
    logger_shutdown();
    EXPECT_EQ(logger_get(), nullptr);
    // With no logger, the line is held back and written to stderr, with its time, letter and
    // category, when the buffer is flushed.
    logger_log(LOG_ERROR, "Server", "late failure");
    testing::internal::CaptureStderr();
    logger_emergency_flush();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(err, std::regex("^\\[\\d\\d:\\d\\d:\\d\\d\\]\\[E\\]\\[Server\\] late failure\n$")))
        << err;
}

TEST(LoggerLevels, NamesAndLetters) {
    // Out-of-range levels give "?" as the letter, -1 when parsed and null as a name.
    EXPECT_STREQ(logger_level_letter(3), "E");
    EXPECT_STREQ(logger_level_letter(9), "?");
    EXPECT_EQ(logger_level_parse("warn"), LOG_WARN);
    EXPECT_EQ(logger_level_parse("verbose"), -1);
    EXPECT_EQ(logger_level_name(7), nullptr);
}
