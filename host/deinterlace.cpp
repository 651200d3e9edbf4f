/*
 * Deinterlaces a decoded frame into a buffer the caller supplies, sized by
 * deinterlace_buffer_size, then points the frame's planes at it. deinterlace_frame lays out tight
 * planes in that buffer, deinterlace_picture picks the chroma shifts for the format, and
 * deinterlace_plane filters each plane. A format or size it cannot take clears the shared
 * deinterlace_enabled.
 */
#include "host/deinterlace.h"

#include <cstddef>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

#include "host/host_state.h"

// Filters one plane out of place: even rows are copied, each odd row y becomes
// (-r[y-2] + 4 r[y-1] + 2 r[y] + 4 r[y+1] - r[y+2] + 4) >> 3, clamped to 0..255, where rows above
// the top repeat row 0 and rows below the bottom repeat the last row.
static void deinterlace_plane(uint8_t *dst, int dst_linesize, const uint8_t *src, int src_linesize, int width,
                              int height) {
    // Clamping lets rows near the edges read the edge row instead of outside the plane: for height
    // 4, row 3 uses row 3 as both y+1 and y+2.
    auto row = [&](int y) {
        if (y < 0) y = 0;
        if (y > height - 1) y = height - 1;
        return src + static_cast<ptrdiff_t>(y) * src_linesize;
    };
    for (int y = 0; y < height; ++y) {
        uint8_t *out = dst + static_cast<ptrdiff_t>(y) * dst_linesize;
        const uint8_t *centre = row(y);
        if (y % 2 == 0) {
            for (int x = 0; x < width; ++x) out[x] = centre[x];
            continue;
        }
        const uint8_t *above2 = row(y - 2);
        const uint8_t *above1 = row(y - 1);
        const uint8_t *below1 = row(y + 1);
        const uint8_t *below2 = row(y + 2);
        for (int x = 0; x < width; ++x) {
            // With every tap 200: -200+800+400+800-200+4 = 1604, and 1604 >> 3 = 200. The largest
            // sum, 10*255+4 = 2554, gives 319, which is clamped to 255; a negative result is
            // clamped to 0.
            int sum = -above2[x] + 4 * above1[x] + 2 * centre[x] + 4 * below1[x] - below2[x] + 4;
            int value = sum >> 3;
            out[x] = static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
        }
    }
}

int deinterlace_picture(uint8_t *const dst_data[4], const int dst_linesize[4], const uint8_t *const src_data[4],
                        const int src_linesize[4], int pix_fmt, int width, int height) {
    // Chroma planes are the luma size divided by these shifts; GRAY8 has no chroma planes.
    int planes = 3;
    int chroma_width_shift = 0;
    int chroma_height_shift = 0;
    switch (pix_fmt) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P:
        chroma_width_shift = 1;
        chroma_height_shift = 1;
        break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P:
        chroma_width_shift = 1;
        break;
    case AV_PIX_FMT_YUV444P:
        break;
    case AV_PIX_FMT_YUV411P:
        chroma_width_shift = 2;
        break;
    case AV_PIX_FMT_GRAY8:
        planes = 1;
        break;
    default:
        return -1;
    }
    // Multiples of 4 keep every shifted plane size exact, e.g. 720 >> 2 = 180 for YUV411P chroma,
    // so no column or row is dropped.
    if (width % 4 != 0 || height % 4 != 0) return -1;

    for (int plane = 0; plane < planes; ++plane) {
        // For a 640×480 YUV420P picture, planes 1 and 2 are 320×240.
        int plane_width = plane == 0 ? width : width >> chroma_width_shift;
        int plane_height = plane == 0 ? height : height >> chroma_height_shift;
        deinterlace_plane(dst_data[plane], dst_linesize[plane], src_data[plane], src_linesize[plane], plane_width,
                          plane_height);
    }
    return 0;
}

int deinterlace_buffer_size(const AVFrame *frame) {
    // Alignment 1 gives tight rows, the same layout deinterlace_frame fills.
    return av_image_get_buffer_size(static_cast<AVPixelFormat>(frame->format), frame->width, frame->height, 1);
}

void deinterlace_frame(AVFrame *frame, uint8_t *buffer) {
    uint8_t *data[4] = {};
    int linesize[4] = {};
    av_image_fill_arrays(data, linesize, buffer, static_cast<AVPixelFormat>(frame->format), frame->width, frame->height,
                         1);
    if (deinterlace_picture(data, linesize, frame->data, frame->linesize, frame->format, frame->width, frame->height) <
        0) {
        av_log(nullptr, AV_LOG_WARNING, "Deinterlacing failed\n");
        deinterlace_enabled = 0;
        return;
    }
    // Only the pointers change and the frame's buffer references are untouched, so buffer must
    // stay alive while these planes are read.
    for (int i = 0; i < 4; ++i) {
        frame->data[i] = data[i];
        frame->linesize[i] = linesize[i];
    }
}
