// The wide argument vector and command line that the start-up hands to wWinMain.
#include "platform/internal.h"
#include "platform/win32.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

int platform_argc = 0;
wchar_t **platform_wargv = nullptr;

// Converts one argument in the current locale. A byte that does not convert there becomes the
// character of the same value, so no argument is refused and ASCII always stays as it is.
static wchar_t *widen_argument(const char *argument) {
    size_t bytes = strlen(argument);
    wchar_t *wide = static_cast<wchar_t *>(malloc((bytes + 1) * sizeof(wchar_t)));
    if (wide == nullptr) return nullptr;
    mbstate_t state = {};
    size_t count = 0;
    const char *next = argument;
    const char *end = argument + bytes;
    while (next < end) {
        wchar_t character;
        size_t used = mbrtowc(&character, next, static_cast<size_t>(end - next), &state);
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
            character = static_cast<wchar_t>(static_cast<unsigned char>(*next));
            used = 1;
            state = mbstate_t{};
        }
        wide[count++] = character;
        next += used;
    }
    wide[count] = L'\0';
    return wide;
}

wchar_t *platform_build_arguments(int argc, char **argv) {
    wchar_t **wide_arguments = static_cast<wchar_t **>(calloc(static_cast<size_t>(argc) + 1, sizeof(wchar_t *)));
    if (wide_arguments == nullptr) return nullptr;
    size_t command_line_length = 0;
    for (int i = 0; i < argc; ++i) {
        wide_arguments[i] = widen_argument(argv[i]);
        if (wide_arguments[i] == nullptr) return nullptr;
        if (i > 0) command_line_length += wcslen(wide_arguments[i]) + 1;
    }
    wchar_t *command_line = static_cast<wchar_t *>(malloc((command_line_length + 1) * sizeof(wchar_t)));
    if (command_line == nullptr) return nullptr;
    command_line[0] = L'\0';
    for (int i = 1; i < argc; ++i) {
        if (i > 1) wcscat(command_line, L" ");
        wcscat(command_line, wide_arguments[i]);
    }
    platform_argc = argc;
    platform_wargv = wide_arguments;
    return command_line;
}
