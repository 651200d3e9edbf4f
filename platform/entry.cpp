// The runtime start-up: builds the wide arguments, runs wWinMain and exits with its result.
#include "platform/internal.h"
#include "platform/win32.h"

int main(int argc, char **argv) {
    wchar_t *command_line = platform_build_arguments(argc, argv);
    if (command_line == nullptr) return -1;
    return wWinMain(nullptr, nullptr, command_line, 0);
}
