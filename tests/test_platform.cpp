/*
 * Tests a layer that gives Windows-style calls on Linux: printf size prefixes, file mappings,
 * events, interlocked arithmetic, threads, clocks, message boxes, folder and file calls, runtime
 * conversions and wide start-up arguments. Handles are plain descriptors here, so the tests pass
 * eventfds, memfds and pipes straight in and check the effects with POSIX calls such as pread,
 * fcntl and stat. Failed calls are checked through GetLastError, compared against errno codes.
 * Tests that set hooks in platform_hooks reset them with platform_hooks = {}. Tests that need a
 * changed process (hidden /proc, a locale in place before the first conversion) run their body in
 * a child through EXPECT_EXIT.
 */
#include "platform/internal.h"
#include "platform/win32.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Formats into a 512-byte stack buffer and returns exactly length bytes. A negative result, which
// the dialect gives when the text does not fit, fails the expectation (naming the format) and
// yields an empty string, so each text checked with it must stay below 512 characters.
std::string dialect_format(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    int length = _vsnprintf(text, sizeof text, format, args);
    va_end(args);
    EXPECT_GE(length, 0) << format;
    return length < 0 ? std::string() : std::string(text, static_cast<size_t>(length));
}

// Passes the caller's destination and size straight through, so tests see the raw return value and
// exactly which bytes were written, including results of -1 and texts left without a terminator.
int dialect_into(char *dest, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int length = _vsnprintf(dest, size, format, args);
    va_end(args);
    return length;
}

// Variadic front for platform_vsprintf, so the va_list entry point gets the same argument lists as
// the variadic one; there is no size, so dest must hold the whole text and its terminator.
int dialect_sprintf_v(char *dest, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int length = platform_vsprintf(dest, format, args);
    va_end(args);
    return length;
}

// Variadic front for platform_vfprintf; the result is the count of characters written to stream.
int dialect_fprintf(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int length = platform_vfprintf(stream, format, args);
    va_end(args);
    return length;
}

