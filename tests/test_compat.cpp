/*
 * Checks the compat layer against the platform seams in platform_hooks. SetUp points the message
 * box, sleep and system-time hooks at recorders that write into one global HookRecord, and
 * TearDown clears them, so each test reads back what the code under test asked the platform to do.
 * Format tests drive translate_printf_format directly and through compat_snprintf, compat_vsprintf
 * and compat_vfprintf; a rejected format shows exactly one box and formats nothing. The remaining
 * tests pin the time, sleep, seek, integer-parsing, rounding, classification and cube-root helpers
 * to tables of exact expected results.
 */
#include "compat/compat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32.h"

namespace {

// What the platform seams saw during one test.
struct HookRecord {
    // The counters count hook calls since the last reset of record, while the text, caption and
    // milliseconds fields keep only the arguments of the most recent call.
    int message_boxes;
    std::string box_text;
    std::string box_caption;
    int sleeps;
    DWORD sleep_milliseconds;
    int clock_reads;
    // The time fixed_clock hands back; tests fill it before calling compat_gettimeofday.
    FILETIME clock;
};
// One global shared by the hooks and the tests, because the hooks are plain function pointers with
// no context argument; it is reset in SetUp and again before each table case so the counts belong
// to a single call.
HookRecord record;

// Records the box's text and caption instead of showing anything and returns 1, so a rejected
// format never blocks the test run.
int record_message_box(const char *text, const char *caption) {
    record.message_boxes++;
    record.box_text = text;
    record.box_caption = caption;
    return 1;
}

// Only records the requested milliseconds, so the usleep cases finish at once even for UINT32_MAX
// microseconds.
void record_sleep(DWORD milliseconds) {
    record.sleeps++;
    record.sleep_milliseconds = milliseconds;
}

// Copies record.clock out and counts the read, which lets a test prove that a null timeval skips
// the clock entirely.
void fixed_clock(FILETIME *time) {
    record.clock_reads++;
    *time = record.clock;
}

class CompatTest : public ::testing::Test {
protected:
    // The record is cleared before the hooks are installed, so nothing from an earlier test can be
    // counted against this one.
    void SetUp() override {
        record = HookRecord{};
        platform_hooks.message_box = record_message_box;
        platform_hooks.sleep = record_sleep;
        platform_hooks.get_system_time_as_file_time = fixed_clock;
    }
    // Leaves every hook null after each test; as GettimeofdayReadsTheRealClock relies on, a null
    // clock hook makes compat_gettimeofday read the system clock.
    void TearDown() override {
        platform_hooks.message_box = nullptr;
        platform_hooks.sleep = nullptr;
        platform_hooks.get_system_time_as_file_time = nullptr;
    }

    // Expects exactly one box since the last reset of record, so callers that check several
    // formats reset record between them.
    void expect_rejected(const char *caption) {
        EXPECT_EQ(record.message_boxes, 1);
        EXPECT_EQ(record.box_text, "Unknown format !");
        EXPECT_EQ(record.box_caption, caption);
    }
};

// Packs the variadic arguments into a va_list, because compat_vsprintf takes one; va_end follows
// the call before the result is returned.
int call_vsprintf(char *dest, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = compat_vsprintf(dest, format, args);
    va_end(args);
    return result;
}

int call_vfprintf(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int result = compat_vfprintf(stream, format, args);
    va_end(args);
    return result;
}

// Rewinds first because after writing, the stream position sits at the end and fgetc would read
// nothing.
std::string read_stream(FILE *stream) {
    std::string text;
    std::rewind(stream);
    for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream)) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

struct TranslationCase {
    const char *format;
    const char *translation;  // null: not recognised
    const char *caption;      // the box's caption when not recognised
};

