// Output pictures of the display size (dst_width × dst_height in OUTPUT_PIXEL_FORMAT) made from
// decoded pictures: by a copy where the decoder's picture already has that format and size, by a
// converter otherwise. Both modes write them, the play mode into slots, the probe mode into files.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

// Whether a picture of width × height in format is copied rather than converted.
bool is_output_picture(int32_t width, int32_t height, int32_t format);
// A bicubic converter from pictures of width × height in format to output pictures, or null when
// none can be made for them.
SwsContext *make_output_converter(int32_t width, int32_t height, int32_t format);
// Copies a frame that is_output_picture into out, rows back to back, whatever its line size.
void copy_output_picture(const AVFrame *frame, uint8_t *out);
// Sets the converter's colour description to the frame's own matrix and range, where the decoder
// reports them for a YCbCr picture; an unreported one takes the converter's starting value
// (BT.601 coefficients; full range for the JPEG formats, limited for the others). Only a
// description that differs from the converter's current one is applied.
void follow_colour_description(SwsContext *converter, const AVFrame *frame);
// Converts the frame into out with a converter made for the frame's geometry, in the frame's
// colour description.
void convert_output_picture(SwsContext *converter, const AVFrame *frame, uint8_t *out);
