// The classic single-picture deinterlacer: top-field rows kept, each bottom-field row replaced by
// the vertical filter (-1, 4, 2, 4, -1) / 8 over the five rows centred on it. Both modes
// deinterlace decoded frames through deinterlace_frame before converting them.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

// Deinterlaces a picture of pix_fmt and width × height into the planes of dst. Takes YUV420P,
// YUVJ420P, YUV422P, YUVJ422P, YUV444P, YUV411P and GRAY8 with both sizes multiples of 4;
// returns -1 and writes nothing otherwise, else 0.
int deinterlace_picture(uint8_t *const dst_data[4], const int dst_linesize[4], const uint8_t *const src_data[4],
                        const int src_linesize[4], int pix_fmt, int width, int height);
// With a buffer of the source picture's size: points frame's planes at a deinterlaced copy in
// it, or on failure logs "Deinterlacing failed\n" and switches deinterlacing off for the run.
// The picture is read and laid out by its own format, width and height.
void deinterlace_frame(AVFrame *frame, uint8_t *buffer);
// Bytes that deinterlace_frame needs for this picture (tight planes of its own format and size);
// negative for a format or size that has no layout.
int deinterlace_buffer_size(const AVFrame *frame);
