// Names of parameterised test cases.
#pragma once

#include <string>

// A test name from a case's description: a minus sign (a '-' that begins a number) becomes
// "minus_", every other character that is not a letter or a digit '_', so that the name reads as
// the description in `ctest -N` and in a failure, and -7000 is told from 7000.
std::string case_name(const char *description);
