// Names of parameterised test cases.
#pragma once

#include <string>

// A test name from a case's description: every character that is not a letter or a digit becomes
// '_', so that the name reads as the description in `ctest -N` and in a failure.
std::string case_name(const char *description);
