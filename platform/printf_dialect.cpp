// The runtime's printf dialect: its "I64", "I32" and "I" size prefixes are rewritten into the
// C library's modifiers, and the C library formats the result.
#include "platform/internal.h"
#include "platform/win32.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(long long) == 8, "I64 is written as ll");
static_assert(sizeof(int) == 4, "I32 needs no modifier");
static_assert(sizeof(size_t) == sizeof(void *), "I is written as z");

// Formats up to this length are rewritten on the stack; longer ones on the heap.
constexpr size_t LOCAL_FORMAT_BYTES = 512;
// Text up to this length is formatted on the stack by _vsnprintf before it is copied out.
constexpr size_t LOCAL_TEXT_BYTES = 1024;

// Characters that may stand between '%' and the conversion character and pass unchanged:
// flags, width, precision, argument positions and the C99 length modifiers.
static const char PASSED_SPECIFIER_CHARS[] = "-+ #0'123456789.*$hlLjzt";

static void *allocate(size_t bytes) {
    return platform_hooks.allocate != nullptr ? platform_hooks.allocate(bytes) : malloc(bytes);
}

// Writes the C library's form of format into out, which holds at least twice the format's length
// plus one: no rewrite makes a character longer than two.
static void rewrite_format(const char *format, char *out) {
    const char *in = format;
    while (*in != '\0') {
        if (*in != '%') {
            *out++ = *in++;
            continue;
        }
        *out++ = *in++;
        while (*in != '\0') {
            if (strncmp(in, "I64", 3) == 0) {
                *out++ = 'l';
                *out++ = 'l';
                in += 3;
            } else if (strncmp(in, "I32", 3) == 0) {
                in += 3;
            } else if (*in == 'I') {
                *out++ = 'z';
                ++in;
            } else if (*in == 'q') {
                *out++ = 'l';
                *out++ = 'l';
                ++in;
            } else if (strchr(PASSED_SPECIFIER_CHARS, *in) != nullptr) {
                *out++ = *in++;
            } else {
                // The conversion character, "%%" included, ends the conversion.
                *out++ = *in++;
                break;
            }
        }
    }
    *out = '\0';
}

// Returns the rewritten format, in local when it fits there, else in a heap block that *heap
// points to afterwards (the caller frees it). Null with ENOMEM kept when that allocation fails.
static const char *translate(const char *format, char (&local)[LOCAL_FORMAT_BYTES], char **heap) {
    *heap = nullptr;
    size_t length = strlen(format);
    char *out = local;
    if (length >= (LOCAL_FORMAT_BYTES - 1) / 2) {
        *heap = static_cast<char *>(allocate(length * 2 + 1));
        if (*heap == nullptr) {
            platform_set_last_error(ENOMEM);
            errno = ENOMEM;
            return nullptr;
        }
        out = *heap;
    }
    rewrite_format(format, out);
    return out;
}

// Hands print the C library's form of format, then releases that form. -1 when it cannot be had.
template <typename Print>
static int print_translated(const char *format, Print print) {
    char local_format[LOCAL_FORMAT_BYTES];
    char *heap_format;
    const char *translated = translate(format, local_format, &heap_format);
    if (translated == nullptr) return -1;
    int result = print(translated);
    free(heap_format);
    return result;
}

// _vsnprintf's contract over a format already in the C library's form.
static int format_bounded(char *dest, size_t size, const char *translated, va_list args) {
    // The whole text is formatted first, since the contract needs its length and, when it is
    // size characters or longer, its first size characters without a terminator.
    char local_text[LOCAL_TEXT_BYTES];
    va_list first_pass;
    va_copy(first_pass, args);
    int length = vsnprintf(local_text, sizeof local_text, translated, first_pass);
    va_end(first_pass);
    const char *text = local_text;
    char *heap_text = nullptr;
    if (length >= 0 && static_cast<size_t>(length) >= sizeof local_text && size != 0) {
        heap_text = static_cast<char *>(allocate(static_cast<size_t>(length) + 1));
        if (heap_text == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        vsnprintf(heap_text, static_cast<size_t>(length) + 1, translated, args);
        text = heap_text;
    }

    int result;
    if (length < 0) {
        if (size != 0) dest[0] = '\0';
        result = -1;
    } else if (size == 0) {
        result = dest == nullptr || length == 0 ? length : -1;
    } else if (static_cast<size_t>(length) < size) {
        memcpy(dest, text, static_cast<size_t>(length) + 1);
        result = length;
    } else {
        memcpy(dest, text, size);
        result = static_cast<size_t>(length) == size ? length : -1;
    }
    free(heap_text);
    return result;
}

int _vsnprintf(char *dest, size_t size, const char *format, va_list args) {
    if (format == nullptr || (dest == nullptr && size != 0)) {
        errno = EINVAL;
        return -1;
    }
    return print_translated(format,
                            [&](const char *translated) { return format_bounded(dest, size, translated, args); });
}

int platform_vsprintf(char *dest, const char *format, va_list args) {
    return print_translated(format, [&](const char *translated) { return vsprintf(dest, translated, args); });
}

int platform_sprintf(char *dest, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int result = platform_vsprintf(dest, format, args);
    va_end(args);
    return result;
}

int platform_vfprintf(FILE *stream, const char *format, va_list args) {
    return print_translated(format, [&](const char *translated) { return vfprintf(stream, translated, args); });
}
