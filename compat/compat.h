// The C runtime compatibility layer: the C99 and POSIX functions that the linked media libraries
// call, written over the platform layer. Every function keeps no state of its own and may be
// called on any thread at once. The layer is linked under these identifiers only; it does not
// replace the C library's functions of the standard names.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// printf format translation: C99 formats are rewritten into the platform runtime's dialect, in
// which a 64-bit size is "I64", a 32-bit one "I32" and a pointer-sized one "I".

// Size of the translation buffer, terminator included.
constexpr size_t PRINTF_FORMAT_BUFFER_BYTES = 2048;
constexpr int PRINTF_FLAG_CHAR_COUNT = 16;
constexpr int PRINTF_LENGTH_MODIFIER_COUNT = 11;
constexpr int PRINTF_CONVERSION_CHAR_COUNT = 25;

// Characters copied unchanged after a '%': flags, field width and precision.
extern const char printf_flag_chars[PRINTF_FLAG_CHAR_COUNT + 1];

// Length modifiers, searched in row order; source ends with a null entry.
struct PrintfLengthModifiers {
    const char *source[PRINTF_LENGTH_MODIFIER_COUNT + 1];
    int source_length[PRINTF_LENGTH_MODIFIER_COUNT];
    const char *target[PRINTF_LENGTH_MODIFIER_COUNT];
    int target_length[PRINTF_LENGTH_MODIFIER_COUNT];
};
extern const PrintfLengthModifiers printf_length_modifiers;

// The character at position k of the replacements replaces the one at position k of the
// conversion characters.
extern const char printf_conversion_chars[PRINTF_CONVERSION_CHAR_COUNT + 1];
extern const char printf_conversion_replacements[PRINTF_CONVERSION_CHAR_COUNT + 1];

// Returned instead of a translation when a format is not recognised.
extern const char empty_format[1];

// Translates a C99 format into output (PRINTF_FORMAT_BUFFER_BYTES bytes) and returns output.
// A conversion that the tables do not recognise, or a translation that would not fit the buffer
// with its terminator, shows the "Unknown format !" box with the rest of the format as its
// caption, blocking the calling thread until it is closed, and then returns empty_format.
const char *translate_printf_format(const char *format, char *output);

// Formats into dest of size bytes with the translated format. Returns the count written without
// terminator when the text is shorter than size, size when it has exactly size characters and
// -1 when it is longer; in the last two cases dest is cut and terminated within size. A null dest
// with size 0 writes nothing and returns the length the text would have.
int compat_snprintf(char *dest, size_t size, const char *format, ...);
// Formats into dest, which must hold the text and its terminator. Returns the length written.
int compat_vsprintf(char *dest, const char *format, va_list args);
// Returns 0 at once, writing nothing, for stdout and stderr; otherwise writes the text formatted
// with the translated format to stream and returns the platform's count (negative on failure).
int compat_vfprintf(FILE *stream, const char *format, va_list args);

// Time, file, number and math functions.

// The libraries' time record: seconds since 1 January 1970 UTC (the low 32 bits) and the
// microseconds within that second.
struct CompatTimeval {
    int32_t tv_sec;
    int32_t tv_usec;
};
static_assert(offsetof(CompatTimeval, tv_sec) == 0);
static_assert(offsetof(CompatTimeval, tv_usec) == 4);
static_assert(sizeof(CompatTimeval) == 8);

// Sleeps microseconds / 1000 whole milliseconds (0 only yields the time slice). Returns 0.
int compat_usleep(uint32_t microseconds);
// Fills time from the system clock unless it is null; time_zone is neither read nor written.
// Returns 0.
int compat_gettimeofday(CompatTimeval *time, void *time_zone);
// Seeks stream to a 64-bit offset from origin (SEEK_SET, SEEK_CUR, SEEK_END). 0 or -1.
int compat_fseeko64(FILE *stream, int64_t offset, int origin);
// Parses a signed 64-bit integer with the strtoll contract.
int64_t compat_strtoll(const char *text, char **end, int base);

// Rounding: x > 0 rounds through floor, everything else (both zeros and NaN included) through
// ceil, so round(0.0) and round(-0.0) give -0.0; the float forms compute in double precision.
double compat_round(double x);
float compat_roundf(float x);
double compat_trunc(double x);
float compat_truncf(float x);

// Classification codes of the runtime the libraries were built with.
constexpr int COMPAT_FP_NAN = 0x0100;
constexpr int COMPAT_FP_NORMAL = 0x0400;
constexpr int COMPAT_FP_INFINITE = 0x0500;
constexpr int COMPAT_FP_ZERO = 0x4000;
constexpr int COMPAT_FP_SUBNORMAL = 0x4400;

// Classifies x as if widened to extended precision: a subnormal double counts as normal, the sign
// never shows and COMPAT_FP_SUBNORMAL is never returned. Uses the x87 FXAM where available.
int compat_fpclassify(double x);
// The same classification from the bits of the double, for processors without FXAM.
int compat_fpclassify_bits(double x);

// Single-precision cube root: a polynomial start value and one Newton step. Zeros are returned
// unchanged; NaN and both infinities give NaN.
float compat_cbrtf(float x);
