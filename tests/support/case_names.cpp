/*
 * Builds a test name from a case description, one character at a time.
 */
#include "tests/support/case_names.h"

#include <cctype>

std::string case_name(const char *description) {
    std::string name;
    for (const char *p = description; *p; p++) {
        const bool starts_word = p == description || !std::isalnum(static_cast<unsigned char>(p[-1]));
        // So "to -7000 ms" gives "to_minus_7000_ms", while "a-1" gives "a_1".
        if (*p == '-' && starts_word && std::isdigit(static_cast<unsigned char>(p[1]))) name += "minus_";
        else name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}
