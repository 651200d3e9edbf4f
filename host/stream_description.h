// The source formats read from opened decoders, and the MODE_PROBE description of the streams.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

// Audio source format, written by read_audio_source_format on the main thread.
extern int32_t in_sample_fmt;
extern int32_t in_sample_rate;
extern int32_t in_channels;
extern int32_t in_channel_layout;  // low 32 bits of the decoder's layout, or of the default one
extern int32_t in_bits_per_sample;
extern int32_t in_frame_bytes;

// Video source format, written by read_video_source_format (MODE_PLAY replaces the geometry by the
// block's values at set-up; the snapshot replaces the source size by each picture's size).
extern int32_t dst_width;
extern int32_t dst_height;
extern int32_t src_width;
extern int32_t src_height;
// The size of the decoder's pictures: its picture size at open, then the size of the last picture
// the snapshot took. The source size starts as the coded size, which may be larger (rounded up to
// whole blocks), so a change of size is told from this one.
extern int32_t picture_width;
extern int32_t picture_height;
extern int32_t src_pix_fmt;
extern AVRational video_frame_rate;
extern AVRational video_time_base;

// Bits of one sample of one channel for an AVSampleFormat code; 0 for codes without a row.
int32_t sample_format_bits(int32_t sample_fmt);

struct DisplaySize {
    int32_t width;
    int32_t height;
};
// The display size for a w × h picture with sample aspect ratio num:den.
DisplaySize display_size(int32_t width, int32_t height, AVRational sample_aspect_ratio);
// The sample aspect ratio the file gives for the stream: the container's where it gives one (reduced),
// else the decoder's as it stands.
AVRational stream_sample_aspect_ratio(const AVStream *stream, const AVCodecContext *decoder);
// Writes the track label into a 32-byte field: the name up to the first '_', then " [x<k+1>]".
void format_track_label(char (&label)[32], const char *decoder_name, int32_t record);

void read_audio_source_format(AVCodecContext *decoder);
void describe_audio_track(AVStream *stream, AVCodecContext *decoder, int32_t record);
void read_video_source_format(AVCodecContext *decoder, AVStream *stream);
void describe_video_stream(AVStream *stream, AVCodecContext *decoder);
