// The MODE_PROBE picture handler and the bitmap writer; deinterlace_frame serves both modes.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

// Converts the picture to BGRA at the display size, writes it to picture_path, sets video_done.
void save_picture(AVFrame *frame);
// Writes the 54-byte header and dst_width × dst_height × 4 bytes of top-down BGRA pixels.
void write_bmp_file(const uint8_t *picture);
// With a buffer of the source picture's size: points frame's planes at a deinterlaced copy in
// it, or on failure logs "Deinterlacing failed\n" and switches deinterlacing off for the run.
// The picture is read and laid out by its own format, width and height.
void deinterlace_frame(AVFrame *frame, uint8_t *buffer);
// Bytes that deinterlace_frame needs for this picture (tight planes of its own format and size);
// negative for a format or size that has no layout.
int deinterlace_buffer_size(const AVFrame *frame);