// Accepted formats come back as given or rewritten: "hh" narrows to "h" except before n, z and t
// become I, j and q become I64, and F, G, P, D, O, U are lowered while E and X stay. Rejected ones
// are a lone or trailing percent sign, an unfinished conversion, L, w, a third h or an unknown
// letter. Their caption is the tail of the format from the character where translation stopped,
// for example "y rest".
const TranslationCase translation_cases[] = {
    {"plain text, no conversions", "plain text, no conversions", nullptr},
    {"", "", nullptr},
    {"%5.2f", "%5.2f", nullptr},
    {"%-*.*s", "%-*.*s", nullptr},
    {"%08X", "%08X", nullptr},
    {"%lld", "%lld", nullptr},
    {"%I64d", "%I64d", nullptr},
    {"%llu", "%llu", nullptr},
    {"%ls", "%ls", nullptr},
    {"%I32d %Iu %hd %lx", "%I32d %Iu %hd %lx", nullptr},
    {"%+ #0-12.3e", "%+ #0-12.3e", nullptr},
    {"%hhx", "%hx", nullptr},
    {"%hhn", "%hhn", nullptr},
    {"%hhd%hhn%hhx", "%hd%hhn%hx", nullptr},
    {"%zu", "%Iu", nullptr},
    {"%td", "%Id", nullptr},
    {"%zn %tn", "%In %In", nullptr},
    {"%jd", "%I64d", nullptr},
    {"%qd", "%I64d", nullptr},
    {"%F", "%f", nullptr},
    {"%G", "%g", nullptr},
    {"%P", "%p", nullptr},
    {"%D %O %U", "%d %o %u", nullptr},
    {"%E %X", "%E %X", nullptr},
    {"%%", "%%", nullptr},
    {"100%% of %s", "100%% of %s", nullptr},
    {"pts %jd size %zu at %5.1F%%\n", "pts %I64d size %Iu at %5.1f%%\n", nullptr},
    {"%a %A %c %C %S %n %i %o", "%a %A %c %C %S %n %i %o", nullptr},
    {"abc%", nullptr, ""},
    {"%", nullptr, ""},
    {"%-5", nullptr, ""},
    {"%ll", nullptr, ""},
    {"%Lf items", nullptr, "Lf items"},
    {"%wd", nullptr, "wd"},
    {"%hhhd", nullptr, "hd"},
    {"ok %d then %y rest", nullptr, "y rest"},
};

TEST_F(CompatTest, TranslatesFormatsIntoThePlatformDialect) {
    for (const TranslationCase &c : translation_cases) {
        SCOPED_TRACE(c.format);
        // Reset per case, so message_boxes counts only this format's box.
        record = HookRecord{};
        char output[PRINTF_FORMAT_BUFFER_BYTES];
        const char *result = translate_printf_format(c.format, output);
        if (c.translation != nullptr) {
            // On success the result is the caller's buffer itself; on rejection it is the shared
            // empty_format string, checked by address as well as content.
            EXPECT_EQ(result, output);
            EXPECT_STREQ(result, c.translation);
            EXPECT_EQ(record.message_boxes, 0);
        } else {
            EXPECT_EQ(result, empty_format);
            EXPECT_STREQ(result, "");
            expect_rejected(c.caption);
        }
    }
}

// Formats whose translation reaches the buffer's end: the last one that fits with its terminator,
// and the first one that does not.
struct BoundCase {
    // Count of 'a' characters placed before the suffix.
    size_t filler;
    const char *suffix;
    const char *translated_suffix;  // null: does not fit
    // Null skips the caption check; the box itself is still required.
    const char *caption;
};

// With N as PRINTF_FORMAT_BUFFER_BYTES: N-1 characters plus the terminator fill the buffer
// exactly, so N-1 'a's fit and one more 'b' is rejected with caption "b". N-6 'a's plus "%jd"
// become N-6+5 = N-1 characters and fit, while N-5 gives N characters with no room for the
// terminator and is rejected at "d". Likewise N-3 plus "%d" fits and N-2 does not.
const BoundCase bound_cases[] = {
    {PRINTF_FORMAT_BUFFER_BYTES - 1, "", "", nullptr},      {PRINTF_FORMAT_BUFFER_BYTES - 1, "b", nullptr, "b"},
    {PRINTF_FORMAT_BUFFER_BYTES, "", nullptr, "a"},         {PRINTF_FORMAT_BUFFER_BYTES - 6, "%jd", "%I64d", nullptr},
    {PRINTF_FORMAT_BUFFER_BYTES - 5, "%jd", nullptr, "d"},  {PRINTF_FORMAT_BUFFER_BYTES - 4, "%jd", nullptr, "jd"},
    {PRINTF_FORMAT_BUFFER_BYTES - 3, "%d", "%d", nullptr},  {PRINTF_FORMAT_BUFFER_BYTES - 2, "%d", nullptr, "d"},
    {PRINTF_FORMAT_BUFFER_BYTES - 2, "%5d", nullptr, "5d"}, {PRINTF_FORMAT_BUFFER_BYTES * 2, "%d", nullptr, nullptr},
};

