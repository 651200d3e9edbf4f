// Conversion of stream timestamps to microseconds: ((num × ts) × 1000000) ÷ den with both
// products keeping the low 64 bits and a signed division truncating toward zero. The products
// are formed in unsigned arithmetic, where wrapping is defined. Also the 64-bit integer helpers
// that these conversions and the positions built from times use.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

inline int64_t wrapping_mul(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// a + b, held at the ends of the 64-bit range instead of wrapping.
inline int64_t saturating_add(int64_t a, int64_t b) {
    if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
    if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
    return a + b;
}

// Truncating signed division that is defined for every operand pair: a zero divisor gives 0 and
// INT64_MIN ÷ -1 wraps to INT64_MIN, as the hardware quotient's low 64 bits would.
inline int64_t truncating_div(int64_t numerator, int64_t denominator) {
    if (denominator == 0) return 0;
    if (denominator == -1) return static_cast<int64_t>(0 - static_cast<uint64_t>(numerator));
    return numerator / denominator;
}

// Signed division rounding toward minus infinity, defined for the same operand pairs.
inline int64_t flooring_div(int64_t numerator, int64_t denominator) {
    if (denominator == 0) return 0;
    int64_t quotient = truncating_div(numerator, denominator);
    bool inexact = wrapping_mul(quotient, denominator) != numerator;
    return inexact && (numerator < 0) != (denominator < 0) ? quotient - 1 : quotient;
}

// Microseconds of a timestamp on the stream's time base, without the start offset.
inline int64_t stream_ticks_to_us(int64_t ts, AVRational time_base) {
    int64_t product = wrapping_mul(wrapping_mul(time_base.num, ts), 1000000);
    return truncating_div(product, time_base.den);
}

// Stream time relative to the file's start offset (the rule for seeking and alignment).
inline int64_t stream_time_us(int64_t ts, AVRational time_base, int64_t start_offset_us) {
    return static_cast<int64_t>(static_cast<uint64_t>(stream_ticks_to_us(ts, time_base)) -
                                static_cast<uint64_t>(start_offset_us));
}
