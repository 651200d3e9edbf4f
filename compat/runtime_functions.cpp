// Time, file, number and math functions that the libraries expect from a C99 and POSIX runtime.
// Their contracts differ from the standard ones in places (round(0.0) is -0.0, the classification
// codes, cbrtf of an infinity); the libraries were built against these.
#include "compat/compat.h"

#include <cmath>
#include <cstring>

#include "platform/win32.h"

// 100-nanosecond intervals between 1 January 1601 and 1 January 1970 UTC.
constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;
constexpr uint64_t FILETIME_PER_SECOND = 10000000ULL;
constexpr uint64_t FILETIME_PER_MICROSECOND = 10ULL;

// Condition bits C3, C2 and C0 of the x87 status word.
constexpr uint16_t X87_CONDITION_MASK = 0x4500;

// Polynomial for the cube root of a fraction in [0.5, 1), highest power first.
constexpr double CBRT_C4 = 0.13466110473359522;
constexpr double CBRT_C3 = 0.5466460136639553;
constexpr double CBRT_C2 = 0.9543822477150945;
constexpr double CBRT_C1 = 1.1399983354717294;
constexpr double CBRT_C0 = 0.4023897956454475;
// Single-precision values of the cube roots of 2 and 4, held as doubles.
constexpr double CBRT_2 = 1.2599210739135742;
constexpr double CBRT_4 = 1.587401032447815;
// Deliberately twelve threes rather than exactly one third.
constexpr double CBRT_NEWTON_FACTOR = 0.333333333333;

int compat_usleep(uint32_t microseconds) {
    Sleep(microseconds / 1000);
    return 0;
}

int compat_gettimeofday(CompatTimeval *time, void *) {
    if (time == nullptr) {
        return 0;
    }
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const uint64_t intervals = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    time->tv_usec = static_cast<int32_t>((intervals / FILETIME_PER_MICROSECOND) % 1000000);
    // Seconds before 1970 are negative, rounded down so that tv_usec counts forward from them;
    // only the low 32 bits are kept, so from 2038 on they read as negative.
    const int64_t since_epoch = static_cast<int64_t>(intervals - FILETIME_UNIX_EPOCH);
    const int64_t per_second = static_cast<int64_t>(FILETIME_PER_SECOND);
    const int64_t seconds = since_epoch / per_second - (since_epoch % per_second < 0 ? 1 : 0);
    time->tv_sec = static_cast<int32_t>(static_cast<uint32_t>(seconds));
    return 0;
}

int compat_fseeko64(FILE *stream, int64_t offset, int origin) { return _fseeki64(stream, offset, origin); }

int64_t compat_strtoll(const char *text, char **end, int base) { return _strtoi64(text, end, base); }

double compat_round(double x) {
    if (x > 0) {
        return std::floor(x + 0.5);
    }
    return std::ceil(x - 0.5);
}

float compat_roundf(float x) { return static_cast<float>(compat_round(x)); }

double compat_trunc(double x) {
    if (x > 0) {
        return std::floor(x);
    }
    return std::ceil(x);
}

float compat_truncf(float x) { return static_cast<float>(compat_trunc(x)); }

int compat_fpclassify_bits(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const uint64_t exponent = (bits >> 52) & 0x7FF;
    const uint64_t mantissa = bits & 0xFFFFFFFFFFFFFULL;
    if (exponent == 0x7FF) {
        return mantissa != 0 ? COMPAT_FP_NAN : COMPAT_FP_INFINITE;
    }
    if (exponent == 0 && mantissa == 0) {
        return COMPAT_FP_ZERO;
    }
    // Widened to extended precision, a subnormal double is normal.
    return COMPAT_FP_NORMAL;
}

int compat_fpclassify(double x) {
#if defined(__i386__) || defined(__x86_64__)
    uint16_t status;
    // The value is loaded onto the x87 stack (widening it) and left there for the compiler to pop.
    __asm__("fxam\n\tfnstsw %0" : "=a"(status) : "t"(x));
    return status & X87_CONDITION_MASK;
#else
    return compat_fpclassify_bits(x);
#endif
}

float compat_cbrtf(float x) {
    if (x == 0) {
        return x;
    }
    // A NaN takes the negative branch too; its sign does not matter.
    const bool negative = !(x > 0);
    const float z = negative ? -x : x;
    // The exponent frexp gives for an infinity or a NaN is unspecified.
    int e = 0;
    const float m = static_cast<float>(std::frexp(static_cast<double>(z), &e));
    float root = static_cast<float>((((-CBRT_C4 * m + CBRT_C3) * m - CBRT_C2) * m + CBRT_C1) * m + CBRT_C0);
    int exponent;
    if (e >= 0) {
        const int q = e / 3;
        const int r = e - 3 * q;
        if (r == 1) {
            root = static_cast<float>(root * CBRT_2);
        } else if (r == 2) {
            root = static_cast<float>(root * CBRT_4);
        }
        exponent = q;
    } else {
        const int q = -e / 3;
        const int r = -e - 3 * q;
        if (r == 1) {
            root = static_cast<float>(root / CBRT_2);
        } else if (r == 2) {
            root = static_cast<float>(root / CBRT_4);
        }
        exponent = -q;
    }
    float y = static_cast<float>(std::ldexp(static_cast<double>(root), exponent));
    const double wide_y = y;
    y = static_cast<float>(wide_y - (wide_y - z / (wide_y * wide_y)) * CBRT_NEWTON_FACTOR);
    return negative ? -y : y;
}
