// The floor of the decoding work: decodes one media file's best video and best audio stream,
// each through its own demuxer as the host does, with single-threaded decoders, converts every
// picture with bicubic scaling to BGRA at the output size and every audio frame to interleaved
// signed 16-bit PCM at the output rate and channel count, and writes nothing. Both sides run one
// after the other on the calling thread, so the process does the work and nothing else.
//
// Usage: limit <media-file> [out_width out_height out_sample_rate out_channels]
// Prints "pictures <n> pcm_bytes <n>" on success; exit code 1 on any failure.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

// Output capacity of one resampling call, in sample frames; larger frames are drained in steps.
constexpr int PCM_CAPACITY_FRAMES = 65536;

// The target of both conversions. Without the four optional arguments main uses 1280x720 at 44100
// Hz with 2 channels; the width and height are always 1 to 16384.
struct OutputFormat {
    int width;
    int height;
    int sample_rate;
    int channels;
};

// One demuxer with its chosen stream and an opened single-threaded decoder.
struct DecodeSide {
    AVFormatContext *input;
    AVCodecContext *decoder;
    int stream_index;
};

// The scaler is cached together with the source width, height and format it was made for. Every
// picture is scaled into the one BGRA buffer `picture`, which is overwritten and never read;
// `planes` and `strides` describe that buffer.
struct VideoConversion {
    SwsContext *scaler;
    int src_width;
    int src_height;
    int src_format;
    uint8_t *picture;
    uint8_t *planes[4];
    int strides[4];
    int64_t pictures;
};

// The resampler is made from the first decoded audio frame. `pcm` holds PCM_CAPACITY_FRAMES sample
// frames of `frame_bytes` each, and `pcm_bytes` totals the bytes converted.
struct AudioConversion {
    SwrContext *resampler;
    uint8_t *pcm;
    int frame_bytes;
    int64_t pcm_bytes;
};

// Returns -1 when the file or the decoder cannot be opened. Returns 0 when the file has no stream
// of this type, leaving `decoder` null. Returns 1 when ready. Each call opens the file anew, so
// video and audio get separate demuxers.
static int open_side(const char *path, AVMediaType type, DecodeSide *side) {
    side->input = nullptr;
    side->decoder = nullptr;
    side->stream_index = -1;
    if (avformat_open_input(&side->input, path, nullptr, nullptr) < 0) return -1;
    if (avformat_find_stream_info(side->input, nullptr) < 0) return -1;
    const AVCodec *codec = nullptr;
    int index = av_find_best_stream(side->input, type, -1, -1, &codec, 0);
    if (index < 0 || codec == nullptr) return 0;
    AVStream *stream = side->input->streams[index];
    side->decoder = avcodec_alloc_context3(codec);
    if (side->decoder == nullptr) return -1;
    if (avcodec_parameters_to_context(side->decoder, stream->codecpar) < 0) return -1;
    // The decoder reads packet timestamps in the stream's time base.
    side->decoder->pkt_timebase = stream->time_base;
    // Keeps the decoder to the calling thread, as the benchmark requires.
    side->decoder->thread_count = 1;
    if (avcodec_open2(side->decoder, codec, nullptr) < 0) return -1;
    side->stream_index = index;
    return 1;
}

// The converter follows the picture's own geometry; it is remade only when that changes.
static int convert_picture(VideoConversion *video, const AVFrame *frame, const OutputFormat *out) {
    // The scaler is rebuilt for the first picture and for any change of size or pixel format.
    // Otherwise the cached one is reused.
    if (video->scaler == nullptr || frame->width != video->src_width || frame->height != video->src_height ||
        frame->format != video->src_format) {
        sws_freeContext(video->scaler);
        video->scaler = sws_getContext(frame->width, frame->height, (AVPixelFormat)frame->format, out->width,
                                       out->height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (video->scaler == nullptr) return -1;
        video->src_width = frame->width;
        video->src_height = frame->height;
        video->src_format = frame->format;
    }
    // The whole picture is converted to the full output size, from row 0 to its last row.
    sws_scale(video->scaler, frame->data, frame->linesize, 0, frame->height, video->planes, video->strides);
    ++video->pictures;
    return 0;
}

static int convert_audio(AudioConversion *audio, const AVFrame *frame, AVCodecContext *decoder,
                         const OutputFormat *out) {
    // The resampler is built only once. Later frames of another rate, format or layout are fed to
    // this same resampler.
    if (audio->resampler == nullptr) {
        AVChannelLayout out_layout;
        av_channel_layout_default(&out_layout, out->channels);
        AVChannelLayout in_layout;
        // A layout with unspecified order gets the default layout for its channel count.
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&in_layout, frame->ch_layout.nb_channels);
        else if (av_channel_layout_copy(&in_layout, &frame->ch_layout) < 0) return -1;
        // The decoder is passed as the logging context for the resampler.
        if (swr_alloc_set_opts2(&audio->resampler, &out_layout, AV_SAMPLE_FMT_S16, out->sample_rate, &in_layout,
                                (AVSampleFormat)frame->format, frame->sample_rate, 0, decoder) < 0 ||
            swr_init(audio->resampler) < 0) {
            av_channel_layout_uninit(&in_layout);
            return -1;
        }
        av_channel_layout_uninit(&in_layout);
    }
    const uint8_t **input = (const uint8_t **)frame->extended_data;
    int count = frame->nb_samples;
    // A call that fills all 65536 output frames may leave converted sound behind. Calls without
    // input then follow until one returns less than the capacity.
    for (;;) {
        int converted = swr_convert(audio->resampler, &audio->pcm, PCM_CAPACITY_FRAMES, input, count);
        if (converted < 0) return -1;
        audio->pcm_bytes += (int64_t)converted * audio->frame_bytes;
        if (converted < PCM_CAPACITY_FRAMES) return 0;
        input = nullptr;
        count = 0;
    }
}