TEST_F(CompatTest, RejectsTranslationsThatDoNotFitTheBuffer) {
    // The array runs GUARD_BYTES past the buffer size and is filled with 'G', so any write beyond
    // PRINTF_FORMAT_BUFFER_BYTES shows up in the check after the call.
    constexpr size_t GUARD_BYTES = 64;
    for (const BoundCase &c : bound_cases) {
        const std::string format = std::string(c.filler, 'a') + c.suffix;
        SCOPED_TRACE(std::to_string(c.filler) + " + " + c.suffix);
        record = HookRecord{};
        char output[PRINTF_FORMAT_BUFFER_BYTES + GUARD_BYTES];
        std::memset(output, 'G', sizeof output);
        const char *result = translate_printf_format(format.c_str(), output);
        if (c.translated_suffix != nullptr) {
            EXPECT_EQ(result, output);
            EXPECT_EQ(std::string(result), std::string(c.filler, 'a') + c.translated_suffix);
            EXPECT_EQ(record.message_boxes, 0);
        } else {
            EXPECT_EQ(result, empty_format);
            EXPECT_EQ(record.message_boxes, 1);
            EXPECT_EQ(record.box_text, "Unknown format !");
            if (c.caption != nullptr) {
                EXPECT_EQ(record.box_caption, c.caption);
            }
        }
        // Holds for accepted and rejected formats alike: the translator never writes past its
        // buffer, even when the format is twice its size.
        EXPECT_EQ(std::string(output + PRINTF_FORMAT_BUFFER_BYTES, GUARD_BYTES), std::string(GUARD_BYTES, 'G'));
    }
}

TEST_F(CompatTest, SnprintfFormatsC99FormatsWithTheirC99Values) {
    char text[128];
    // The expected text assumes 64-bit size_t, ptrdiff_t and intmax_t, with each value at an
    // extreme so that a conversion read at 32 bits would print different digits.
    const int64_t big = INT64_MIN;
    const size_t length = SIZE_MAX;
    const ptrdiff_t distance = PTRDIFF_MIN;
    const intmax_t most = INTMAX_MAX;
    // Width 5 pads the three characters of "%5.1F" with two spaces, and "%D" prints 42 like "%d".
    const int result = compat_snprintf(text, sizeof text, "%jd|%qd|%zu|%td|%lld|%5.1F|%D", most,
                                       static_cast<long long>(big), length, distance, static_cast<long long>(big), 2.25,
                                       42);
    EXPECT_STREQ(text, "9223372036854775807|-9223372036854775808|18446744073709551615|-9223372036854775808|"
                       "-9223372036854775808|  2.2|42");
    EXPECT_EQ(result, static_cast<int>(std::strlen(text)));

    // "hh" is narrowed to "h": the value is formatted with 16 bits, not 8.
    EXPECT_EQ(compat_snprintf(text, sizeof text, "%hhu", 300), 3);
    EXPECT_STREQ(text, "300");
    EXPECT_EQ(record.message_boxes, 0);
}

TEST_F(CompatTest, SnprintfStoresTheCountInExactlyItsTargetsSize) {
    // The count, 300, is stored little-endian and cut to the target's size; the bytes around the
    // target keep their guard value.
    const struct {
        const char *conversion;
        size_t bytes;
    } stores[] = {
        {"%hhn", 1}, {"%hn", 2}, {"%n", 4}, {"%ln", 8}, {"%lln", 8}, {"%jn", 8}, {"%zn", 8}, {"%tn", 8},
    };
    // A prefix of 300 characters makes the count 300, which is 0x012C: bytes 0x2C then 0x01
    // little-endian, so a one-byte target keeps only 0x2C and wider targets hold 0x01 and zeros
    // after it.
    const std::string prefix(300, 'p');
    for (const auto &c : stores) {
        SCOPED_TRACE(c.conversion);
        // The target sits at offset 8 of 24 aligned bytes, leaving eight guard bytes before it and
        // room for an eight-byte store with eight more after it.
        alignas(8) unsigned char memory[24];
        std::memset(memory, 0xA5, sizeof memory);
        unsigned char *target = memory + 8;
        char text[512];
        const std::string format = std::string("%s") + c.conversion;
        // The text buffer of 512 bytes holds all 300 characters, so the result is the full count.
        EXPECT_EQ(compat_snprintf(text, sizeof text, format.c_str(), prefix.c_str(), target), 300);
        for (size_t i = 0; i < sizeof memory; ++i) {
            // For i below 8 the unsigned subtraction wraps to a huge offset, which is why
            // in_target also needs i >= 8.
            const size_t offset = i - 8;
            const bool in_target = i >= 8 && offset < c.bytes;
            const unsigned char expected = in_target ? static_cast<unsigned char>(uint64_t{300} >> (8 * offset)) : 0xA5;
            EXPECT_EQ(memory[i], expected) << "byte " << i;
        }
    }
    EXPECT_EQ(record.message_boxes, 0);
}

