/*
 * Turns decoded pictures into display-size output pictures, either by a plain copy or through a
 * converter from make_output_converter. convert_output_picture runs the converter after
 * follow_colour_description has set its source matrix and range from the frame. The converter
 * keeps that description between calls, so it is changed only when a frame's differs.
 */
#include "host/output_picture.h"

#include <cstddef>
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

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
    // Output rows are packed: with dst_width 1280 a row is 5120 bytes, and a frame whose line size
    // is also 5120 is one block, copied in a single call.
    int row_bytes = dst_width * OUTPUT_BYTES_PER_PIXEL;
    if (frame->linesize[0] == row_bytes) {
        std::memcpy(out, frame->data[0], static_cast<size_t>(row_bytes) * static_cast<size_t>(dst_height));
        return;
    }
    // A padded frame, say with line size 5184, is copied row by row, leaving the padding behind.
    const uint8_t *row = frame->data[0];
    for (int32_t y = 0; y < dst_height; y++, row += frame->linesize[0], out += row_bytes)
        std::memcpy(out, row, static_cast<size_t>(row_bytes));
}

struct MatrixCoefficients {
    AVColorSpace matrix;
    int coefficients;  // SWS_CS_*
};

// The matrices a picture's colour is followed in; any other, unspecified included, keeps the
// converter's default.
static const MatrixCoefficients matrix_table[] = {
    {AVCOL_SPC_BT709, SWS_CS_ITU709},        {AVCOL_SPC_FCC, SWS_CS_FCC},
    {AVCOL_SPC_BT470BG, SWS_CS_ITU601},      {AVCOL_SPC_SMPTE170M, SWS_CS_SMPTE170M},
    {AVCOL_SPC_SMPTE240M, SWS_CS_SMPTE240M}, {AVCOL_SPC_BT2020_NCL, SWS_CS_BT2020},
};

// A linear search; a matrix not listed, unspecified included, returns SWS_CS_DEFAULT.
static int matrix_coefficients(AVColorSpace matrix) {
    for (const MatrixCoefficients &row : matrix_table) {
        if (row.matrix == matrix) return row.coefficients;
    }
    return SWS_CS_DEFAULT;
}

// The converter takes the JPEG formats as full range from the start.
static bool is_full_range_format(int32_t format) {
    return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
           format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}

// Matrix and range describe pictures of luma and two colour differences only.
static bool is_ycbcr_format(int32_t format) {
    // An unknown format has no descriptor and counts as not YCbCr; RGB and palette formats are
    // excluded by their flags, grey by the component count.
    const AVPixFmtDescriptor *descriptor = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return descriptor != nullptr && descriptor->nb_components >= 3 &&
           (descriptor->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) == 0;
}

void follow_colour_description(SwsContext *converter, const AVFrame *frame) {
    if (!is_ycbcr_format(frame->format)) return;
    int *matrix = nullptr;
    int *output_matrix = nullptr;
    int full_range = 0;
    int output_full_range = 0;
    int brightness = 0;
    int contrast = 0;
    int saturation = 0;
    // The current details are read first so that the output side, brightness, contrast and
    // saturation are written back unchanged; a converter that cannot report them is left alone.
    if (sws_getColorspaceDetails(converter, &matrix, &full_range, &output_matrix, &output_full_range, &brightness,
                                 &contrast, &saturation) < 0)
        return;
    const int *wanted_matrix = sws_getCoefficients(matrix_coefficients(frame->colorspace));
    // A range the frame states wins; an unspecified one follows the format, so YUVJ420P gives 1
    // and YUV420P gives 0.
    int wanted_full_range = frame->color_range == AVCOL_RANGE_JPEG   ? 1
                            : frame->color_range == AVCOL_RANGE_MPEG ? 0
                                                                     : is_full_range_format(frame->format);
    // Both tables hold four coefficients; an unchanged description skips the set call for that
    // frame.
    if (full_range == wanted_full_range && std::memcmp(matrix, wanted_matrix, 4 * sizeof(int)) == 0) return;
    sws_setColorspaceDetails(converter, wanted_matrix, wanted_full_range, output_matrix, output_full_range, brightness,
                             contrast, saturation);
}

void convert_output_picture(SwsContext *converter, const AVFrame *frame, uint8_t *out) {
    // One packed plane whose stride is exactly one row, the layout copy_output_picture also
    // writes.
    uint8_t *const planes[4] = {out, nullptr, nullptr, nullptr};
    const int strides[4] = {dst_width * OUTPUT_BYTES_PER_PIXEL, 0, 0, 0};
    follow_colour_description(converter, frame);
    sws_scale(converter, frame->data, frame->linesize, 0, frame->height, planes, strides);
}
