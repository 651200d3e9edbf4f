#include "tests/support/case_names.h"

#include <cctype>

std::string case_name(const char *description) {
    std::string name;
    for (const char *p = description; *p; p++) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}
