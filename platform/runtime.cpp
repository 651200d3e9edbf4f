// Number parsing of the runtime, and the message box of a process that has no window.
#include "platform/win32.h"

#include <climits>
#include <cstdlib>
#include <cwctype>

// A value beyond the range of int saturates at INT_MAX or INT_MIN.
int _wtoi(const wchar_t *text) {
    if (text == nullptr) return 0;
    while (iswspace(static_cast<wint_t>(*text))) ++text;
    bool negative = false;
    if (*text == L'+' || *text == L'-') {
        negative = *text == L'-';
        ++text;
    }
    // Accumulated as a magnitude up to one past INT_MAX, which is exactly -INT_MIN.
    const long long limit = static_cast<long long>(INT_MAX) + (negative ? 1 : 0);
    long long magnitude = 0;
    for (; *text >= L'0' && *text <= L'9'; ++text) {
        magnitude = magnitude * 10 + (*text - L'0');
        if (magnitude > limit) magnitude = limit;
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

int64_t _strtoi64(const char *text, char **end, int base) { return strtoll(text, end, base); }

int MessageBoxA(void *, const char *text, const char *caption, DWORD) {
    if (platform_hooks.message_box != nullptr) return platform_hooks.message_box(text, caption);
    fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
    fflush(stderr);
    return IDOK;
}