TEST_F(CompatTest, SnprintfResultsAndTermination) {
    // A null destination with size 0 only measures.
    EXPECT_EQ(compat_snprintf(nullptr, 0, "%jd and %s", static_cast<intmax_t>(-12345), "four"), 15);

    // result is -1 when the text is longer than size; a text of exactly size characters returns
    // its length although only size-1 characters are stored.
    struct SizeCase {
        const char *text;
        size_t size;
        int result;
        const char *stored;
    };
    const SizeCase cases[] = {
        {"01234", 8, 5, "01234"},         {"0123456", 8, 7, "0123456"}, {"01234567", 8, 8, "0123456"},
        {"0123456789", 8, -1, "0123456"}, {"0123456789", 1, -1, ""},
    };
    constexpr size_t BUFFER_BYTES = 16;
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.size));
        char dest[BUFFER_BYTES];
        // Bytes from c.size onwards must keep their 'G' afterwards, proving that the text and its
        // terminator stay within size bytes.
        std::memset(dest, 'G', sizeof dest);
        EXPECT_EQ(compat_snprintf(dest, c.size, "%s", c.text), c.result);
        EXPECT_STREQ(dest, c.stored);
        EXPECT_EQ(std::string(dest + c.size, BUFFER_BYTES - c.size), std::string(BUFFER_BYTES - c.size, 'G'));
    }
}

TEST_F(CompatTest, UnknownFormatsShowTheBoxAndFormatNothing) {
    char text[32];
    std::memset(text, 'G', sizeof text);
    // The unknown format formats nothing, yet the output is still terminated, and the result is 0.
    EXPECT_EQ(compat_snprintf(text, sizeof text, "value %Lf", 1.5L), 0);
    EXPECT_STREQ(text, "");
    expect_rejected("Lf");

    record = HookRecord{};
    std::memset(text, 'G', sizeof text);
    // The trailing percent sign rejects the whole format even though "%d" before it is valid, so 7
    // is never printed and the caption is empty.
    EXPECT_EQ(call_vsprintf(text, "%d%", 7), 0);
    EXPECT_STREQ(text, "");
    expect_rejected("");

    record = HookRecord{};
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(call_vfprintf(file, "%Lf", 1.5L), 0);
    EXPECT_EQ(read_stream(file), "");
    expect_rejected("Lf");
    std::fclose(file);
}

TEST_F(CompatTest, VsprintfFormatsTheTranslatedFormat) {
    char text[64];
    // 2^40 is 1099511627776, which only survives if "%jd" is read as 64 bits.
    const int result = call_vsprintf(text, "%jd %zu %G", static_cast<intmax_t>(1) << 40, size_t{17}, 0.5);
    EXPECT_STREQ(text, "1099511627776 17 0.5");
    EXPECT_EQ(result, static_cast<int>(std::strlen(text)));
}

TEST_F(CompatTest, VfprintfWritesTheTranslatedTextToFiles) {
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // 3000000000 exceeds the int range, and "%F" uses the default precision of six digits; the
    // result is the number of bytes written.
    const int result = call_vfprintf(file, "frame %jd of %zu (%F%%)\n", static_cast<intmax_t>(-5), size_t{3000000000U},
                                     12.5);
    const std::string expected = "frame -5 of 3000000000 (12.500000%)\n";
    EXPECT_EQ(result, static_cast<int>(expected.size()));
    EXPECT_EQ(read_stream(file), expected);
    EXPECT_EQ(record.message_boxes, 0);
    std::fclose(file);
}

// Writes to stdout or stderr are dropped: even the unknown format returns 0 and shows no box, so
// these streams never reach translation.
TEST_F(CompatTest, VfprintfDiscardsTheStandardStreams) {
    struct StreamCase {
        FILE *stream;
        int descriptor;
    };
    const StreamCase cases[] = {{stdout, STDOUT_FILENO}, {stderr, STDERR_FILENO}};
    for (const StreamCase &c : cases) {
        SCOPED_TRACE(c.descriptor);
        FILE *capture_file = std::tmpfile();
        ASSERT_NE(capture_file, nullptr);
        const int capture = fileno(capture_file);
        // Flushing before the redirection sends earlier buffered output to the real descriptor,
        // not into the capture file.
        std::fflush(c.stream);
        const int saved = dup(c.descriptor);
        ASSERT_GE(saved, 0);
        ASSERT_GE(dup2(capture, c.descriptor), 0);
        const int known = call_vfprintf(c.stream, "%d lines\n", 12);
        const int unknown = call_vfprintf(c.stream, "%Lf\n", 1.5L);
        // Flushed while still redirected, so anything the calls buffered would land in the capture
        // file and make its size non-zero.
        std::fflush(c.stream);
        dup2(saved, c.descriptor);
        close(saved);
        struct stat written;
        ASSERT_EQ(fstat(capture, &written), 0);
        std::fclose(capture_file);
        EXPECT_EQ(known, 0);
        EXPECT_EQ(unknown, 0);
        EXPECT_EQ(written.st_size, 0);
        EXPECT_EQ(record.message_boxes, 0);
    }
}

