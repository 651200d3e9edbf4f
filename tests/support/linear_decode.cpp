#include "tests/support/linear_decode.h"

#include <gtest/gtest.h>

#include <set>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "host/output_picture.h"

int64_t reference_time_us(int64_t ts, int32_t num, int32_t den, int64_t start_offset_us) {
    // No timestamp counts as 0 less the start offset, as the host's wrapping products make it.
    if (ts == AV_NOPTS_VALUE) return -start_offset_us;
    return ts * num * 1000000 / den - start_offset_us;
}

AVCodecContext *open_reference_decoder(const AVStream *stream) {
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext *decoder = avcodec_alloc_context3(codec);
    if (decoder && avcodec_parameters_to_context(decoder, stream->codecpar) >= 0) {
        decoder->pkt_timebase = stream->time_base;
        decoder->thread_count = 1;
        if (avcodec_open2(decoder, codec, nullptr) >= 0) return decoder;
    }
    avcodec_free_context(&decoder);
    return nullptr;
}

namespace {

struct Decoding {
    AVFormatContext *input = nullptr;
    AVCodecContext *video = nullptr;
    AVCodecContext *audio = nullptr;
    SwrContext *resampler = nullptr;
    // The form the resampler converts from.
    AVSampleFormat format = AV_SAMPLE_FMT_NONE;
    int rate = 0;
    AVChannelLayout layout = {};
    AVFrame *frame = nullptr;
    AVPacket *packet = nullptr;
    int32_t video_index = -1;
    int32_t audio_index = -1;
    std::set<int64_t> key_packet_pts;  // of the video stream
};

void release(Decoding *d) {
    av_packet_free(&d->packet);
    av_frame_free(&d->frame);
    swr_free(&d->resampler);
    av_channel_layout_uninit(&d->layout);
    avcodec_free_context(&d->video);
    avcodec_free_context(&d->audio);
    avformat_close_input(&d->input);
}

bool keep_picture(const Decoding &d, const AVFrame *frame, LinearDecode *out) {
    const AVRational base = d.input->streams[d.video_index]->time_base;
    ReferencePicture picture;
    // A picture without a timestamp (the last of some MPEG-2 streams) is shown one picture after
    // the one before it, as the play output times it.
    const AVRational rate = d.input->streams[d.video_index]->avg_frame_rate;
    picture.timed = frame->best_effort_timestamp != AV_NOPTS_VALUE;
    if (picture.timed)
        picture.time_us = reference_time_us(frame->best_effort_timestamp, base.num, base.den, out->start_offset_us);
    else if (!out->pictures.empty() && rate.num > 0)
        picture.time_us = out->pictures.back().time_us + int64_t(1000000) * rate.den / rate.num;
    else picture.time_us = 0;
    picture.key = frame->key_frame != 0;
    picture.key_packet = frame->pts != AV_NOPTS_VALUE && d.key_packet_pts.count(frame->pts) != 0;
    picture.type = av_get_picture_type_char(frame->pict_type);
    picture.bgra.resize(size_t(out->width) * size_t(out->height) * 4);
    SwsContext *scaler = sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), out->width,
                                        out->height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!scaler) return false;
    follow_colour_description(scaler, frame);
    uint8_t *const planes[4] = {picture.bgra.data(), nullptr, nullptr, nullptr};
    const int strides[4] = {out->width * 4, 0, 0, 0};
    sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    sws_freeContext(scaler);
    out->pictures.push_back(std::move(picture));
    return true;
}

// Converts what the resampler still holds into the sound: at the end, and before a frame of
// another form.
bool flush_sound(const Decoding &d, LinearDecode *out) {
    std::vector<int16_t> converted(size_t(4096) * size_t(out->channels));
    uint8_t *planes[1] = {reinterpret_cast<uint8_t *>(converted.data())};
    int n;
    while ((n = swr_convert(d.resampler, planes, 4096, nullptr, 0)) > 0)
        out->pcm.insert(out->pcm.end(), converted.begin(), converted.begin() + ptrdiff_t(n) * out->channels);
    return n == 0;
}

// The resampler converts from the form of the frames given to it: the stream's own at the start,
// and each frame's own from a frame whose sample format, rate or channel layout differs on.
bool convert_from(Decoding *d, AVChannelLayout *layout, AVSampleFormat format, int rate, LinearDecode *out) {
    AVChannelLayout out_layout = {};
    av_channel_layout_default(&out_layout, out->channels);
    swr_free(&d->resampler);
    int r = swr_alloc_set_opts2(&d->resampler, &out_layout, AV_SAMPLE_FMT_S16, out->sample_rate, layout, format, rate,
                                0, nullptr);
    av_channel_layout_uninit(&out_layout);
    if (r < 0 || swr_init(d->resampler) < 0) return false;
    d->format = format;
    d->rate = rate;
    av_channel_layout_uninit(&d->layout);
    return av_channel_layout_copy(&d->layout, layout) == 0;
}

