// The run's log file. The log state lives once per process, so every case runs in a child
// process of its own (a death test) with HOME at a fresh directory and standard error sent to a
// file there; the parent then compares both files with what the case expects.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "host/log_file.h"
#include "platform/win32.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"

namespace fs = std::filesystem;

namespace {

const std::string HEADER =
    "============================================\n2014/3/7 9:5:3\n============================================\n\n";

void clock_at_9_05_03_on_7_march_2014(SYSTEMTIME *time) { *time = SYSTEMTIME{2014, 3, 5, 7, 9, 5, 3, 0}; }

void send_from(void *object, int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_callback(object, level, format, args);
    va_end(args);
}

void send(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_callback(nullptr, level, format, args);
    va_end(args);
}

struct LogRun {
    std::string home;
    bool log_exists;
    std::string log;
    std::string standard_error;
};

// Runs scenario in a child with the fixed clock; prepare runs first in the parent. A scenario
// that finds something wrong midway exits with a code other than 0.
LogRun run_logging(const std::string &name, const std::function<void(const std::string &)> &prepare,
                   const std::function<void(const std::string &)> &scenario) {
    LogRun run;
    run.home = scratch_directory(name);
    if (prepare) prepare(run.home);
    const std::string home = run.home;
    EXPECT_EXIT(
        {
            setenv("HOME", home.c_str(), 1);
            platform_hooks.get_local_time = clock_at_9_05_03_on_7_march_2014;
            if (!std::freopen((home + "/stderr.txt").c_str(), "w", stderr)) std::_Exit(2);
            scenario(home);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    run.log_exists = fs::exists(host_log_path(home));
    run.log = read_file(host_log_path(home));
    run.standard_error = read_file(home + "/stderr.txt");
    return run;
}

TEST(LogFile, FirstMessageGoesToTheDefaultHandlerAndBehindTheHeader) {
    LogRun run = run_logging("log-first", nullptr, [](const std::string &) {
        send(AV_LOG_INFO, "Map view of file, handle = %d.\r\n", 5);
        send(AV_LOG_INFO, "count=%I64d|%s\n", static_cast<int64_t>(1) << 40, "next");
    });
    ASSERT_TRUE(run.log_exists);
    EXPECT_EQ(run.log, HEADER + "[INFO]   Map view of file, handle = 5.\r\n[INFO]   count=1099511627776|next\n");
    // Only the message that created the file reached the default handler, in the same words.
    EXPECT_EQ(run.standard_error, "Map view of file, handle = 5.\r\n");
}

TEST(LogFile, DefaultHandlerShowsTheDialectsWordsWithTheObjectsName) {
    LogRun run = run_logging("log-dialect", nullptr, [](const std::string &) {
        static AVClass tester_class = {};
        tester_class.class_name = "tester";
        tester_class.item_name = av_default_item_name;
        tester_class.version = LIBAVUTIL_VERSION_INT;
        static const AVClass *tester = &tester_class;
        send_from(&tester, AV_LOG_WARNING, "value=%I64d|%I32d|%Iu\n", static_cast<int64_t>(-7), 9,
                  static_cast<size_t>(11));
    });
    EXPECT_EQ(run.log, HEADER + "[WARN]   value=-7|9|11\n");
    EXPECT_NE(run.standard_error.find("[tester @ 0x"), std::string::npos) << run.standard_error;
    EXPECT_NE(run.standard_error.find("] value=-7|9|11\n"), std::string::npos) << run.standard_error;
}

TEST(LogFile, KeepsLevels16To32AndDropsTheOthers) {
    LogRun run = run_logging("log-levels", nullptr, [](const std::string &) {
        send(AV_LOG_INFO, "first\n");
        send(AV_LOG_WARNING, "warning\n");
        send(AV_LOG_ERROR, "error\n");
        send(AV_LOG_PANIC, "panic\n");
        send(AV_LOG_FATAL, "fatal\n");
        send(AV_LOG_VERBOSE, "verbose\n");
        send(AV_LOG_DEBUG, "debug\n");
        send(AV_LOG_TRACE, "trace\n");
        send(AV_LOG_ERROR + 1, "moved error\n");
        send(-8, "negative\n");
        send(AV_LOG_INFO, "last\n");
    });
    EXPECT_EQ(run.log, HEADER + "[INFO]   first\n[WARN]   warning\n[ERROR]  error\n[INFO]   last\n");
    EXPECT_EQ(run.standard_error, "first\n");
}

TEST(LogFile, MessagesBeforeTheFileExistReachOnlyTheDefaultHandler) {
    LogRun run = run_logging("log-before", nullptr, [](const std::string &home) {
        av_log_set_level(AV_LOG_DEBUG);
        send(AV_LOG_DEBUG, "early debug\n");
        send(AV_LOG_PANIC, "early panic\n");
        send(AV_LOG_INFO, nullptr);
        if (fs::exists(home + "/Documents/Log Files")) std::exit(3);
        send(AV_LOG_INFO, "info\n");
        send(AV_LOG_DEBUG, "late debug\n");
    });
    EXPECT_EQ(run.log, HEADER + "[INFO]   info\n");
    EXPECT_EQ(run.standard_error, "early debug\nearly panic\ninfo\n");
}

TEST(LogFile, NullFormatDoesNothing) {
    LogRun run = run_logging("log-null", nullptr, [](const std::string &) { send(AV_LOG_ERROR, nullptr); });
    EXPECT_FALSE(run.log_exists);
    EXPECT_EQ(run.standard_error, "");
}

TEST(LogFile, MessagesWithoutLineEndShareALine) {
    LogRun run = run_logging("log-one-line", nullptr, [](const std::string &) {
        send(AV_LOG_ERROR, "first part ");
        send(AV_LOG_ERROR, "second part\r\n");
    });
    EXPECT_EQ(run.log, HEADER + "[ERROR]  first part [ERROR]  second part\r\n");
}

// The earlier log is deleted, not rewritten: the new one is the user's alone however the earlier
// one was readable.
TEST(LogFile, ReplacesTheLogOfAnEarlierRun) {
    LogRun run = run_logging(
        "log-replace",
        [](const std::string &home) {
            fs::create_directories(home + "/Documents/Log Files");
            std::ofstream(host_log_path(home)) << std::string(10000, 'o');
            fs::permissions(host_log_path(home), fs::perms(0644));
        },
        [](const std::string &) { send(AV_LOG_INFO, "new run\n"); });
    EXPECT_EQ(run.log, HEADER + "[INFO]   new run\n");
    EXPECT_EQ(static_cast<unsigned>(fs::status(host_log_path(run.home)).permissions()), 0600u);
}

TEST(LogFile, CreatesTheDocumentsFolderWhenMissing) {
    LogRun run = run_logging("log-no-documents", nullptr, [](const std::string &) { send(AV_LOG_WARNING, "w\n"); });
    EXPECT_EQ(run.log, HEADER + "[WARN]   w\n");
}

TEST(LogFile, ALogThatCannotBeCreatedIsNotRetried) {
    LogRun run = run_logging(
        "log-blocked",
        [](const std::string &home) {
            // A file where the folder belongs: neither the folder nor the log can be created.
            fs::create_directories(home + "/Documents");
            std::ofstream(home + "/Documents/Log Files") << "blocker";
        },
        [](const std::string &home) {
            send(AV_LOG_INFO, "one\n");
            fs::remove(home + "/Documents/Log Files");
            fs::create_directories(home + "/Documents/Log Files");
            send(AV_LOG_ERROR, "two\n");
            send(AV_LOG_DEBUG, "three\n");
        });
    EXPECT_FALSE(run.log_exists);
    EXPECT_TRUE(fs::is_empty(run.home + "/Documents/Log Files"));
    // Every message of the run went to the default handler; level 48 stays hidden by its level.
    EXPECT_EQ(run.standard_error, "one\ntwo\n");
}

TEST(LogFile, LongMessagesAreCutToTheLineBuffer) {
    const std::string fits(4086, 'a');
    const std::string too_long = std::string(4086, 'b') + "tail";
    LogRun run = run_logging("log-long", nullptr, [&](const std::string &) {
        send(AV_LOG_INFO, "start\n");
        send(AV_LOG_INFO, "%s", fits.c_str());
        send(AV_LOG_INFO, "%s", too_long.c_str());
        send(AV_LOG_INFO, "\nend\n");
    });
    EXPECT_EQ(run.log,
              HEADER + "[INFO]   start\n[INFO]   " + fits + "[INFO]   " + std::string(4086, 'b') + "[INFO]   \nend\n");
}

void *no_memory(size_t) { return nullptr; }

TEST(LogFile, AMessageThatCannotBeFormattedWritesNothing) {
    // In the C locale a wide string with a non-ASCII character cannot be converted. Texts of 1024
    // characters and more are formatted through a heap copy, which here finds no memory: one
    // that fits the line and one that would be cut.
    const std::string fits(2000, 'f');
    const std::string too_long(5000, 'c');
    LogRun run = run_logging("log-unformattable", nullptr, [&](const std::string &home) {
        send(AV_LOG_INFO, "%ls\n", L"caf\u00e9");
        if (!fs::exists(host_log_path(home))) std::exit(3);
        send(AV_LOG_INFO, "before %ls\n", L"caf\u00e9");
        platform_hooks.allocate = no_memory;
        send(AV_LOG_INFO, "%s", fits.c_str());
        send(AV_LOG_INFO, "%s", too_long.c_str());
        platform_hooks.allocate = nullptr;
        send(AV_LOG_INFO, "after\n");
    });
    EXPECT_EQ(run.log, HEADER + "[INFO]   after\n");
    EXPECT_EQ(run.standard_error, "");
}

}  // namespace
