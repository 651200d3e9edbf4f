// The MODE_PROBE picture handler and the bitmap writer.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

// Pictures handed to save_picture in this run, written files or not. Main thread.
extern int64_t pictures_saved;

// Converts the picture to BGRA at the display size, writes it to picture_path, sets video_done.
void save_picture(AVFrame *frame);
// Writes the 54-byte header and dst_width × dst_height × 4 bytes of top-down BGRA pixels.
void write_bmp_file(const uint8_t *picture);
