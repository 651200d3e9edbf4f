/*
 * Allocates a test picture with buffers of its own and fills them with zeroes.
 */
#include "tests/support/pictures.h"

#include <gtest/gtest.h>

#include <cstring>

AVFrame *make_picture(int pix_fmt, int width, int height, int row_align) {
    AVFrame *frame = av_frame_alloc();
    frame->format = pix_fmt;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame, row_align) < 0) {
        ADD_FAILURE() << "no buffer for a picture of format " << pix_fmt;
        av_frame_free(&frame);
        return nullptr;
    }
    // Zeroes each whole buffer rather than the visible rows, so row padding is zero too; the loop
    // stops at the first empty buffer slot.
    for (int plane = 0; plane < AV_NUM_DATA_POINTERS && frame->buf[plane]; ++plane)
        std::memset(frame->buf[plane]->data, 0, frame->buf[plane]->size);
    return frame;
}
