#include "host/output_picture.h"

#include <cstddef>
#include <cstring>

#include "host/stream_description.h"
#include "host/rings.h"

bool is_output_picture(int32_t width, int32_t height, int32_t format) {
    return width == dst_width && height == dst_height && format == OUTPUT_PIXEL_FORMAT;
}

SwsContext *make_output_converter(int32_t width, int32_t height, int32_t format) {
    // The converter's set-up aborts the process on a format code it does not know instead of
    // failing, so such a picture gets no converter at all.
    auto source_format = static_cast<AVPixelFormat>(format);
    if (!sws_isSupportedInput(source_format)) return nullptr;
    return sws_getContext(width, height, source_format, dst_width, dst_height, OUTPUT_PIXEL_FORMAT, SWS_BICUBIC,
                          nullptr, nullptr, nullptr);
}

void copy_output_picture(const AVFrame *frame, uint8_t *out) {
    int row_bytes = dst_width * OUTPUT_BYTES_PER_PIXEL;
    if (frame->linesize[0] == row_bytes) {
        std::memcpy(out, frame->data[0], static_cast<size_t>(row_bytes) * static_cast<size_t>(dst_height));
        return;
    }
    const uint8_t *row = frame->data[0];
    for (int32_t y = 0; y < dst_height; y++, row += frame->linesize[0], out += row_bytes)
        std::memcpy(out, row, static_cast<size_t>(row_bytes));
}

void convert_output_picture(SwsContext *converter, const AVFrame *frame, uint8_t *out) {
    uint8_t *const planes[4] = {out, nullptr, nullptr, nullptr};
    const int strides[4] = {dst_width * OUTPUT_BYTES_PER_PIXEL, 0, 0, 0};
    sws_scale(converter, frame->data, frame->linesize, 0, frame->height, planes, strides);
}