static int handle_frame(AVMediaType type, VideoConversion *video, AudioConversion *audio, const AVFrame *frame,
                        AVCodecContext *decoder, const OutputFormat *out) {
    // Every type other than video is handled as audio.
    return type == AVMEDIA_TYPE_VIDEO ? convert_picture(video, frame, out) : convert_audio(audio, frame, decoder, out);
}

// Receives every frame the decoder has ready; decoding errors of single packets are skipped, as
// a player would.
static int drain_frames(AVMediaType type, DecodeSide *side, AVFrame *frame, VideoConversion *video,
                        AudioConversion *audio, const OutputFormat *out) {
    for (;;) {
        int result = avcodec_receive_frame(side->decoder, frame);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return 0;
        if (result < 0) return 0;
        int handled = handle_frame(type, video, audio, frame, side->decoder, out);
        // The frame is released before the result is checked, so its buffers are freed even on
        // failure. It is then reused by the next receive.
        av_frame_unref(frame);
        if (handled < 0) return -1;
    }
}

static int decode_side(AVMediaType type, DecodeSide *side, VideoConversion *video, AudioConversion *audio,
                       const OutputFormat *out) {
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    if (packet == nullptr || frame == nullptr) return -1;
    int result = 0;
    // Packets of the other streams are read and dropped. The loop ends at the end of the file, on
    // a read error, or on a failed conversion.
    while (result == 0 && av_read_frame(side->input, packet) >= 0) {
        if (packet->stream_index == side->stream_index) {
            // The send result is ignored. A rejected packet simply yields no frames in the drain
            // that follows.
            avcodec_send_packet(side->decoder, packet);
            result = drain_frames(type, side, frame, video, audio, out);
        }
        av_packet_unref(packet);
    }
    if (result == 0) {
        // A null packet puts the decoder in draining mode, so frames it still holds come out
        // before the final drain ends at EOF.
        avcodec_send_packet(side->decoder, nullptr);
        result = drain_frames(type, side, frame, video, audio, out);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    return result;
}

// Accepts only a whole decimal number from 1 to 16384. For example, "720px" fails because `end`
// stops at 'p', and "0" fails the range check.
static int parse_dimension(const char *text, int *value) {
    char *end = nullptr;
    long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed <= 0 || parsed > 16384) return -1;
    *value = (int)parsed;
    return 0;
}

int main(int argc, char **argv) {
    OutputFormat out = {1280, 720, 44100, 2};
    if (argc != 2 && argc != 6) {
        std::fprintf(stderr, "usage: %s <media-file> [out_width out_height out_sample_rate out_channels]\n", argv[0]);
        return 1;
    }
    // The sample rate and channel count are read with sscanf, which ignores trailing text:
    // "44100Hz" gives 44100. The channel count must be 1 to 64.
    if (argc == 6 && (parse_dimension(argv[2], &out.width) < 0 || parse_dimension(argv[3], &out.height) < 0 ||
                      std::sscanf(argv[4], "%d", &out.sample_rate) != 1 || out.sample_rate <= 0 ||
                      std::sscanf(argv[5], "%d", &out.channels) != 1 || out.channels <= 0 || out.channels > 64)) {
        std::fprintf(stderr, "bad output format\n");
        return 1;
    }
    // Only library errors are printed, so the output is just the result line.
    av_log_set_level(AV_LOG_ERROR);

    VideoConversion video = {};
    AudioConversion audio = {};
    // BGRA is 4 bytes per pixel with alignment 1. For example, 1280x720 gives 3686400 bytes.
    int picture_bytes = av_image_get_buffer_size(AV_PIX_FMT_BGRA, out.width, out.height, 1);
    video.picture = (uint8_t *)av_malloc(picture_bytes);
    audio.frame_bytes = 2 * out.channels;
    // With the default stereo output, 65536 frames of 4 bytes make 262144 bytes.
    audio.pcm = (uint8_t *)av_malloc((size_t)PCM_CAPACITY_FRAMES * audio.frame_bytes);
    if (video.picture == nullptr || audio.pcm == nullptr) return 1;
    // BGRA has one plane; its stride is width*4, which is 5120 at the default width.
    av_image_fill_arrays(video.planes, video.strides, video.picture, AV_PIX_FMT_BGRA, out.width, out.height, 1);

    // Video is decoded to the end first, then audio, one after the other on this thread.
    const AVMediaType types[2] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO};
    int opened = 0;
    for (AVMediaType type : types) {
        DecodeSide side;
        int result = open_side(argv[1], type, &side);
        if (result < 0) {
            std::fprintf(stderr, "cannot open %s\n", argv[1]);
            return 1;
        }
        // A file lacking one of the two stream types is still decoded. Only a file with neither
        // fails.
        if (result == 0) continue;
        ++opened;
        if (decode_side(type, &side, &video, &audio, &out) < 0) {
            std::fprintf(stderr, "conversion failed\n");
            return 1;
        }
        // Each side's demuxer and decoder are closed after use. The scaler and resampler stay
        // until the end of main.
        avcodec_free_context(&side.decoder);
        avformat_close_input(&side.input);
    }
    if (opened == 0) {
        std::fprintf(stderr, "no stream to decode in %s\n", argv[1]);
        return 1;
    }
    // The counts are int64_t, printed with the portable PRId64 macro.
    std::printf("pictures %" PRId64 " pcm_bytes %" PRId64 "\n", video.pictures, audio.pcm_bytes);
    sws_freeContext(video.scaler);
    swr_free(&audio.resampler);
    av_free(video.picture);
    av_free(audio.pcm);
    return 0;
}
