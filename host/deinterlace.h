// The classic single-picture deinterlacer: top-field rows kept, each bottom-field row replaced by
// the vertical filter (-1, 4, 2, 4, -1) / 8 over the five rows centred on it.
#pragma once

#include <cstdint>

// Deinterlaces a picture of pix_fmt and width × height into the planes of dst. Takes YUV420P,
// YUVJ420P, YUV422P, YUVJ422P, YUV444P, YUV411P and GRAY8 with both sizes multiples of 4;
// returns -1 and writes nothing otherwise, else 0.
int deinterlace_picture(uint8_t *const dst_data[4], const int dst_linesize[4], const uint8_t *const src_data[4],
                        const int src_linesize[4], int pix_fmt, int width, int height);
