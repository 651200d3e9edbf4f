// The runtime start-up: ties the process to its parent's, builds the wide arguments, runs wWinMain
// and exits with its result.
#include "platform/internal.h"
#include "platform/win32.h"

int main(int argc, char **argv) {
    platform_end_with_parent();
    wchar_t *command_line = platform_build_arguments(argc, argv);
    if (command_line == nullptr) return -1;
    return wWinMain(nullptr, nullptr, command_line, 0);
}
