// What the sources of the platform layer share among themselves; not for callers of the layer.
#pragma once

// Keeps an errno value as the calling thread's last error, read back by GetLastError.
void platform_set_last_error(int error);