bool keep_sound(Decoding *d, AVFrame *frame, LinearDecode *out) {
    if (frame->format != d->format || frame->sample_rate != d->rate ||
        av_channel_layout_compare(&frame->ch_layout, &d->layout) != 0) {
        if (!flush_sound(*d, out) ||
            !convert_from(d, &frame->ch_layout, AVSampleFormat(frame->format), frame->sample_rate, out))
            return false;
    }
    // Room for what the converter still holds from earlier frames, which a rate change delays.
    int capacity = frame->nb_samples + 4096;
    std::vector<int16_t> converted(size_t(capacity) * size_t(out->channels));
    uint8_t *planes[1] = {reinterpret_cast<uint8_t *>(converted.data())};
    int n = swr_convert(d->resampler, planes, capacity, const_cast<const uint8_t **>(frame->extended_data),
                        frame->nb_samples);
    if (n < 0) return false;
    out->pcm.insert(out->pcm.end(), converted.begin(), converted.begin() + ptrdiff_t(n) * out->channels);
    return true;
}

// Sends packet (null: the end) and keeps every frame that comes out. A packet that does not decode
// gives nothing and the decoding goes on, as in the host: a recording cut in a stream begins with
// pieces of packets.
bool decode_packet(Decoding *d, AVCodecContext *decoder, const AVPacket *packet, LinearDecode *out) {
    if (avcodec_send_packet(decoder, packet) < 0) return packet != nullptr;
    for (;;) {
        int r = avcodec_receive_frame(decoder, d->frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return false;
        bool kept = decoder == d->video ? keep_picture(*d, d->frame, out) : keep_sound(d, d->frame, out);
        av_frame_unref(d->frame);
        if (!kept) return false;
    }
}

bool open_all(const std::string &path, Decoding *d, LinearDecode *out) {
    if (avformat_open_input(&d->input, path.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(d->input, nullptr) < 0) return false;
    out->start_offset_us = d->input->start_time == AV_NOPTS_VALUE ? 0 : d->input->start_time;
    out->duration_us = d->input->duration;
    d->video_index = av_find_best_stream(d->input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    d->audio_index = av_find_best_stream(d->input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (d->audio_index < 0) return false;
    if (d->video_index >= 0) {
        d->video = open_reference_decoder(d->input->streams[d->video_index]);
        if (!d->video) return false;
    }
    d->audio = open_reference_decoder(d->input->streams[d->audio_index]);
    if (!d->audio) return false;
    if (!convert_from(d, &d->audio->ch_layout, d->audio->sample_fmt, d->audio->sample_rate, out)) return false;
    d->frame = av_frame_alloc();
    d->packet = av_packet_alloc();
    return d->frame && d->packet;
}

// Counts the packet as a leading picture when it is shown before the last key packet but the
// first (*key_pts, AV_NOPTS_VALUE until the second key packet; *keys counts them).
void count_leading_picture(const AVPacket *packet, int32_t *keys, int64_t *key_pts, LinearDecode *out) {
    if (packet->flags & AV_PKT_FLAG_KEY) {
        if (++*keys > 1) *key_pts = packet->pts;
    } else if (*key_pts != AV_NOPTS_VALUE && packet->pts != AV_NOPTS_VALUE && packet->pts < *key_pts) {
        ++out->leading_pictures;
    }
}

bool decode_all(Decoding *d, LinearDecode *out) {
    const AVRational audio_base = d->input->streams[d->audio_index]->time_base;
    int32_t keys = 0;
    int64_t key_pts = AV_NOPTS_VALUE;
    while (av_read_frame(d->input, d->packet) >= 0) {
        bool ok = true;
        if (d->packet->stream_index == d->video_index) {
            count_leading_picture(d->packet, &keys, &key_pts, out);
            if (d->packet->flags & AV_PKT_FLAG_KEY) d->key_packet_pts.insert(d->packet->pts);
            ok = decode_packet(d, d->video, d->packet, out);
        } else if (d->packet->stream_index == d->audio_index) {
            int64_t time_us = reference_time_us(d->packet->pts, audio_base.num, audio_base.den, out->start_offset_us);
            out->audio_packets.push_back({time_us, int64_t(out->pcm.size()) / out->channels});
            ok = decode_packet(d, d->audio, d->packet, out);
        }
        av_packet_unref(d->packet);
        if (!ok) return false;
    }
    return (!d->video || decode_packet(d, d->video, nullptr, out)) && decode_packet(d, d->audio, nullptr, out) &&
           flush_sound(*d, out);
}

}  // namespace

bool decode_linearly(const std::string &path, int32_t width, int32_t height, int32_t sample_rate, int32_t channels,
                     LinearDecode *out) {
    *out = LinearDecode{};
    out->width = width;
    out->height = height;
    out->channels = channels;
    out->sample_rate = sample_rate;
    Decoding d;
    bool ok = open_all(path, &d, out) && decode_all(&d, out);
    release(&d);
    if (!ok) ADD_FAILURE() << "could not decode " << path << " linearly";
    return ok;
}
