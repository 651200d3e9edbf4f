// What the sources of the platform layer share among themselves; not for callers of the layer.
#pragma once

// Keeps an errno value as the calling thread's last error, read back by GetLastError.
void platform_set_last_error(int error);

// Fills platform_argc and platform_wargv from main's arguments, each converted in the current
// locale, and returns the command line: the arguments after the program name, separated by
// single spaces. Null when memory runs out. Called once, by the start-up.
wchar_t *platform_build_arguments(int argc, char **argv);

// Ends the process as soon as the process that started it has gone (killed, crashed, or ended
// without waiting), whatever its threads are doing; the end of one of the parent's threads alone
// does not. Called once, by the start-up, before anything else. A parent that is gone before the
// process reads it at the start cannot be told from the one that took it over.
void platform_end_with_parent();
