// Starting the host executable of this build from a process test.
#pragma once

#include <string>

#include "tools/parent.h"

// Launch settings for the host in a test: the executable in the build tree, HOME set to `home`
// (a scratch_directory, so that the log of parallel tests lands apart), and the host's standard
// output and error kept in host_output_path(home).
HostLaunch host_launch(const std::string &home);
// Where host_launch(home) keeps the host's standard output and error.
std::string host_output_path(const std::string &home);
