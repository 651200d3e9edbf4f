/*
 * Checks a ring's event handle with the platform test; a handle that fails it is logged with the
 * ring and event names before the fatal exit.
 */
#include "host/rings.h"

extern "C" {
#include <libavutil/log.h>
}

#include "host/fatal_exit.h"
#include "platform/win32.h"

void refuse_unusable_event(const char *ring, const char *event, uint32_t handle) {
    if (platform_is_event(static_cast<HANDLE>(handle))) return;
    av_log(nullptr, AV_LOG_ERROR, "The %s ring's %s event %d is not an event that can be waited on\n", ring, event,
           static_cast<HANDLE>(handle));
    fail_and_exit();
}
