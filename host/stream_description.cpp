/*
 * Reads the audio and video source formats of opened decoders into the process-wide globals above,
 * and for MODE_PROBE copies them into the shared block's track records and video fields. Each
 * describe_ function first calls its read_ function, so the globals always hold the last stream
 * described, and it then writes into block, which must already be mapped. display_size turns the
 * coded picture size and the stream's sample aspect ratio into the display size that other code
 * uses as dst_width × dst_height.
 */
#include "host/stream_description.h"

#include <climits>
#include <cstddef>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/rational.h>
}

#include "host/host_state.h"
#include "platform/win32.h"

// These stay 0 until read_audio_source_format runs for an opened audio decoder.
int32_t in_sample_fmt = 0;
int32_t in_sample_rate = 0;
int32_t in_channels = 0;
int32_t in_channel_layout = 0;
int32_t in_bits_per_sample = 0;
int32_t in_frame_bytes = 0;

int32_t dst_width = 0;
int32_t dst_height = 0;
int32_t src_width = 0;
int32_t src_height = 0;
int32_t picture_width = 0;
int32_t picture_height = 0;
int32_t src_pix_fmt = 0;
AVRational video_frame_rate = {0, 0};
AVRational video_time_base = {0, 0};

struct SampleFormatBits {
    AVSampleFormat format;
    int32_t bits;
};

// Planar and packed formats of one sample type have the same bits.
static const SampleFormatBits sample_format_table[] = {
    {AV_SAMPLE_FMT_U8, 8},    {AV_SAMPLE_FMT_S16, 16},  {AV_SAMPLE_FMT_S32, 32},  {AV_SAMPLE_FMT_FLT, 32},
    {AV_SAMPLE_FMT_DBL, 64},  {AV_SAMPLE_FMT_U8P, 8},   {AV_SAMPLE_FMT_S16P, 16}, {AV_SAMPLE_FMT_S32P, 32},
    {AV_SAMPLE_FMT_FLTP, 32}, {AV_SAMPLE_FMT_DBLP, 64}, {AV_SAMPLE_FMT_S64, 64},  {AV_SAMPLE_FMT_S64P, 64},
};

// A linear search of the table: an unknown code gives 0 bits, which makes in_frame_bytes 0 as
// well.
int32_t sample_format_bits(int32_t sample_fmt) {
    for (const SampleFormatBits &row : sample_format_table) {
        if (row.format == sample_fmt) return row.bits;
    }
    return 0;
}

// 32-bit arithmetic of the display size: products keep the low 32 bits and the division
// truncates toward zero, defined for every operand pair.
static int32_t wrapping_mul32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

static int32_t truncating_div32(int32_t numerator, int32_t denominator) {
    // Negating in unsigned arithmetic lets INT32_MIN ÷ -1 wrap to INT32_MIN instead of
    // overflowing; display_size never passes a zero divisor, since it returns early on num or den
    // 0.
    if (denominator == -1) return static_cast<int32_t>(0u - static_cast<uint32_t>(numerator));
    return numerator / denominator;
}

DisplaySize display_size(int32_t width, int32_t height, AVRational sample_aspect_ratio) {
    int32_t num = sample_aspect_ratio.num;
    int32_t den = sample_aspect_ratio.den;
    // A ratio with den 0 is as absent as one with num 0.
    if (num == 0 || den == 0 || (num == 1 && den == 1)) return {width, height};
    // The picture is widened when the ratio is above 1, else made taller; & ~1 rounds down to an
    // even size. For 720×576: at 16:15, 720×16÷15 = 768 ≥ 720 gives 768×576; at 8:9, 640 < 720, so
    // the height becomes 576×9÷8 = 648, giving 720×648.
    int32_t widened = truncating_div32(wrapping_mul32(width, num), den) & ~1;
    if (widened >= width) return {widened, height};
    return {width, truncating_div32(wrapping_mul32(height, den), num) & ~1};
}