TEST_F(CompatTest, UsleepSleepsWholeMilliseconds) {
    struct SleepCase {
        uint32_t microseconds;
        DWORD milliseconds;
    };
    // Microseconds divide by 1000 and drop the remainder: 1999 gives 1 and UINT32_MAX, 4294967295,
    // gives 4294967. Every call sleeps once, even for 0.
    const SleepCase cases[] = {
        {0, 0}, {999, 0}, {1500, 1}, {1999, 1}, {2000000, 2000}, {UINT32_MAX, 4294967},
    };
    for (const SleepCase &c : cases) {
        SCOPED_TRACE(c.microseconds);
        record = HookRecord{};
        EXPECT_EQ(compat_usleep(c.microseconds), 0);
        EXPECT_EQ(record.sleeps, 1);
        EXPECT_EQ(record.sleep_milliseconds, c.milliseconds);
    }
}

// FILETIME's count of 100-nanosecond intervals at the Unix epoch; each case's intervals are built
// relative to it.
constexpr uint64_t UNIX_EPOCH_INTERVALS = 116444736000000000ULL;

TEST_F(CompatTest, GettimeofdayConvertsTheSystemTime) {
    // A null timeval returns 0 without reading the clock at all.
    EXPECT_EQ(compat_gettimeofday(nullptr, nullptr), 0);
    EXPECT_EQ(record.clock_reads, 0);

    struct ClockCase {
        const char *label;
        uint64_t intervals;
        int32_t seconds;
        int32_t microseconds;
    };
    // Seconds are cut to 32 bits, so 2147483648 seconds before the epoch and after it both give
    // INT32_MIN. Microseconds stay non-negative: 5000000 intervals before the epoch is -0.5 s,
    // giving -1 and 500000. Digits finer than a microsecond are dropped, so ...1234567 gives
    // 123456.
    const ClockCase cases[] = {
        {"1601-01-01 00:00:00", 0, static_cast<int32_t>(static_cast<uint32_t>(-11644473600LL)), 0},
        {"1901-12-13 20:45:52", UNIX_EPOCH_INTERVALS - 21474836480000000ULL, INT32_MIN, 0},
        {"1969-12-31 23:59:59", UNIX_EPOCH_INTERVALS - 10000000, -1, 0},
        {"1969-12-31 23:59:59.500000", UNIX_EPOCH_INTERVALS - 5000000, -1, 500000},
        {"1970-01-01 00:00:00", UNIX_EPOCH_INTERVALS, 0, 0},
        {"1970-01-01 00:00:00.000001", UNIX_EPOCH_INTERVALS + 10, 0, 1},
        {"2023-11-14 22:13:20.123456", UNIX_EPOCH_INTERVALS + 17000000001234567ULL, 1700000000, 123456},
        {"2038-01-19 03:14:07.999999", UNIX_EPOCH_INTERVALS + 21474836479999999ULL, INT32_MAX, 999999},
        {"2038-01-19 03:14:08", UNIX_EPOCH_INTERVALS + 21474836480000000ULL, INT32_MIN, 0},
    };
    for (const ClockCase &c : cases) {
        SCOPED_TRACE(c.label);
        // FILETIME holds the 64-bit count as two 32-bit halves.
        record.clock.dwLowDateTime = static_cast<DWORD>(c.intervals);
        record.clock.dwHighDateTime = static_cast<DWORD>(c.intervals >> 32);
        unsigned char time_zone[16];
        // The 0xA5 fill shows that the second argument is never written.
        std::memset(time_zone, 0xA5, sizeof time_zone);
        // Sentinel values prove both fields are written.
        CompatTimeval time{-7, -7};
        EXPECT_EQ(compat_gettimeofday(&time, time_zone), 0);
        EXPECT_EQ(time.tv_sec, c.seconds);
        EXPECT_EQ(time.tv_usec, c.microseconds);
        for (unsigned char byte : time_zone) {
            EXPECT_EQ(byte, 0xA5);
        }
    }
}

