// printf format translation: the libraries' C99 formats rewritten into the platform dialect and
// handed, with the caller's arguments unchanged, to the platform's formatters.
#include "compat/compat.h"

#include <cstring>

#include "platform/win32.h"

const char printf_flag_chars[PRINTF_FLAG_CHAR_COUNT + 1] = "-+0123456789.#* ";

// "hh" is narrowed to "h", since the dialect prints no 8-bit size; "z" and "t" become the
// pointer-sized "I", which is their size on any platform.
const PrintfLengthModifiers printf_length_modifiers = {
    {"I32", "I64", "hh", "ll", "h", "l", "I", "z", "q", "j", "t", nullptr},
    {3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 1},
    {"I32", "I64", "h", "ll", "h", "l", "I", "I", "I64", "I64", "I"},
    {3, 3, 1, 2, 1, 1, 1, 1, 3, 3, 1},
};

// "%hhn" stores through a pointer to a char: narrowed to "%hn" it would store two bytes, so it
// keeps its own size.
static const char BYTE_STORE_MODIFIER[] = "hh";

const char printf_conversion_chars[PRINTF_CONVERSION_CHAR_COUNT + 1] = "diouxXDOUeEfFgGaACcSsPpn%";
const char printf_conversion_replacements[PRINTF_CONVERSION_CHAR_COUNT + 1] = "diouxXdoueEffggaACcSsppn%";

const char empty_format[1] = "";

static bool is_flag_char(char c) {
    for (int i = 0; i < PRINTF_FLAG_CHAR_COUNT; i++) {
        if (printf_flag_chars[i] == c) {
            return true;
        }
    }
    return false;
}

// Position of c in printf_conversion_chars, or -1; the terminator is not a member.
static int conversion_index(char c) {
    for (int k = 0; k < PRINTF_CONVERSION_CHAR_COUNT; k++) {
        if (printf_conversion_chars[k] == c) {
            return k;
        }
    }
    return -1;
}

// Row of printf_length_modifiers whose source starts text, or -1.
static int length_modifier_row(const char *text) {
    for (int row = 0; printf_length_modifiers.source[row] != nullptr; row++) {
        const size_t source_length = printf_length_modifiers.source_length[row];
        if (std::strncmp(text, printf_length_modifiers.source[row], source_length) == 0) {
            return row;
        }
    }
    return -1;
}

// Appends length bytes to the translation at *out, keeping the buffer's last byte for the
// terminator; false when they do not fit.
static bool append(char *output, size_t *out, const char *text, size_t length) {
    if (PRINTF_FORMAT_BUFFER_BYTES - 1 - *out < length) {
        return false;
    }
    std::memcpy(output + *out, text, length);
    *out += length;
    return true;
}

static const char *reject_format(const char *rest) {
    MessageBoxA(nullptr, "Unknown format !", rest, MB_OK);
    return empty_format;
}

const char *translate_printf_format(const char *format, char *output) {
    size_t in = 0;
    size_t out = 0;
    while (format[in] != '\0') {
        const bool conversion = format[in] == '%';
        if (!append(output, &out, format + in, 1)) {
            return reject_format(format + in);
        }
        in++;
        if (!conversion) {
            continue;
        }
        while (is_flag_char(format[in])) {
            if (!append(output, &out, format + in, 1)) {
                return reject_format(format + in);
            }
            in++;
        }
        // At most one modifier; the row order lets "I64" win over "I", "hh" over "h".
        const int row = length_modifier_row(format + in);
        if (row >= 0) {
            const size_t source_length = printf_length_modifiers.source_length[row];
            const bool byte_store = std::strcmp(printf_length_modifiers.source[row], BYTE_STORE_MODIFIER) == 0 &&
                                    format[in + source_length] == 'n';
            const char *target = byte_store ? BYTE_STORE_MODIFIER : printf_length_modifiers.target[row];
            const size_t target_length = byte_store ? sizeof BYTE_STORE_MODIFIER - 1
                                                    : printf_length_modifiers.target_length[row];
            if (!append(output, &out, target, target_length)) {
                return reject_format(format + in);
            }
            in += source_length;
        }
        const int k = conversion_index(format[in]);
        if (k < 0 || !append(output, &out, printf_conversion_replacements + k, 1)) {
            return reject_format(format + in);
        }
        in++;
    }
    output[out] = '\0';
    return output;
}

int compat_snprintf(char *dest, size_t size, const char *format, ...) {
    char buffer[PRINTF_FORMAT_BUFFER_BYTES];
    const char *translated = translate_printf_format(format, buffer);
    va_list args;
    va_start(args, format);
    const int result = _vsnprintf(dest, size, translated, args);
    va_end(args);
    // The platform leaves a text of size characters or more unterminated; the libraries read the
    // destination as a terminated text, so it is cut within its size.
    if (dest != nullptr && size > 0 && (result < 0 || static_cast<size_t>(result) >= size)) {
        dest[size - 1] = '\0';
    }
    return result;
}

int compat_vsprintf(char *dest, const char *format, va_list args) {
    char buffer[PRINTF_FORMAT_BUFFER_BYTES];
    return platform_vsprintf(dest, translate_printf_format(format, buffer), args);
}

int compat_vfprintf(FILE *stream, const char *format, va_list args) {
    // Library diagnostics to the standard streams are discarded untranslated, so not even an
    // unknown format raises the box.
    if (stream == stdout || stream == stderr) {
        return 0;
    }
    char buffer[PRINTF_FORMAT_BUFFER_BYTES];
    return platform_vfprintf(stream, translate_printf_format(format, buffer), args);
}
