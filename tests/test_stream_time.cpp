/*
 * Checks three time helpers with table-driven cases: ticks on a stream time base converted to
 * microseconds, the same made relative to a start offset, and an integer division that floors.
 * Each row names itself through SCOPED_TRACE, so a failing expectation says which row it came
 * from. The rows fix behaviour at the edges: truncation toward zero, zero and negative
 * denominators, and results that wrap in 64 bits.
 */
#include "host/stream_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

constexpr int64_t INT64_LOW = std::numeric_limits<int64_t>::min();
constexpr int64_t INT64_HIGH = std::numeric_limits<int64_t>::max();
constexpr int64_t TWO_TO_57 = int64_t{1} << 57;  // × 1000000 = 15625 × 2^63: the low 64 bits are INT64_MIN
constexpr int64_t TWO_TO_62 = int64_t{1} << 62;  // × 1000000 = 15625 × 2^68: the low 64 bits are 0

// Each expected value is ts × num × 1000000 / den truncated toward zero: 3 ticks of 1001/30000
// give 3003000000 / 30000 = 100100 µs, and 2 ticks of 1/3 give 2000000 / 3 = 666666.67, which
// becomes 666666.
TEST(StreamTime, TicksToMicrosecondsTruncateAndKeepTheLow64Bits) {
    struct Case {
        const char *name;
        int64_t ts;
        AVRational time_base;
        int64_t expected_us;
    };
    const Case cases[] = {
        {"one second at 90 kHz", 90000, {1, 90000}, 1000000},
        {"milliseconds", 1234, {1, 1000}, 1234000},
        {"NTSC picture duration", 3, {1001, 30000}, 100100},
        {"a third truncates down, not to nearest", 2, {1, 3}, 666666},
        {"negative truncates toward zero", -2, {1, 3}, -666666},
        {"zero stays zero", 0, {1, 90000}, 0},
        {"a zero denominator gives 0", 5, {1, 0}, 0},
        {"a negative denominator flips the sign", 1, {1, -1}, -1000000},
        {"the product wraps", TWO_TO_62, {1, 1}, 0},
        {"INT64_MIN divided by -1 wraps to itself", TWO_TO_57, {1, -1}, INT64_LOW},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stream_ticks_to_us(c.ts, c.time_base), c.expected_us);
    }
}

// Each expected value is the tick conversion above less the offset: 180000 ticks at 1/90000 are
// 2000000 µs, less 1400000, which gives 600000. In the last row the conversion yields INT64_MIN
// (as in the test above), and subtracting 1 wraps to INT64_MAX.
TEST(StreamTime, RelativeToTheStartOffsetWithWrappingSubtraction) {
    struct Case {
        const char *name;
        int64_t ts;
        AVRational time_base;
        int64_t start_offset_us;
        int64_t expected_us;
    };
    const Case cases[] = {
        {"no offset", 45000, {1, 90000}, 0, 500000},
        {"after the offset", 180000, {1, 90000}, 1400000, 600000},
        {"before the offset is negative", 90000, {1, 90000}, 1400000, -400000},
        {"a negative offset adds", 1, {1, 1000}, -500, 1500},
        {"below INT64_MIN wraps to INT64_MAX", TWO_TO_57, {1, -1}, 1, INT64_HIGH},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stream_time_us(c.ts, c.time_base, c.start_offset_us), c.expected_us);
    }
}

// Unlike C++ division, the quotient goes to minus infinity whenever the signs differ: -175 / 1000
// = -0.175 gives -1, and so does 175 / -1000. INT64_MAX / -2 = -4611686018427387903.5 floors to
// INT64_MIN / 2.
TEST(StreamTime, FlooringDivisionRoundsTowardMinusInfinity) {
    struct Case {
        const char *name;
        int64_t numerator, denominator, expected;
    };
    const Case cases[] = {
        {"an offset of -0.175 intervals is the instant before", -175, 1000, -1},
        {"positive truncates", 175, 1000, 0},
        {"exact negative stays", -2000, 1000, -2},
        {"a negative denominator", 175, -1000, -1},
        {"both negative", -175, -1000, 0},
        {"a zero denominator gives 0", -5, 0, 0},
        {"INT64_MIN divided by -1 wraps to itself", INT64_LOW, -1, INT64_LOW},
        {"INT64_MIN divided by 2", INT64_LOW, 2, INT64_LOW / 2},
        {"INT64_MAX divided by -2", INT64_HIGH, -2, INT64_LOW / 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(flooring_div(c.numerator, c.denominator), c.expected);
    }
}

}  // namespace