// Microseconds of a reading of the real-time clock, its seconds cut to 32 bits as in a timeval.
int64_t timeval_microseconds(int32_t seconds, int64_t microseconds) {
    // Widened to 64 bits before multiplying, so the seconds times a million cannot overflow.
    return int64_t{seconds} * 1000000 + microseconds;
}

// The time lies between two readings of the precise real-time clock around the call, to the
// microsecond. The readings come from the clock the system time is read from: a coarser clock
// such as std::time's can lag it across a second's boundary.
TEST_F(CompatTest, GettimeofdayReadsTheRealClock) {
    // A null hook sends compat_gettimeofday to the real system clock.
    platform_hooks.get_system_time_as_file_time = nullptr;
    timespec before = {};
    timespec after = {};
    CompatTimeval time{};
    int64_t first = 0;
    int64_t last = 0;
    // A step of the clock backwards between the readings brackets nothing: they are taken again.
    do {
        clock_gettime(CLOCK_REALTIME, &before);
        EXPECT_EQ(compat_gettimeofday(&time, nullptr), 0);
        clock_gettime(CLOCK_REALTIME, &after);
        // Seconds are cut to 32 bits exactly as tv_sec is, so the bounds wrap the same way as the
        // value under test.
        first = timeval_microseconds(static_cast<int32_t>(before.tv_sec), before.tv_nsec / 1000);
        last = timeval_microseconds(static_cast<int32_t>(after.tv_sec), after.tv_nsec / 1000);
    } while (last < first);
    EXPECT_GE(time.tv_usec, 0);
    EXPECT_LE(time.tv_usec, 999999);
    const int64_t got = timeval_microseconds(time.tv_sec, time.tv_usec);
    EXPECT_GE(got, first);
    EXPECT_LE(got, last);
}

TEST_F(CompatTest, Fseeko64SeeksPast32Bits) {
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // 5 << 30 is 5368709120, beyond any 32-bit offset.
    const int64_t far = int64_t{5} << 30;
    EXPECT_EQ(compat_fseeko64(file, far, SEEK_SET), 0);
    EXPECT_EQ(ftello(file), far);
    EXPECT_EQ(compat_fseeko64(file, -1, SEEK_CUR), 0);
    EXPECT_EQ(ftello(file), far - 1);
    // A seek before the start fails with -1 and leaves the position where it was.
    EXPECT_EQ(compat_fseeko64(file, -1, SEEK_SET), -1);
    EXPECT_EQ(ftello(file), far - 1);
    std::fclose(file);
}

TEST_F(CompatTest, StrtollParsesSigned64BitIntegers) {
    struct ParseCase {
        const char *text;
        int base;
        int64_t value;
        size_t consumed;
        bool range_error;
    };
    // Out-of-range values clamp to INT64_MAX or INT64_MIN with ERANGE but still consume every
    // digit. Base 0 reads "0x" as hexadecimal and a leading 0 as octal, stopping at the first
    // invalid character, as "g" shows. Text with no number consumes nothing.
    const ParseCase cases[] = {
        {"  -9223372036854775808 rest", 10, INT64_MIN, 22, false},
        {"9223372036854775808", 10, INT64_MAX, 19, true},
        {"-9223372036854775809", 10, INT64_MIN, 20, true},
        {"0x1Fg", 0, 31, 4, false},
        {"0755", 0, 493, 4, false},
        {"zz", 36, 1295, 2, false},
        {"+101", 2, 5, 4, false},
        {"none", 10, 0, 0, false},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        char *end = nullptr;
        // Cleared before each call, because ERANGE is only set on overflow and a stale value would
        // fail the check.
        errno = 0;
        EXPECT_EQ(compat_strtoll(c.text, &end, c.base), c.value);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed);
        EXPECT_EQ(errno == ERANGE, c.range_error);
    }
    // A null end pointer is accepted.
    EXPECT_EQ(compat_strtoll("-42", nullptr, 10), -42);
}