// Each prefix of the dialect, alone and mixed with the C library's own modifiers.
TEST(PrintfDialect, SizePrefixesAndModifiers) {
    // The extreme values of each width show that a prefix reads an argument of the right size; a
    // wrong size would print another number or shift every later argument.
    EXPECT_EQ(dialect_format("%I64d", INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(dialect_format("%I64d", INT64_MAX), "9223372036854775807");
    EXPECT_EQ(dialect_format("%I64u", UINT64_MAX), "18446744073709551615");
    EXPECT_EQ(dialect_format("%I64x|%I64X", int64_t{0x1234567890ab}, uint64_t{0xfedcba9876543210}),
              "1234567890ab|FEDCBA9876543210");
    // Flags and widths before the prefix still apply: %020I64d of -42 gives the sign, then 17
    // zeros and 42, 20 characters in all.
    EXPECT_EQ(dialect_format("%-22I64d|%+I64d|%020I64d", INT64_MIN, int64_t{5}, int64_t{-42}),
              "-9223372036854775808  |+5|-0000000000000000042");
    EXPECT_EQ(dialect_format("%I32d %I32u %I32x", INT32_MIN, UINT32_MAX, 0xbeefu), "-2147483648 4294967295 beef");
    EXPECT_EQ(dialect_format("%Id %Iu %Ix", static_cast<ptrdiff_t>(-7), SIZE_MAX, size_t{255}),
              "-7 18446744073709551615 ff");
    // The C library's own modifiers pass through unchanged: %hhd of 300 prints 300 - 256 = 44, and
    // %hd of 70000 prints 70000 - 65536 = 4464.
    EXPECT_EQ(dialect_format("%hhd %hd %ld %lld %jd %zu %td", 300, 70000, -1L, LLONG_MIN, INTMAX_MAX, size_t{9},
                             ptrdiff_t{-3}),
              "44 4464 -1 -9223372036854775808 9223372036854775807 9 -3");
    // %*d takes width 4 from the arguments, giving "   7"; %.*s takes precision 3, cutting
    // "abcdef" to "abc".
    EXPECT_EQ(dialect_format("%qd %Lf %5.2f %*d %.*s", -5LL, 1.5L, 3.14159, 4, 7, 3, "abcdef"),
              "-5 1.500000  3.14    7 abc");
    EXPECT_EQ(dialect_format("%I64d-%lld-%I32d-%d-%Iu-%zu", int64_t{-1}, 2LL, 3, 4, size_t{5}, size_t{6}),
              "-1-2-3-4-5-6");
    // %% stays a literal percent sign; the C library prints a null pointer as (nil).
    EXPECT_EQ(dialect_format("100%% %s %c %p", "done", 'x', static_cast<void *>(nullptr)), "100% done x (nil)");
    // Positional arguments work with the prefix after the position: argument 2 is printed first,
    // then argument 1 as a 64-bit number.
    EXPECT_EQ(dialect_format("%2$s %1$I64d", int64_t{12}, "n="), "n= 12");
    // %ls converts a wide string; widths and the - flag pad it in output characters.
    EXPECT_EQ(dialect_format("%ls|%5ls|%-4ls|", L"wide", L"ab", L"c"), "wide|   ab|c   |");
    // The prefix letters are only special inside a conversion; elsewhere they are copied as they
    // stand.
    EXPECT_EQ(dialect_format("I64 I32 I q stay outside conversions"), "I64 I32 I q stay outside conversions");
}

// The destination contract of _vsnprintf: terminated only when the text is shorter than size.
TEST(PrintfDialect, VsnprintfLengthCases) {
    // One size case: the size passed, the expected return value and the 7 bytes the destination
    // holds afterwards.
    struct Case {
        size_t size;
        int result;
        const char *written;  // the bytes the destination holds afterwards
        size_t written_bytes;
    };
    // Each case formats "abc123", 6 characters, into an 8-byte buffer filled with '#'. Size 6
    // returns 6 but leaves byte 6 as '#'; size 4 returns -1 with only "abc1" copied.
    static const Case CASES[] = {
        {10, 6, "abc123\0", 7},  // shorter: terminated
        {7, 6, "abc123\0", 7},   // one short: terminated
        {6, 6, "abc123#", 7},    // exactly size: no terminator
        {4, -1, "abc1###", 7},   // longer: cut, no terminator
        {1, -1, "a######", 7},   // longer
    };
    for (const Case &c : CASES) {
        SCOPED_TRACE(c.size);
        char dest[8];
        // The fill shows which bytes the call wrote and which it left alone.
        memset(dest, '#', sizeof dest);
        EXPECT_EQ(dialect_into(dest, c.size, "%s%I64d", "abc", int64_t{123}), c.result);
        EXPECT_EQ(std::string(dest, c.written_bytes), std::string(c.written, c.written_bytes));
    }
    // A null destination with size 0 only measures: the result is 6, the length the text would
    // have.
    EXPECT_EQ(dialect_into(nullptr, 0, "%s%I64d", "abc", int64_t{123}), 6);
    char untouched = '#';
    // Size 0 with a real destination writes nothing and returns -1, since the text does not fit.
    EXPECT_EQ(dialect_into(&untouched, 0, "%s", "abc"), -1);
    EXPECT_EQ(untouched, '#');
    // A null destination with a nonzero size fails with -1.
    EXPECT_EQ(dialect_into(nullptr, 5, "%s", "abc"), -1);
}

// Formats and texts far beyond the stack buffers go through the heap, never past a buffer.
TEST(PrintfDialect, LongFormatsAndTexts) {
    // Every "q" grows by one character in the rewrite; the same argument is used again and again.
    std::string format;
    std::string expected;
    // Each round adds a 14-byte format and 24 bytes of output, so 400 rounds give a 5600-byte
    // format and 9600 bytes of text.
    for (int i = 0; i < 400; ++i) {
        format += "%1$qd|%2$I64u|";
        expected += "-7|18446744073709551615|";
    }
    // A run of 3000 I's outside any conversion, then "%%q", which must print "%q" and not start a
    // conversion. The expected text is 9600 + 3000 + 2 = 12602 characters.
    format += std::string(3000, 'I') + "%%q";
    expected += std::string(3000, 'I') + "%q";
    // One byte more than the text, so the terminator fits and the call returns the full length.
    std::vector<char> out(expected.size() + 1, '#');
    ASSERT_EQ(dialect_into(out.data(), out.size(), format.c_str(), -7LL, UINT64_MAX),
              static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(out.data()), expected);

    std::string long_text(5000, 'z');
    std::vector<char> big(6000, '#');
    // 5000 z's plus the two brackets give 5002 characters, which fit in the 6000-byte buffer.
    EXPECT_EQ(dialect_into(big.data(), big.size(), "<%s>", long_text.c_str()), 5002);
    EXPECT_EQ(std::string(big.data()), "<" + long_text + ">");
    std::vector<char> small(100, '#');
    // Size 99 against 5002 characters returns -1. The first 99 bytes hold "<" and 98 z's, and byte
    // 99 keeps its '#', so nothing is written past size.
    EXPECT_EQ(dialect_into(small.data(), 99, "<%s>", long_text.c_str()), -1);
    EXPECT_EQ(std::string(small.data(), 99), "<" + long_text.substr(0, 98));
    EXPECT_EQ(small[99], '#');
}

TEST(PrintfDialect, SprintfAndVfprintf) {
    char text[64];
    // "-9223372036854775808/4/5" is 20 + 1 + 1 + 1 + 1 = 24 characters.
    EXPECT_EQ(platform_sprintf(text, "%I64d/%I32u/%Iu", INT64_MIN, 4u, size_t{5}), 24);
    EXPECT_STREQ(text, "-9223372036854775808/4/5");
    // %04I64x of 10 gives "000a", and ":w" brings the count to 6.
    EXPECT_EQ(dialect_sprintf_v(text, "%04I64x:%ls", int64_t{10}, L"w"), 6);
    EXPECT_STREQ(text, "000a:w");

    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    // "-2 3\n" is 5 characters; the stream is rewound and read back to show the bytes reached the
    // file.
    EXPECT_EQ(dialect_fprintf(stream, "%I64d %lld\n", int64_t{-2}, 3LL), 5);
    rewind(stream);
    char line[16] = {};
    ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
    EXPECT_STREQ(line, "-2 3\n");
    fclose(stream);
}

// An anonymous in-memory file of the given size, used as a handle for the mapping calls. A failure
// is recorded but the descriptor, possibly -1, is still returned so callers can assert on it.
int make_memfd(size_t bytes) {
    int fd = memfd_create("platform-test", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
    return fd;
}

TEST(SharedMemory, MapsWholeObjectSharedAndWritable) {
    const size_t bytes = 6228;
    int fd = make_memfd(bytes);
    ASSERT_GE(fd, 0);
    // Offset 0 and length 0 map the whole object; two views of one descriptor.
    auto *first = static_cast<unsigned char *>(MapViewOfFile(fd, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto *second = static_cast<unsigned char *>(MapViewOfFile(fd, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // A write through one view appears in the other and in the object itself (read back with
    // pread), so the views are shared mappings.
    first[0] = 0x5a;
    first[bytes - 1] = 0xa5;  // the last byte of the object is inside the view
    EXPECT_EQ(second[0], 0x5a);
    EXPECT_EQ(second[bytes - 1], 0xa5);
    unsigned char stored = 0;
    ASSERT_EQ(pread(fd, &stored, 1, static_cast<off_t>(bytes - 1)), 1);
    EXPECT_EQ(stored, 0xa5);
    // Views are released with munmap over the object's size, as ordinary mappings of bytes length.
    munmap(first, bytes);
    munmap(second, bytes);
    close(fd);
}

TEST(SharedMemory, FailuresLeaveTheErrorCode) {
    int empty = make_memfd(0);
    int event = eventfd(0, 0);
    int sized = make_memfd(16);
    // Made last, so that no descriptor made after it takes its number.
    int closed = make_memfd(16);
    // Closing it right away gives a number that names no open descriptor.
    close(closed);
    struct Case {
        const char *name;
        HANDLE handle;
        DWORD access;
        DWORD offset_low;
        size_t bytes;
        DWORD error;
    };
    // Handles that name no open descriptor fail with EBADF. Open objects that cannot be mapped
    // whole, and requests with an offset, a length or another access value, fail with EINVAL.
    const Case cases[] = {
        {"negative handle", -1, FILE_MAP_ALL_ACCESS, 0, 0, EBADF},
        {"closed handle", closed, FILE_MAP_ALL_ACCESS, 0, 0, EBADF},
        {"unused number", 100000, FILE_MAP_ALL_ACCESS, 0, 0, EBADF},
        {"empty object", empty, FILE_MAP_ALL_ACCESS, 0, 0, EINVAL},
        {"an eventfd", event, FILE_MAP_ALL_ACCESS, 0, 0, EINVAL},
        {"an offset", sized, FILE_MAP_ALL_ACCESS, 4096, 0, EINVAL},
        {"a length", sized, FILE_MAP_ALL_ACCESS, 0, 8, EINVAL},
        {"other access", sized, 4, 0, 0, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(MapViewOfFile(c.handle, c.access, 0, c.offset_low, c.bytes), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    close(empty);
    close(event);
    close(sized);
}

TEST(SharedMemory, LastErrorBelongsToEachThread) {
    // This thread's last error becomes EBADF; the other thread then fails on an empty object with
    // EINVAL.
    EXPECT_EQ(MapViewOfFile(-1, FILE_MAP_ALL_ACCESS, 0, 0, 0), nullptr);
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    // 12345 shows that the other thread never stored its code.
    DWORD other = 12345;
    std::thread([&] {
        int empty = make_memfd(0);
        MapViewOfFile(empty, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        other = GetLastError();
        close(empty);
    }).join();
    EXPECT_EQ(other, static_cast<DWORD>(EINVAL));
    // The other thread's EINVAL did not replace this thread's code: each thread has its own.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
}

// Events behave the same whether the parent made the eventfd blocking or not.
class EventTest : public testing::TestWithParam<int> {};

TEST_P(EventTest, SetWaitResetAndTimeOut) {
    // The counter starts at 0, so the event starts unset.
    int event = eventfd(0, GetParam());
    ASSERT_GE(event, 0);
    // A time-out of 0 checks once and returns at once.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    auto started = std::chrono::steady_clock::now();
    // A 30 ms time-out must really wait at least that long before reporting WAIT_TIMEOUT.
    EXPECT_EQ(WaitForSingleObject(event, 30), WAIT_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));

    // Two sets before any wait add to the eventfd counter, and one wait takes both.
    ASSERT_NE(SetEvent(event), 0);
    ASSERT_NE(SetEvent(event), 0);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    // The read took both signals: the event is reset.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // After the reset a new set signals again; the 5000 ms limit only bounds a hang.
    ASSERT_NE(SetEvent(event), 0);
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    close(event);
}

// The number of the system call that the thread of this process is blocked in, from /proc: -1
// while it runs or is in none; -2 when the system does not tell (or the thread has ended).
long blocked_system_call(pid_t thread) {
    // The file's first field is either the number of the system call or "running"; a file that
    // cannot be read gives -2.
    std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
    std::string first;
    if (!(file >> first)) return -2;
    return first == "running" ? -1 : std::strtol(first.c_str(), nullptr, 10);
}

// True for poll and for ppoll; SYS_poll is only compared where the headers define it.
bool is_poll_call(long call) {
#ifdef SYS_poll
    if (call == SYS_poll) return true;
#endif
    return call == SYS_ppoll;
}

// The set comes only once the waiter is asleep in the wait's poll of the event, and that poll
// has no time-out: the waiter can only return because the set woke it. The wait takes the
// counter, so the event is reset afterwards.
TEST_P(EventTest, WaiterInAnotherThreadIsWoken) {
    // A probe of this thread's own file: -2 means the file cannot be read at all, so the test
    // could never see the waiter block.
    if (blocked_system_call(pid_t(syscall(SYS_gettid))) == -2)
        GTEST_SKIP() << "/proc does not tell which system call a thread is blocked in";
    int event = eventfd(0, GetParam());
    ASSERT_GE(event, 0);
    // waiter_id stays 0 until the waiter runs; result keeps 12345 until its wait returns.
    std::atomic<pid_t> waiter_id{0};
    std::atomic<DWORD> result{12345};
    std::thread waiter([&] {
        // The kernel thread id, which names the thread's folder under /proc/self/task.
        waiter_id = pid_t(syscall(SYS_gettid));
        result = WaitForSingleObject(event, INFINITE);
    });
    // The watchdog only turns a waiter that never blocks in a poll into a failure.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(host_run_timeout_ms());
    while (waiter_id.load() == 0) std::this_thread::yield();
    long call = blocked_system_call(waiter_id);
    // Polls until the waiter is seen in a poll, its wait returns early, or the limit from
    // host_run_timeout_ms passes.
    while (!is_poll_call(call) && result.load() == 12345u && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
        call = blocked_system_call(waiter_id);
    }
    // Both checks come before the set, so a wait that returned early or never reached a poll is
    // reported as such.
    EXPECT_EQ(result.load(), 12345u) << "the wait returned before the event was set";
    EXPECT_TRUE(is_poll_call(call)) << "the waiter never blocked in a poll; last system call " << call;
    ASSERT_NE(SetEvent(event), 0);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    // The wait took the counter, so a second check finds the event reset.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    close(event);
}

// Runs each EventTest twice, with eventfd flags 0 and EFD_NONBLOCK, named blocking and
// non_blocking.
INSTANTIATE_TEST_SUITE_P(BlockingAndNonBlocking, EventTest, testing::Values(0, EFD_NONBLOCK),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(info.param == 0 ? "blocking" : "non_blocking");
                         });

// Bad handles return WAIT_FAILED even with an INFINITE wait; the test finishing shows that no wait
// blocked.
TEST(Event, BadHandlesFailAtOnce) {
    int closed = eventfd(0, 0);
    close(closed);
    // -1, a number just closed, and a number far above any open descriptor.
    for (HANDLE handle : {HANDLE{-1}, HANDLE{closed}, HANDLE{100000}}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(WaitForSingleObject(handle, INFINITE), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
        EXPECT_EQ(SetEvent(handle), 0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    }
}

// Covers /proc with an empty folder in a private mount namespace of this process, as the
// superuser or in a user namespace of its own; the machine's /proc stays mounted. Only for a child
// process, whose namespace ends with it.
bool hide_proc() {
    // A mount namespace alone needs privilege; the second try adds a user namespace, which an
    // unprivileged process may get.
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // Makes every mount private, so the tmpfs laid over /proc does not spread back to the parent's
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // Success needs the mount to work and /proc/self to be gone afterwards, proving /proc is
    // covered.
    return mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && access("/proc/self", F_OK) != 0;
}

bool proc_can_be_hidden() {
    // Tries hide_proc in a throwaway child; only an exit code of 0 counts, and a failed fork gives
    // false. _Exit leaves the child without running the test framework's exit handlers.
    pid_t child = fork();
    if (child == 0) std::_Exit(hide_proc() ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Which descriptors are events, told from /proc/self/fd and, where /proc is hidden, from the
// descriptor itself: the same answers. Each pass runs in a child, which may put an eventfd on
// descriptor 0, the null handle; a wrong answer names its case.
TEST(Event, EventsAreToldWithAndWithoutProc) {
    // Descriptors of kinds other than eventfd, none of which may count as events.
    int timer = timerfd_create(CLOCK_MONOTONIC, 0);
    int poller = epoll_create1(0);
    int pipe_ends[2] = {-1, -1};
    ASSERT_EQ(pipe(pipe_ends), 0);
    int mapping = make_memfd(4096);
    // Far above the descriptors that the cases open, so that none of them takes its number.
    int closed = fcntl(timer, F_DUPFD, 900);
    close(closed);
    // Each case's handle and whether it must count as an event. The last case expects false
    // although the child puts an eventfd on descriptor 0: 0 is the null handle and never counts.
    const struct {
        const char *name;
        HANDLE handle;  // 0: descriptor 0 made an eventfd
        bool event;
    } cases[] = {
        {"eventfd", eventfd(0, 0), true},
        {"non-blocking eventfd", eventfd(0, EFD_NONBLOCK), true},
        {"signalled eventfd", eventfd(3, 0), true},
        {"timer", timer, false},
        {"epoll", poller, false},
        {"pipe", pipe_ends[1], false},
        {"mapping", mapping, false},
        {"closed descriptor", closed, false},
        {"-1", -1, false},
        {"an eventfd on descriptor 0", 0, false},
    };
    // Probed once, before the passes, in its own child.
    const bool can_hide = proc_can_be_hidden();
    for (bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "without /proc" : "with /proc");
        if (hidden && !can_hide) continue;
        // Each pass runs in a death-test child that must exit with 0 and write nothing to stderr
        // ("^$"). A wrong case prints its name and fails the pass; exit 2 and 3 mean hiding /proc
        // or the dup2 failed.
        EXPECT_EXIT(
            {
                if (hidden && !hide_proc()) std::_Exit(2);
                if (dup2(cases[0].handle, 0) != 0) std::_Exit(3);
                bool wrong = false;
                for (const auto &c : cases) {
                    if (platform_is_event(c.handle) == c.event) continue;
                    std::fprintf(stderr, "%s\n", c.name);
                    wrong = true;
                }
                std::_Exit(wrong ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "^$");
    }
    // Closes the cases' descriptors, leaving -1 and descriptor 0, the parent's standard input.
    for (const auto &c : cases) {
        if (c.handle > 0) close(c.handle);
    }
    // The pipe's read end is not among the cases, so it is closed here.
    close(pipe_ends[0]);
    if (!can_hide)
        GTEST_SKIP() << "checked with /proc only: this machine gives no private mount namespace in which /proc "
                        "can be hidden";
}

TEST(Interlocked, ResultsAndAtomicityAcrossThreads) {
    int fd = make_memfd(4096);
    // The counter lives in a view of a memfd, so the operations are checked on a mapped word.
    auto *counter = static_cast<volatile int32_t *>(MapViewOfFile(fd, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(counter, nullptr);
    *counter = 5;
    // Increment and decrement return the new value; ExchangeAdd returns the value before the add,
    // 5 and then 15.
    EXPECT_EQ(InterlockedIncrement(counter), 6);
    EXPECT_EQ(InterlockedDecrement(counter), 5);
    EXPECT_EQ(InterlockedExchangeAdd(counter, 10), 5);
    EXPECT_EQ(InterlockedExchangeAdd(counter, -15), 15);
    EXPECT_EQ(*counter, 0);
    *counter = INT32_MAX;
    EXPECT_EQ(InterlockedIncrement(counter), INT32_MIN);  // wraps, as the hardware does
    *counter = 0;

    // Two even threads add 1 + 2 = 3 per round and two odd ones subtract 1, so the total is 2 *
    // 100000 * 3 - 2 * 100000 = 400000; a lost update would give another number.
    const int rounds = 100000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                if (t % 2 == 0) {
                    InterlockedIncrement(counter);
                    InterlockedExchangeAdd(counter, 2);
                } else {
                    InterlockedDecrement(counter);
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(*counter, 2 * rounds * 3 - 2 * rounds);
    // munmap takes a non-volatile pointer, hence the cast.
    munmap(const_cast<int32_t *>(counter), 4096);
    close(fd);
}

// What a thread routine records; running starts at 1 and is cleared last, so once it reads 0 the
// other two fields hold their final values.
struct ThreadProbe {
    std::atomic<int> calls{0};
    std::atomic<void *> seen{nullptr};
    std::atomic<int> running{1};
};

// Stores the parameter it was given, counts the call and clears running, always in that order.
DWORD probe_routine(void *parameter) {
    auto *probe = static_cast<ThreadProbe *>(parameter);
    probe->seen = parameter;
    probe->calls.fetch_add(1);
    probe->running = 0;
    return 0;
}

TEST(Threads, CreateThreadRunsTheRoutineWithItsParameter) {
    ThreadProbe probes[3];
    HANDLE handles[3];
    for (int i = 0; i < 3; ++i) {
        DWORD id = 0;
        // Each thread gets its own probe; the id must come back nonzero.
        handles[i] = CreateThread(nullptr, 0, probe_routine, &probes[i], 0, &id);
        ASSERT_NE(handles[i], 0);
        EXPECT_NE(id, 0u);
    }
    for (int i = 0; i < 3; ++i) {
        // As the supervisor does: wait for the running flag, then close the handle.
        while (probes[i].running.load() != 0) Sleep(1);
        EXPECT_NE(CloseHandle(handles[i]), 0);
        EXPECT_EQ(probes[i].calls.load(), 1);
        EXPECT_EQ(probes[i].seen.load(), &probes[i]);
    }
    // Closing the same handle a second time fails with EBADF.
    EXPECT_EQ(CloseHandle(handles[0]), 0);  // already closed
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
}

TEST(Threads, HandlesAreReusedAfterClosing) {
    // More threads over time than the layer has slots at once.
    for (int i = 0; i < 200; ++i) {
        ThreadProbe probe;
        // A 64 KiB stack and a null id pointer are both accepted.
        HANDLE handle = CreateThread(nullptr, 64 * 1024, probe_routine, &probe, 0, nullptr);
        ASSERT_NE(handle, 0) << i;
        while (probe.running.load() != 0) std::this_thread::yield();
        ASSERT_NE(CloseHandle(handle), 0);
    }
    // A null routine is refused with EINVAL and gives no handle.
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
}

TEST(Handles, CloseHandleClosesDescriptors) {
    int event = eventfd(0, 0);
    ASSERT_GE(event, 0);
    // CloseHandle on a plain descriptor closes it, so fcntl then fails on it, and a second close
    // fails with EBADF.
    EXPECT_NE(CloseHandle(event), 0);
    EXPECT_EQ(fcntl(event, F_GETFD), -1);
    EXPECT_EQ(CloseHandle(event), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
}

// Every Sleep routed to the hook appends its argument here, in call order.
std::vector<DWORD> slept;
void record_sleep(DWORD milliseconds) { slept.push_back(milliseconds); }

// The fixed value the local time hook hands out; the test compares it byte by byte with memcmp.
SYSTEMTIME fixed_local_time = {2014, 3, 5, 7, 9, 5, 3, 250};
void fixed_local(SYSTEMTIME *time) { *time = fixed_local_time; }
void fixed_file_time(FILETIME *time) { *time = {0x89abcdefu, 0x01234567u}; }

// With the hook set, Sleep(INFINITE) must return at once, which the 5-second bound checks. The
// hooks are reset before the checks, so a failing check does not leave them set for later tests.
TEST(Hooks, ReplaceSleepAndTheClocks) {
    slept.clear();
    platform_hooks.sleep = record_sleep;
    platform_hooks.get_local_time = fixed_local;
    platform_hooks.get_system_time_as_file_time = fixed_file_time;
    auto started = std::chrono::steady_clock::now();
    Sleep(10);
    Sleep(INFINITE);
    Sleep(0);
    SYSTEMTIME local;
    GetLocalTime(&local);
    FILETIME file_time;
    GetSystemTimeAsFileTime(&file_time);
    platform_hooks = {};
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(slept, (std::vector<DWORD>{10, INFINITE, 0}));
    EXPECT_EQ(memcmp(&local, &fixed_local_time, sizeof local), 0);
    EXPECT_EQ(file_time.dwLowDateTime, 0x89abcdefu);
    EXPECT_EQ(file_time.dwHighDateTime, 0x01234567u);
}

// Reads the real clock around fill(), again until both readings fall into the same second.
template <typename Fill>
std::pair<timespec, timespec> around_one_second(Fill fill) {
    // The two readings taken around fill(); a call straddling a second boundary is repeated, so
    // both lie in one second.
    timespec before = {};
    timespec after = {};
    do {
        clock_gettime(CLOCK_REALTIME, &before);
        fill();
        clock_gettime(CLOCK_REALTIME, &after);
    } while (after.tv_sec != before.tv_sec);
    return {before, after};
}

TEST(Clocks, RealSleepAndTimes) {
    auto started = std::chrono::steady_clock::now();
    Sleep(20);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(20));

    // The file time counts 100 ns intervals since 1601: it lies between the readings around it.
    auto intervals_of = [](const timespec &time) {
        // Seconds from 1601 to the Unix epoch are added, then scaled to 100 ns units: tv_sec 0
        // with tv_nsec 250 gives 11644473600 * 10000000 + 2.
        return static_cast<uint64_t>(time.tv_sec + 11644473600) * 10000000u + static_cast<uint64_t>(time.tv_nsec) / 100;
    };
    for (int sample = 0; sample < 5; ++sample) {
        FILETIME file_time;
        auto [before, after] = around_one_second([&] { GetSystemTimeAsFileTime(&file_time); });
        // The two 32-bit halves joined into one 64-bit count.
        const uint64_t intervals = (uint64_t{file_time.dwHighDateTime} << 32) | file_time.dwLowDateTime;
        EXPECT_GE(intervals, intervals_of(before));
        EXPECT_LE(intervals, intervals_of(after));
    }

    // The local time of that second, field by field, in two zones 1:30 apart: where the hour and
    // the minute are equal in one, they differ in the other.
    const char *saved_zone = getenv("TZ");
    // A copy is kept, since setenv may replace the string that getenv returned.
    const std::string saved = saved_zone != nullptr ? saved_zone : "";
    // A POSIX TZ value with a quoted name; the offset -1:30 puts local time 1:30 ahead of UTC.
    for (const char *zone : {"UTC0", "<+0130>-1:30"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        SYSTEMTIME local;
        auto [before, after] = around_one_second([&] { GetLocalTime(&local); });
        tm expected;
        // The expected fields come from the first reading, which lies in the same second as the
        // call.
        localtime_r(&before.tv_sec, &expected);
        EXPECT_EQ(local.wYear, expected.tm_year + 1900);
        EXPECT_EQ(local.wMonth, expected.tm_mon + 1);
        EXPECT_EQ(local.wDayOfWeek, expected.tm_wday);
        EXPECT_EQ(local.wDay, expected.tm_mday);
        EXPECT_EQ(local.wHour, expected.tm_hour);
        EXPECT_EQ(local.wMinute, expected.tm_min);
        EXPECT_EQ(local.wSecond, expected.tm_sec);
        // The milliseconds must lie between those of the two readings.
        EXPECT_GE(local.wMilliseconds, before.tv_nsec / 1000000);
        EXPECT_LE(local.wMilliseconds, after.tv_nsec / 1000000);
    }
    // Puts TZ back as it was, unset if it was unset, and reloads the zone.
    if (saved_zone != nullptr) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

int boxes = 0;
std::string box_text;
// Counts calls and records "caption:text"; its return value must come back through MessageBoxA
// unchanged.
int record_box(const char *text, const char *caption) {
    ++boxes;
    box_text = std::string(caption) + ":" + text;
    return 7;
}

TEST(Hooks, MessageBox) {
    boxes = 0;
    box_text.clear();
    platform_hooks.message_box = record_box;
    // A caption holding a % sequence reaches the hook as plain text, not as a format.
    EXPECT_EQ(MessageBoxA(nullptr, "Unknown format !", "%k", MB_OK), 7);
    platform_hooks = {};
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(box_text, "%k:Unknown format !");
    // Without a hook the box writes its text and caption to stderr and returns IDOK.
    testing::internal::CaptureStderr();
    EXPECT_EQ(MessageBoxA(nullptr, "the text", "the caption", MB_OK), IDOK);
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_NE(written.find("the text"), std::string::npos);
    EXPECT_NE(written.find("the caption"), std::string::npos);
}

// Converts in the current locale with mbstowcs; text.size() + 1 wide characters always suffice, as
// each character takes at least one byte. The string is then cut to the converted length.
std::wstring widen(const std::string &text) {
    std::wstring wide(text.size() + 1, L'\0');
    size_t length = mbstowcs(wide.data(), text.c_str(), wide.size());
    EXPECT_NE(length, static_cast<size_t>(-1));
    wide.resize(length);
    return wide;
}

// HOME is pointed at a scratch folder for the duration of one test.
class FilesTest : public testing::Test {
protected:
    // Saves HOME and points it at a scratch folder named after the running test.
    void SetUp() override {
        const char *old = getenv("HOME");
        had_home = old != nullptr;
        if (had_home) old_home = old;
        home = scratch_directory(testing::UnitTest::GetInstance()->current_test_info()->name());
        setenv("HOME", home.c_str(), 1);
        // No password entry, unless a case gives one: nothing falls back to the real home.
        password_home = nullptr;
        // A captureless lambda converts to the hook's function pointer; it reads the static
        // member, so cases change the answer without installing the hook again.
        platform_hooks.password_home = [] { return password_home; };
    }
    // Restores HOME, unset if it was unset, and removes the hook.
    void TearDown() override {
        if (had_home) setenv("HOME", old_home.c_str(), 1);
        else unsetenv("HOME");
        platform_hooks.password_home = nullptr;
    }
    // Static so the captureless lambda can read it.
    static inline const char *password_home = nullptr;
    std::string home;
    std::string old_home;
    bool had_home = false;
};

TEST_F(FilesTest, DocumentsFolderIsCreatedWhenAsked) {
    wchar_t path[MAX_PATH];
    // The '#' shows that the failed call writes an empty path.
    path[0] = L'#';
    // Without the create flag a missing folder is an error, and the path is left empty.
    EXPECT_NE(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, 0, SHGFP_TYPE_CURRENT, path), 0);
    EXPECT_EQ(path[0], L'\0');
    struct stat status;
    EXPECT_NE(stat((home + "/Documents").c_str(), &status), 0);

    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, 0, SHGFP_TYPE_CURRENT, path), 0);
    EXPECT_EQ(std::wstring(path), widen(home + "/Documents"));
    ASSERT_EQ(stat((home + "/Documents").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // An existing folder is found, with or without the flag.
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, 0, SHGFP_TYPE_CURRENT, path), 0);
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, 0, SHGFP_TYPE_CURRENT, path), 0);
    EXPECT_EQ(std::wstring(path), widen(home + "/Documents"));
    // A folder id other than the documents one is refused.
    EXPECT_NE(SHGetFolderPathW(nullptr, 0x001a, 0, SHGFP_TYPE_CURRENT, path), 0);
}

TEST_F(FilesTest, DocumentsFolderFailures) {
    wchar_t path[MAX_PATH];
    // Documents exists as a regular file, so it can be neither used nor created: the call fails
    // with ENOENT and an empty path.
    std::ofstream(home + "/Documents") << "a file, not a folder";
    EXPECT_NE(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, 0, SHGFP_TYPE_CURRENT, path), 0);
    EXPECT_EQ(path[0], L'\0');
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
}

// A HOME that names no usable folder gives way to the password entry's home; with neither there
// is no Documents folder, and nothing is made anywhere else.
TEST_F(FilesTest, DocumentsFolderOfThePasswordEntryWhenHomeIsUnusable) {
    // The home that the password entry reports.
    const std::string entry_home = home + "/entry";
    fs::create_directories(entry_home);
    fs::create_directories(home + "/with-file");
    std::ofstream(home + "/with-file/Documents") << "a file, not a folder";
    struct Case {
        const char *name;
        const char *home;  // nullptr: unset
    };
    // The two long parts alone add up to MAX_PATH characters, plus the separators and the scratch
    // folder, so the whole path is longer than MAX_PATH.
    const std::string too_long = home + "/" + std::string(MAX_PATH / 2, 'h') + "/" + std::string(MAX_PATH / 2, 'h');
    fs::create_directories(too_long);
    const std::string missing = home + "/missing";
    const std::string with_file = home + "/with-file";
    const Case cases[] = {
        {"unset", nullptr},
        {"empty", ""},
        {"relative", "relative/home"},
        {"too long", too_long.c_str()},
        {"missing", missing.c_str()},
        {"Documents is a file", with_file.c_str()},
        // Read-only even for the superuser, and without Documents.
        {"read-only", "/proc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.home) setenv("HOME", c.home, 1);
        else unsetenv("HOME");
        // Removed each time, so every case must create Documents again under the entry's home.
        fs::remove_all(entry_home + "/Documents");
        password_home = entry_home.c_str();
        wchar_t path[MAX_PATH];
        ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, 0, SHGFP_TYPE_CURRENT, path), 0);
        EXPECT_EQ(std::wstring(path), widen(entry_home + "/Documents"));
        EXPECT_TRUE(fs::is_directory(entry_home + "/Documents"));

        // With the entry's home null, empty or relative as well, the call fails and leaves the
        // path empty.
        for (const char *entry : {static_cast<const char *>(nullptr), "", "relative/entry"}) {
            password_home = entry;
            path[0] = L'#';
            EXPECT_NE(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, 0, SHGFP_TYPE_CURRENT, path), 0);
            EXPECT_EQ(path[0], L'\0');
        }
        // Nothing was made under the working folder, in the missing HOME, or below the too-long
        // one.
        EXPECT_FALSE(fs::exists("relative"));
        EXPECT_FALSE(fs::exists(missing));
        EXPECT_FALSE(fs::exists(too_long + "/Documents"));
    }
}

// The log file's sequence: Documents, a folder in it, delete, create, write, close.
TEST_F(FilesTest, LogFileRoundTrip) {
    wchar_t path[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, 0, SHGFP_TYPE_CURRENT, path), 0);
    // The trailing slash stays in the path that CreateDirectoryW receives.
    lstrcatW(path, L"/Log Files/");
    EXPECT_NE(CreateDirectoryW(path, nullptr), 0);
    // A second create of the same folder fails with EEXIST.
    EXPECT_EQ(CreateDirectoryW(path, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EEXIST));
    // lstrcatW returns its first argument.
    EXPECT_EQ(lstrcatW(path, L"korrinet_dec.log"), path);
    // The narrow path that the test support expects the log to have under this home.
    const std::string narrow = host_log_path(home);
    EXPECT_EQ(std::wstring(path), widen(narrow));

    std::ofstream(narrow) << "an earlier run's log, longer than the new one";
    EXPECT_NE(DeleteFileW(path), 0);
    EXPECT_EQ(access(narrow.c_str(), F_OK), -1);
    EXPECT_EQ(DeleteFileW(path), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));

    std::ofstream(narrow) << "truncated by CREATE_ALWAYS, longer than the new text";
    // The fields are nLength, no security descriptor, and bInheritHandle set, which asks for an
    // inheritable handle: the descriptor must come without FD_CLOEXEC.
    SECURITY_ATTRIBUTES inherit = {12, nullptr, 1};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const DWORD attributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, share, &inherit, CREATE_ALWAYS, attributes, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(fcntl(file, F_GETFD) & FD_CLOEXEC, 0);
    DWORD written = 0;
    EXPECT_NE(WriteFile(file, "header\n", 7, &written, nullptr), 0);
    EXPECT_EQ(written, 7u);
    std::string body(100000, 'x');
    EXPECT_NE(WriteFile(file, body.data(), static_cast<DWORD>(body.size()), &written, nullptr), 0);
    EXPECT_EQ(written, body.size());
    EXPECT_NE(CloseHandle(file), 0);
    // The older, longer text is gone: CREATE_ALWAYS truncated the file before the writes.
    EXPECT_EQ(read_file(narrow), "header\n" + body);

    // Without security attributes the handle is not inheritable, so FD_CLOEXEC is set.
    file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, attributes, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_NE(fcntl(file, F_GETFD) & FD_CLOEXEC, 0);
    // A zero-byte write succeeds and reports 0, and the truncated file stays empty.
    EXPECT_NE(WriteFile(file, "", 0, &written, nullptr), 0);
    EXPECT_EQ(written, 0u);
    EXPECT_NE(CloseHandle(file), 0);
    EXPECT_EQ(read_file(narrow), "");
}

TEST_F(FilesTest, FailuresKeepTheErrorCode) {
    const std::wstring missing = widen(home + "/no such folder/picture.bmp");
    // A file in a missing folder cannot be created: ENOENT.
    EXPECT_EQ(CreateFileW(missing.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    // CreateDirectoryW makes no missing parents, so "a/b" fails while "a" is missing.
    EXPECT_EQ(CreateDirectoryW(widen(home + "/a/b").c_str(), nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    DWORD written = 99;
    // A failed write sets the count to 0, not leaving its old value of 99.
    EXPECT_EQ(WriteFile(-1, "x", 1, &written, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    EXPECT_EQ(written, 0u);
}

// Paths convert in the environment's character set from the first conversion on, whatever locale
// the process has selected; bytes that have no character there keep their values. Each case runs
// in a freshly started copy of this program, so that its environment is there before the first
// conversion. The copy runs this test up to the case again; it makes no scratch folder of its own
// but finds this one's in its environment.
TEST(Files, PathsConvertInTheEnvironmentsCharacterSet) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const char BASE_VARIABLE[] = "KORRINET_TEST_PATHS_CONVERT";
    struct Case {
        const char *name;
        const char *environment_locale;
        const char *process_locale;  // selected after the environment's is set
        std::string home_bytes;      // HOME, below the scratch folder
        const wchar_t *file;         // created in Documents
        std::string file_bytes;      // its name on disk; empty: refused for want of a form
    };
    // Under a UTF-8 environment the wide name is stored as its UTF-8 bytes even when the process
    // keeps the C locale. Under a C environment a name without a form in it is refused with
    // EILSEQ, whatever locale is selected later.
    const Case cases[] = {
        {"UTF-8, locale not selected", "C.UTF-8", "C", "/caf\xc3\xa9", L"Bild \u00e4\u00f6\u00fc \u65e5\u672c.bmp",
         "Bild \xc3\xa4\xc3\xb6\xc3\xbc \xe6\x97\xa5\xe6\x9c\xac.bmp"},
        {"UTF-8, a stray byte in HOME", "C.UTF-8", "C.UTF-8", "/caf\xe9", L"\u00e4.bmp", "\xc3\xa4.bmp"},
        {"C, HOME beyond ASCII", "C", "C", "/caf\xc3\xa9-\xe9", L"a.bmp", "a.bmp"},
        {"C, a file name without a form", "C", "C.UTF-8", "/plain", L"\u00e4.bmp", ""},
    };
    const char *inherited = getenv(BASE_VARIABLE);
    // In the child the variable names the parent's folder, so both work in the same case homes;
    // the parent creates the folder and sets the variable before any child starts.
    const std::string base = inherited != nullptr ? inherited : scratch_directory("paths-convert");
    setenv(BASE_VARIABLE, base.c_str(), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string case_home = base + c.home_bytes;
        fs::create_directories(case_home);
        // The child's exit codes: 2 for a locale that cannot be selected, 3 for a failed folder
        // call, 4 for a refusal other than EILSEQ, 5 for a failed create.
        EXPECT_EXIT(
            {
                setenv("LC_ALL", c.environment_locale, 1);
                setenv("HOME", case_home.c_str(), 1);
                if (!setlocale(LC_ALL, c.process_locale)) std::_Exit(2);
                wchar_t path[MAX_PATH];
                if (SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, 0, SHGFP_TYPE_CURRENT, path) != 0)
                    std::_Exit(3);
                std::wstring file = std::wstring(path) + L"/" + c.file;
                HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, 0);
                if (c.file_bytes.empty())
                    std::_Exit(handle == INVALID_HANDLE_VALUE && GetLastError() == EILSEQ ? 0 : 4);
                std::_Exit(handle != INVALID_HANDLE_VALUE ? 0 : 5);
            },
            ::testing::ExitedWithCode(0), "");
        // Back in the parent, the folder and the file's on-disk bytes show what the child made.
        EXPECT_TRUE(fs::is_directory(case_home + "/Documents"));
        if (!c.file_bytes.empty()) {
            EXPECT_TRUE(fs::exists(case_home + "/Documents/" + c.file_bytes));
        }
    }
    // Removed so no later test inherits the folder's name.
    unsetenv(BASE_VARIABLE);
}

TEST(Runtime, Wtoi) {
    struct Case {
        const wchar_t *text;
        int value;
    };
    // Leading white space and one sign are skipped, digits stop at the first other character,
    // values past the int range saturate, and hexadecimal is not read.
    static const Case CASES[] = {
        {L"42", 42},
        {L"  \t\n17", 17},
        {L"-8", -8},
        {L"+9", 9},
        {L"12abc", 12},
        {L"7 8", 7},
        {L"abc", 0},
        {L"", 0},
        {L"-", 0},
        {L"--5", 0},
        {L"- 5", 0},
        {L"0x1f", 0},
        {L"000123", 123},
        {L"2147483647", INT_MAX},
        {L"-2147483648", INT_MIN},
        {L"2147483648", INT_MAX},   // saturates
        {L"-2147483649", INT_MIN},  // saturates
        {L"99999999999999999999999", INT_MAX},
        {L"\u0663", 0},  // a digit of another script is not a decimal digit here
    };
    for (const Case &c : CASES) {
        // The wide text is printed into the trace, so a failing case can be told apart.
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        EXPECT_EQ(_wtoi(c.text), c.value);
    }
}

TEST(Runtime, Strtoi64AndFseeki64) {
    char *end = nullptr;
    // end points at the first character not parsed.
    EXPECT_EQ(_strtoi64("-9223372036854775808 rest", &end, 10), INT64_MIN);
    EXPECT_STREQ(end, " rest");
    EXPECT_EQ(_strtoi64("7fffffffffffffff", nullptr, 16), INT64_MAX);

    FILE *stream = tmpfile();
    ASSERT_NE(stream, nullptr);
    // 5 << 30 = 5368709120.
    const int64_t far = int64_t{5} << 30;  // beyond 32 bits
    ASSERT_EQ(_fseeki64(stream, far, SEEK_SET), 0);
    // Writing one byte at far makes the file far + 1 bytes long, so seeking to -1 from the end
    // lands on far.
    fputc('z', stream);
    ASSERT_EQ(_fseeki64(stream, -1, SEEK_END), 0);
    EXPECT_EQ(ftello(stream), far);
    EXPECT_EQ(fgetc(stream), 'z');
    // A seek to a negative position fails.
    EXPECT_NE(_fseeki64(stream, -1, SEEK_SET), 0);
    fclose(stream);
}

// The start-up's wide arguments: ASCII as it is, and a byte without a character in the locale
// taken by its value instead of failing.
TEST(Arguments, WideArgumentsAndCommandLine) {
    struct Case {
        const char *locale;
        std::vector<const char *> arguments;
        std::vector<std::wstring> wide;
        std::wstring command_line;
    };
    // The command line joins the arguments after the first with single spaces, so an empty
    // argument leaves two spaces in a row. Bytes without a character in the locale, in C or as a
    // cut or stray sequence in UTF-8, become wide characters of the same value.
    const Case cases[] = {
        {"C", {"korrinet_dec", "123"}, {L"korrinet_dec", L"123"}, L"123"},
        {"C", {"korrinet_dec"}, {L"korrinet_dec"}, L""},
        {"C", {"prog", " -42x", "", "a b"}, {L"prog", L" -42x", L"", L"a b"}, L" -42x  a b"},
        {"C",
         {"prog", "\xff\x80"
                  "7"},
         {L"prog", L"\u00ff\u0080"
                   L"7"},
         L"\u00ff\u0080"
         L"7"},
        {"C.UTF-8", {"prog", "\xc3\xa4\xe6\x97\xa5"}, {L"prog", L"\u00e4\u65e5"}, L"\u00e4\u65e5"},
        // A cut sequence and a stray continuation byte in a UTF-8 locale.
        {"C.UTF-8",
         {"prog", "1\xc3",
          "\xa4"
          "2"},
         {L"prog", L"1\u00c3",
          L"\u00a4"
          L"2"},
         L"1\u00c3 \u00a4"
         L"2"},
    };
    // A copy, since the pointer setlocale returns may change with later calls.
    const std::string saved = setlocale(LC_ALL, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.command_line));
        // A case whose locale is missing on this machine is skipped.
        if (setlocale(LC_ALL, c.locale) == nullptr) continue;
        std::vector<char *> argv;
        for (const char *argument : c.arguments) argv.push_back(const_cast<char *>(argument));
        argv.push_back(nullptr);
        // Fills platform_argc and platform_wargv and returns the command line; the caller frees
        // every argument, the array and the line.
        wchar_t *command_line = platform_build_arguments(static_cast<int>(c.arguments.size()), argv.data());
        ASSERT_NE(command_line, nullptr);
        EXPECT_EQ(std::wstring(command_line), c.command_line);
        ASSERT_EQ(platform_argc, static_cast<int>(c.wide.size()));
        for (size_t i = 0; i < c.wide.size(); ++i) EXPECT_EQ(std::wstring(platform_wargv[i]), c.wide[i]) << i;
        // The wide argument array ends with a null pointer.
        EXPECT_EQ(platform_wargv[c.wide.size()], nullptr);
        for (int i = 0; i < platform_argc; ++i) free(platform_wargv[i]);
        free(platform_wargv);
        free(command_line);
        // The globals are cleared, so the next case starts from nothing.
        platform_argc = 0;
        platform_wargv = nullptr;
    }
    setlocale(LC_ALL, saved.c_str());
}

}  // namespace
