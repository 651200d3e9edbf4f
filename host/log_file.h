// The run's log file, "korrinet_dec.log" in "Log Files" under the user's Documents folder.
#pragma once

#include <cstdarg>

// The FFmpeg log callback: writes levels 16, 24 and 32 behind their prefixes, one write per
// message; until the file exists, and when it cannot be created, also calls the default handler.
// Any thread.
void log_callback(void *object, int level, const char *format, va_list args);
// Creates the file (deleting an earlier run's) on its first call; later calls return at once.
void open_log_file();