template <typename T>
bool same_bits(T a, T b) {
    // Compares the object bytes, so 0.0 and -0.0 differ where == would call them equal.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

template <typename T>
struct RoundingCase {
    const char *label;
    T (*function)(T);
    T x;
    T expected;
};

template <typename T>
void check_rounding(const RoundingCase<T> &c) {
    SCOPED_TRACE(c.label);
    const T result = c.function(c.x);
    // NaN is only checked to be NaN, since its payload and sign may differ from the expected one.
    if (std::isnan(c.expected)) {
        EXPECT_TRUE(std::isnan(result)) << result;
        return;
    }
    EXPECT_TRUE(same_bits(result, c.expected)) << result << " expected " << c.expected;
    // The sign is checked on its own so a failure message names it directly.
    EXPECT_EQ(std::signbit(result), std::signbit(c.expected));
}

TEST_F(CompatTest, RoundingFunctionsKeepTheirOwnContracts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Expectations are compared bit for bit, so the sign of each zero result is part of the
    // contract.
    const RoundingCase<double> double_cases[] = {
        {"round(2.5)", compat_round, 2.5, 3.0},
        {"round(-2.5)", compat_round, -2.5, -3.0},
        {"round(0.5)", compat_round, 0.5, 1.0},
        {"round(-0.5)", compat_round, -0.5, -1.0},
        {"round(0.0)", compat_round, 0.0, -0.0},
        {"round(-0.0)", compat_round, -0.0, -0.0},
        {"round(-0.3)", compat_round, -0.3, -0.0},
        {"round(0.49999999999999994)", compat_round, 0.49999999999999994, 1.0},
        {"round(2^52 + 1)", compat_round, 4503599627370497.0, 4503599627370498.0},
        {"round(-(2^52 + 1))", compat_round, -4503599627370497.0, -4503599627370498.0},
        {"round(NaN)", compat_round, nan, nan},
        {"trunc(-0.7)", compat_trunc, -0.7, -0.0},
        {"trunc(0.0)", compat_trunc, 0.0, 0.0},
        {"trunc(-0.0)", compat_trunc, -0.0, -0.0},
        {"trunc(2.9)", compat_trunc, 2.9, 2.0},
        {"trunc(-2.9)", compat_trunc, -2.9, -2.0},
        {"trunc(NaN)", compat_trunc, nan, nan},
    };
    for (const RoundingCase<double> &c : double_cases) {
        check_rounding(c);
    }

    const float nanf = std::numeric_limits<float>::quiet_NaN();
    const RoundingCase<float> float_cases[] = {
        {"roundf(0.49999997f)", compat_roundf, 0.49999997f, 0.0f},
        {"roundf(0.0f)", compat_roundf, 0.0f, -0.0f},
        {"roundf(-0.0f)", compat_roundf, -0.0f, -0.0f},
        {"roundf(2.5f)", compat_roundf, 2.5f, 3.0f},
        {"roundf(-2.5f)", compat_roundf, -2.5f, -3.0f},
        {"roundf(NaN)", compat_roundf, nanf, nanf},
        {"truncf(-2.9f)", compat_truncf, -2.9f, -2.0f},
        {"truncf(0.0f)", compat_truncf, 0.0f, 0.0f},
        {"truncf(-0.5f)", compat_truncf, -0.5f, -0.0f},
        {"truncf(NaN)", compat_truncf, nanf, nanf},
    };
    for (const RoundingCase<float> &c : float_cases) {
        check_rounding(c);
    }
}

TEST_F(CompatTest, FpclassifyGivesTheRuntimeCodes) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct ClassCase {
        const char *label;
        double x;
        int code;
    };
    // compat_fpclassify and compat_fpclassify_bits must give the same code for each value;
    // subnormals share the code of normal numbers, and every NaN, quiet, negative or signalling,
    // gives one code.
    const ClassCase cases[] = {
        {"smallest subnormal", std::numeric_limits<double>::denorm_min(), 0x0400},
        {"negative subnormal", -std::numeric_limits<double>::denorm_min(), 0x0400},
        {"largest subnormal", DBL_MIN - std::numeric_limits<double>::denorm_min(), 0x0400},
        {"smallest normal", DBL_MIN, 0x0400},
        {"one", 1.0, 0x0400},
        {"lowest", -DBL_MAX, 0x0400},
        {"zero", 0.0, 0x4000},
        {"negative zero", -0.0, 0x4000},
        {"infinity", inf, 0x0500},
        {"negative infinity", -inf, 0x0500},
        {"quiet NaN", nan, 0x0100},
        {"negative NaN", -nan, 0x0100},
        {"signalling NaN", std::numeric_limits<double>::signaling_NaN(), 0x0100},
    };
    for (const ClassCase &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(compat_fpclassify(c.x), c.code);
        EXPECT_EQ(compat_fpclassify_bits(c.x), c.code);
    }
}

// std::bit_cast reinterprets the 32 bits without conversion, so patterns round-trip exactly.
float float_of_bits(uint32_t bits) { return std::bit_cast<float>(bits); }
uint32_t bits_of_float(float x) { return std::bit_cast<uint32_t>(x); }

