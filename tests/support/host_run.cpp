#include "tests/support/host_run.h"

HostLaunch host_launch(const std::string &home) {
    HostLaunch launch;
    launch.executable = host_executable_in(KORRINET_BINARY_DIR);
    launch.environment = {"HOME=" + home};
    launch.output_path = host_output_path(home);
    return launch;
}

std::string host_output_path(const std::string &home) {
    return home + "/host-output.txt";
}
