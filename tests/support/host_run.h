// Starting the host executable of this build from a process test.
#pragma once

#include <cstdint>
#include <string>

#include "tools/parent.h"

// What a host run in a test may take before it is killed: a minute, times KORRINET_TIMEOUT_SCALE
// when that is set to a number above 1, at most 30 (for slow machines and sanitizer builds); ctest's
// time-out of each test is scaled alike (tests/scaled_timeouts.cmake.in). A watchdog against a
// hang, never a measure of speed.
int32_t host_run_timeout_ms();

// Launch settings for the host in a test: the executable in the build tree, HOME set to `home`
// (a scratch_directory, so that the log of parallel tests lands apart), and the host's standard
// output and error kept in host_output_path(home).
HostLaunch host_launch(const std::string &home);
// Where host_launch(home) keeps the host's standard output and error.
std::string host_output_path(const std::string &home);
// Where the host writes its log when HOME is home.
std::string host_log_path(const std::string &home);
