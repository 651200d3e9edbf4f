// Pictures made by the tests themselves.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

// A picture with its own buffers, every plane filled with zeroes; row_align: the row stride is a
// multiple of it (0: the library's choice). Null, with a test failure, when there is no buffer.
AVFrame *make_picture(int pix_fmt, int width, int height, int row_align = 0);
