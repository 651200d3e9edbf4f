// Arbitrary bytes as a format: the translation must stay inside the format and its 2048-byte
// buffer, and return either the buffer holding a terminated text or the empty format. Each input
// is also tried repeated to just past the buffer's size, so that short inputs reach its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compat/compat.h"
#include "platform/win32.h"

static int silent_message_box(const char *, const char *) { return 1; }

static void check_translation(const std::vector<char> &format) {
    // Exactly the buffer's size on the heap, so a write past it is caught.
    std::vector<char> output(PRINTF_FORMAT_BUFFER_BYTES);
    const char *result = translate_printf_format(format.data(), output.data());
    if (result != output.data() && result != empty_format) {
        std::abort();
    }
    if (result == output.data() && std::memchr(output.data(), '\0', output.size()) == nullptr) {
        std::abort();
    }
    // Text without conversions is copied unchanged whenever it fits.
    const size_t length = std::strlen(format.data());
    if (std::strchr(format.data(), '%') == nullptr && length < PRINTF_FORMAT_BUFFER_BYTES &&
        (result != output.data() || std::strcmp(result, format.data()) != 0)) {
        std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    platform_hooks.message_box = silent_message_box;
    std::vector<char> format(data, data + size);
    format.push_back('\0');
    check_translation(format);
    if (size == 0) {
        return 0;
    }
    std::vector<char> repeated;
    const size_t repeated_length = PRINTF_FORMAT_BUFFER_BYTES - 8 + size;
    while (repeated.size() < repeated_length) {
        repeated.push_back(static_cast<char>(data[repeated.size() % size]));
    }
    repeated.push_back('\0');
    check_translation(repeated);
    return 0;
}
