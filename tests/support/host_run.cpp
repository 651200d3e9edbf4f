/*
 * Builds what a process test needs to start the host and read its results afterwards: the watchdog
 * time-out, launch settings with HOME set to a scratch folder, and the paths of the host's output
 * and log under that HOME.
 */
#include "tests/support/host_run.h"

#include <cstdlib>

constexpr int32_t HOST_RUN_TIMEOUT_MS = 60000;

int32_t host_run_timeout_ms() {
    const char *text = std::getenv("KORRINET_TIMEOUT_SCALE");
    // An unset variable counts as 1, and text atof cannot read gives 0, which also leaves one
    // minute; e.g. a scale of 2.5 gives 150000 ms and 45 gives 1800000 ms.
    const double scale = text ? std::atof(text) : 1.0;
    // Kept below the 32-bit range of the time-out.
    if (scale <= 1.0) return HOST_RUN_TIMEOUT_MS;
    return scale >= 30.0 ? 30 * HOST_RUN_TIMEOUT_MS : static_cast<int32_t>(HOST_RUN_TIMEOUT_MS * scale);
}

HostLaunch host_launch(const std::string &home) {
    HostLaunch launch;
    launch.executable = host_executable_in(KORRINET_BINARY_DIR);
    launch.environment = {"HOME=" + home};
    launch.output_path = host_output_path(home);
    return launch;
}

std::string host_output_path(const std::string &home) { return home + "/host-output.txt"; }

std::string host_log_path(const std::string &home) { return home + "/Documents/Log Files/korrinet_dec.log"; }