void format_track_label(char (&label)[32], const char *decoder_name, int32_t record) {
    char suffix[32];
    // The +1 is done in 64 bits, so no record value can overflow. For example, "aac_latm" with
    // record 0 gives "aac [x1]".
    platform_sprintf(suffix, " [x%I64d]", static_cast<int64_t>(record) + 1);
    // Name part and suffix are cut together where the field ends, leaving room for the NUL.
    size_t length = 0;
    for (const char *c = decoder_name; *c && *c != '_' && length < sizeof(label) - 1; ++c) label[length++] = *c;
    for (const char *c = suffix; *c && length < sizeof(label) - 1; ++c) label[length++] = *c;
    label[length] = '\0';
}

// The low 32 bits of a layout given as a channel mask; any other kind of layout gives none.
static uint32_t low_mask_bits(const AVChannelLayout &layout) {
    // Unspecified or custom orders give 0, so read_audio_source_format falls back to the default
    // layout.
    return layout.order == AV_CHANNEL_ORDER_NATIVE ? static_cast<uint32_t>(layout.u.mask) : 0;
}

void read_audio_source_format(AVCodecContext *decoder) {
    in_sample_fmt = decoder->sample_fmt;
    in_bits_per_sample = sample_format_bits(in_sample_fmt);
    in_sample_rate = decoder->sample_rate;
    in_channels = decoder->ch_layout.nb_channels;
    uint32_t layout = low_mask_bits(decoder->ch_layout);
    // With no mask, the default layout for the channel count is used; where that has no native
    // mask either, the value stays 0.
    if (layout == 0) {
        AVChannelLayout default_layout;
        av_channel_layout_default(&default_layout, in_channels);
        layout = low_mask_bits(default_layout);
    }
    in_channel_layout = static_cast<int32_t>(layout);
    // For example, 2 channels of 16 bits give 2 × 16 ÷ 8 = 4 bytes per frame.
    in_frame_bytes = wrapping_mul32(in_channels, in_bits_per_sample) / 8;
}

void describe_audio_track(AVStream *, AVCodecContext *decoder, int32_t record) {
    read_audio_source_format(decoder);
    // The record is not range-checked here; the caller must keep it inside audio_tracks.
    AudioTrackRecord &track = block->audio_tracks[record];
    track.sample_fmt = in_sample_fmt;
    track.sample_rate = in_sample_rate;
    track.channels = in_channels;
    track.valid = 1;
    track.bits_per_sample = in_bits_per_sample;
    format_track_label(track.label, decoder->codec->name, record);
}

AVRational stream_sample_aspect_ratio(const AVStream *stream, const AVCodecContext *decoder) {
    AVRational container = stream->sample_aspect_ratio;
    // The container's ratio is used only when both parts are positive. The decoder's ratio is
    // returned unreduced and may be 0:1, which display_size treats as square pixels.
    if (container.num > 0 && container.den > 0) {
        av_reduce(&container.num, &container.den, container.num, container.den, INT_MAX);
        return container;
    }
    return decoder->sample_aspect_ratio;
}

void read_video_source_format(AVCodecContext *decoder, AVStream *stream) {
    DisplaySize size = display_size(decoder->width, decoder->height, stream_sample_aspect_ratio(stream, decoder));
    dst_width = size.width;
    dst_height = size.height;
    src_width = decoder->coded_width;
    src_height = decoder->coded_height;
    picture_width = decoder->width;
    picture_height = decoder->height;
    src_pix_fmt = decoder->pix_fmt;
    // The frame rate and time base are kept for the output timing, which builds its frame grid
    // from them.
    video_frame_rate = stream->r_frame_rate;
    video_time_base = stream->time_base;
}

void describe_video_stream(AVStream *stream, AVCodecContext *decoder) {
    read_video_source_format(decoder, stream);
    block->video_available = 1;
    block->video_pix_fmt = src_pix_fmt;
    block->display_width = dst_width;
    block->display_height = dst_height;
    block->source_width = src_width;
    block->source_height = src_height;
    block->frame_rate_num = video_frame_rate.num;
    block->frame_rate_den = video_frame_rate.den;
}