// Results as bit patterns: exact roots, the float nearest a decimal root, subnormal arguments
// (widened before the exponent split) and arguments of every remainder of the exponent division;
// the last four are one unit above the correctly rounded root, as the single Newton step leaves
// them.
TEST_F(CompatTest, CbrtfBitPatterns) {
    struct BitCase {
        uint32_t x;
        uint32_t root;
    };
    const BitCase cases[] = {
        {0x41000000, 0x40000000},  // 8 -> 2
        {0xc1d80000, 0xc0400000},  // -27 -> -3
        {0x447a0000, 0x41200000},  // 1000 -> 10
        {0x3a83126f, 0x3dcccccd},  // 0.001f -> the float nearest 0.1
        {0x3f800000, 0x3f800000},  // 1 -> 1
        {0x40000000, 0x3fa14518},  // 2 -> cube root of 2
        {0x3f000000, 0x3f4b2ff5},  // 0.5 -> 0.7937005
        {0x00000001, 0x26a14518},  // the smallest subnormal -> 1.1190347e-15, a normal float
        {0x00080000, 0x29cb2ff5},  // 2^-130, subnormal
        {0x8da24260, 0xaedbe6ff},  // -1e-30 -> -1e-10
        {0x7f7fffff, 0x54cb2ff5},  // the largest float
        {0x3247980e, 0x3b146e26},  // 1.1617898e-08
        {0x42cc26e1, 0x40958d37},  // 102.07594
        {0x4c105563, 0x43a7db5b},  // 37836172
        {0x0cd14206, 0x2e96c9c6},  // 3.2241285e-31
    };
    for (const BitCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.x);
        EXPECT_EQ(bits_of_float(compat_cbrtf(float_of_bits(c.x))), c.root);
        // Negating the argument must flip only the sign bit of the root, 0x80000000.
        EXPECT_EQ(bits_of_float(compat_cbrtf(-float_of_bits(c.x))), c.root ^ 0x80000000u);
    }
}

TEST_F(CompatTest, CbrtfKnownValues) {
    struct RootCase {
        float x;
        float root;
    };
    const RootCase cases[] = {
        {8.0f, 2.0f}, {-27.0f, -3.0f}, {1000.0f, 10.0f}, {0.001f, 0.1f}, {1.0f, 1.0f},
    };
    for (const RootCase &c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_TRUE(same_bits(compat_cbrtf(c.x), c.root)) << compat_cbrtf(c.x);
    }
    // Zeros return unchanged with their sign.
    EXPECT_TRUE(same_bits(compat_cbrtf(-0.0f), -0.0f));
    EXPECT_TRUE(same_bits(compat_cbrtf(0.0f), 0.0f));
    EXPECT_TRUE(std::isnan(compat_cbrtf(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_TRUE(std::isnan(compat_cbrtf(std::numeric_limits<float>::infinity())));
    EXPECT_TRUE(std::isnan(compat_cbrtf(-std::numeric_limits<float>::infinity())));

    // The smallest subnormal is widened before the split, so its root is a normal float.
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float tiny_root = compat_cbrtf(tiny);
    EXPECT_TRUE(std::isnormal(tiny_root));
    // The tolerance of 1e-21 is about a hundredth of a float step near 1.1e-15.
    EXPECT_NEAR(tiny_root, 1.1190347e-15f, 1e-21f);
}

TEST_F(CompatTest, CbrtfIsWithinOneUnitOfTheTrueRoot) {
    // Every binary exponent of float, subnormals included, with fractions over [0.5, 1) so that
    // each remainder of the exponent division and both signs are met; the true root comes from
    // the long double cube root of the C library.
    const float fractions[] = {0.5f, 0.62996054f, 0.7937005f, 0.9999999f, 0.8123457f};
    // Exponents span from the smallest subnormal to past the largest float; arguments that round
    // to zero or to infinity are skipped.
    for (int exponent = -149; exponent <= 128; exponent++) {
        for (float fraction : fractions) {
            const float x = std::ldexp(fraction, exponent);
            if (x == 0.0f || std::isinf(x)) {
                continue;
            }
            SCOPED_TRACE(x);
            for (float argument : {x, -x}) {
                // The reference is the long double root rounded to float.
                const float root = static_cast<float>(cbrtl(static_cast<long double>(argument)));
                const float result = compat_cbrtf(argument);
                EXPECT_EQ(std::signbit(result), std::signbit(argument));
                // With result and root of the same sign, the difference of their bit patterns
                // counts the floats between them, so at most 1 means within one unit.
                const int64_t units = int64_t{bits_of_float(result)} - int64_t{bits_of_float(root)};
                EXPECT_LE(units < 0 ? -units : units, 1) << result << " against " << root;
            }
        }
    }
}

}  // namespace
