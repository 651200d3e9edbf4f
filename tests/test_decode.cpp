#include "host/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "host/host_state.h"
#include "tests/support/fixtures.h"
#include "tests/support/in_process_host.h"

namespace {

constexpr int FIXTURE_PICTURES = 20;

// A demuxer and the decoder of its best stream of one type, made as the opening makes them, with
// a packet and a frame to decode with.
struct Input {
    AVFormatContext *format = nullptr;
    AVCodecContext *decoder = nullptr;
    int stream = -1;
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();

    Input(const std::string &path, AVMediaType type) {
        if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return;
        avformat_find_stream_info(format, nullptr);
        stream = av_find_best_stream(format, type, -1, -1, nullptr, 0);
        if (stream < 0) return;
        AVStream *st = format->streams[stream];
        const AVCodec *codec = avcodec_find_decoder(st->codecpar->codec_id);
        decoder = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(decoder, st->codecpar);
        decoder->pkt_timebase = st->time_base;
        decoder->thread_count = 1;
        if (avcodec_open2(decoder, codec, nullptr) < 0) avcodec_free_context(&decoder);
    }
    ~Input() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }
    // The next packet of the stream into packet; false at the end of the input.
    bool read(AVPacket *packet) {
        while (av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == stream) return true;
            av_packet_unref(packet);
        }
        return false;
    }
    void rewind() { avformat_seek_file(format, -1, INT64_MIN, 0, INT64_MAX, 0); }
};

// Feeds the remaining packets through the adapter into decoder (the input's own when null), at
// most packets of them when packets is not negative, then drains it; returns the timestamps of
// the pictures in the order handed out.
std::vector<int64_t> decode_rest(Input &input, AVCodecContext *decoder = nullptr, int packets = -1) {
    if (!decoder) decoder = input.decoder;
    AVPacket *packet = input.packet;
    AVFrame *frame = input.frame;
    std::vector<int64_t> times;
    int got = 0;
    for (int sent = 0; (packets < 0 || sent < packets) && input.read(packet); ++sent) {
        EXPECT_EQ(decode_video_packet(decoder, frame, &got, packet), packet->size);
        if (got) times.push_back(frame->best_effort_timestamp);
        av_packet_unref(packet);
    }
    for (;;) {
        EXPECT_EQ(decode_video_packet(decoder, frame, &got, nullptr), 0);
        if (!got) break;
        times.push_back(frame->best_effort_timestamp);
    }
    return times;
}

void expect_all_pictures_in_order(const std::vector<int64_t> &times) {
    EXPECT_EQ(static_cast<int>(times.size()), FIXTURE_PICTURES);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]) << "picture " << i;
}

struct VideoCase {
    const char *name;
    const char *file;
    const char *encoding;
};

const VideoCase VIDEO_CASES[] = {
    {"intra", "decode_intra.mkv", "-c:v ffv1"},
    {"mpeg4 with B-frames", "decode_bframes.mkv", "-c:v mpeg4 -bf 2 -g 12"},
    {"h264 with B-frames", "decode_bframes.mp4", "-c:v libx264 -bf 3 -g 10"},
};

std::string video_fixture(const VideoCase &c) {
    return media_fixture(c.file, "-f lavfi -i testsrc=size=64x48:rate=10:duration=2 " + std::string(c.encoding));
}

TEST(DecodeVideoPacket, EveryPictureComesOutOnceInOrderAndADrainedDecoderDecodesAgain) {
    for (const VideoCase &c : VIDEO_CASES) {
        SCOPED_TRACE(c.name);
        Input input(video_fixture(c), AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(input.decoder, nullptr);
        expect_all_pictures_in_order(decode_rest(input));
        // Fed again after its drain with no flush of our own: the adapter makes it usable.
        input.rewind();
        expect_all_pictures_in_order(decode_rest(input));
        input.rewind();
        flush_decoder(input.decoder);
        expect_all_pictures_in_order(decode_rest(input));
    }
}

// Leaves output unread in the decoder by sending packets without receiving until it answers
// "try again"; returns that refused packet, which the caller still has to decode.
void fill_decoder_output(Input &input) {
    for (int sent = 0; input.read(input.packet); ++sent) {
        int r = avcodec_send_packet(input.decoder, input.packet);
        if (r == AVERROR(EAGAIN)) return;
        ASSERT_EQ(r, 0);
        ASSERT_LT(sent, FIXTURE_PICTURES) << "the decoder never refused a packet";
        av_packet_unref(input.packet);
    }
    FAIL() << "the input ended before the decoder refused a packet";
}

TEST(DecodeVideoPacket, OutputLeftInTheDecoderIsQueuedNotLost) {
    for (const VideoCase &c : VIDEO_CASES) {
        SCOPED_TRACE(c.name);
        Input input(video_fixture(c), AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(input.decoder, nullptr);
        fill_decoder_output(input);
        std::vector<int64_t> times;
        int got = 0;
        EXPECT_EQ(decode_video_packet(input.decoder, input.frame, &got, input.packet), input.packet->size);
        if (got) times.push_back(input.frame->best_effort_timestamp);
        av_packet_unref(input.packet);
        std::vector<int64_t> rest = decode_rest(input);
        times.insert(times.end(), rest.begin(), rest.end());
        expect_all_pictures_in_order(times);
    }
}

TEST(DecodeVideoPacket, FlushDropsThePicturesQueuedBeforeIt) {
    for (const VideoCase &c : VIDEO_CASES) {
        SCOPED_TRACE(c.name);
        Input input(video_fixture(c), AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(input.decoder, nullptr);
        fill_decoder_output(input);
        int got = 0;
        decode_video_packet(input.decoder, input.frame, &got, input.packet);
        av_packet_unref(input.packet);

        flush_decoder(input.decoder);
        EXPECT_EQ(decode_video_packet(input.decoder, input.frame, &got, nullptr), 0);
        EXPECT_EQ(got, 0) << "a picture from before the flush came out";
        input.rewind();
        flush_decoder(input.decoder);
        expect_all_pictures_in_order(decode_rest(input));
    }
}

// Skips packets of the input; returns the timestamps of the pictures that its remaining packets
// start from a key picture onwards, in presentation order: what a decoder fed from there can show.
std::vector<int64_t> pictures_from_the_next_key_picture(Input &input, int skipped) {
    std::vector<int64_t> times;
    int64_t key = AV_NOPTS_VALUE;
    for (int n = 0; input.read(input.packet); ++n) {
        if (n >= skipped && key == AV_NOPTS_VALUE && (input.packet->flags & AV_PKT_FLAG_KEY)) key = input.packet->pts;
        if (n >= skipped) times.push_back(input.packet->pts);
        av_packet_unref(input.packet);
    }
    std::erase_if(times, [key](int64_t t) { return key == AV_NOPTS_VALUE || t < key; });
    std::sort(times.begin(), times.end());
    return times;
}

// Fed from inside a group, after a flush or after a drain that the next packet ends, a decoder
// that marks none of its pictures hands out nothing before the next key picture: the pictures
// before it are built on references it no longer holds (the MPEG-4 decoder shows them on grey).
TEST(DecodeVideoPacket, FedFromInsideAGroupAfterAFlushOrADrainStartsAtTheNextKeyPicture) {
    constexpr int SKIPPED = 3;
    for (const VideoCase &c : VIDEO_CASES) {
        for (bool drained : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (drained ? ", drained" : ", flushed"));
            Input reference(video_fixture(c), AVMEDIA_TYPE_VIDEO);
            std::vector<int64_t> expected = pictures_from_the_next_key_picture(reference, SKIPPED);
            ASSERT_FALSE(expected.empty());
            Input input(video_fixture(c), AVMEDIA_TYPE_VIDEO);
            ASSERT_NE(input.decoder, nullptr);
            expect_all_pictures_in_order(decode_rest(input));
            input.rewind();
            if (!drained) flush_decoder(input.decoder);
            for (int n = 0; n < SKIPPED && input.read(input.packet); ++n) av_packet_unref(input.packet);
            EXPECT_EQ(decode_rest(input), expected);
        }
    }
}

// Intra-refresh H.264 in a transport stream, its parameter sets repeated at every refresh, cut
// after its first packets: no key picture at all, and its first pictures are built on references
// that the cut removed.
std::string h264_refresh_without_key_pictures() {
    std::string whole = media_fixture("decode_refresh_uncut.ts",
                                      "-f lavfi -i testsrc=size=64x48:rate=25:duration=6 -c:v libx264 -pix_fmt yuv420p "
                                      "-x264-params intra-refresh=1:keyint=50:repeat-headers=1 -f mpegts");
    return fixture_from_byte("decode_refresh.ts", whole, size_t(60) * 188);
}

// The pictures that the decoder gives by itself, without the adapter, for at most packets of
// the input's packets and the end: the H.264 decoder, asked for no marks, withholds every picture
// before its recovery.
std::vector<int64_t> own_pictures(Input &input, int packets) {
    std::vector<int64_t> times;
    auto receive = [&] {
        while (avcodec_receive_frame(input.decoder, input.frame) == 0) {
            times.push_back(input.frame->best_effort_timestamp);
            av_frame_unref(input.frame);
        }
    };
    for (int sent = 0; (packets < 0 || sent < packets) && input.read(input.packet); ++sent) {
        EXPECT_EQ(avcodec_send_packet(input.decoder, input.packet), 0);
        av_packet_unref(input.packet);
        receive();
    }
    EXPECT_EQ(avcodec_send_packet(input.decoder, nullptr), 0);
    receive();
    return times;
}

// The opening asks the H.264 decoder to hand out its unrecovered pictures marked, so that the
// seeks see them; the adapter drops every marked one, and a drain, where the decoder would hand
// out the ones it still holds unmarked, gives none of them. What comes out is what the decoder
// shows by itself, and without a key picture that is not nothing.
TEST(DecodeVideoPacket, H264PicturesBeforeTheirRecoveryNeverComeOut) {
    std::string path = h264_refresh_without_key_pictures();
    struct Case {
        const char *name;
        int packets;  // -1: all
        bool shown;   // whether the decoder shows any picture of them
    };
    const Case cases[] = {
        {"the whole stream", -1, true},
        {"its first packets, ended before the first recovery", 20, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Input reference(path, AVMEDIA_TYPE_VIDEO);
        ASSERT_NE(reference.decoder, nullptr);
        std::vector<int64_t> expected = own_pictures(reference, c.packets);
        ASSERT_EQ(!expected.empty(), c.shown);
        DecoderControlBlock test_block{};
        prepare_block(test_block, path, MODE_PROBE);
        open_test_media(test_block);
        ASSERT_NE(video_decoder, nullptr);
        // As every seek leaves it: a decoder that marks none of its pictures would now wait for a
        // key picture, which this decoder never flags on a recovery.
        flush_decoder(video_decoder);
        Input packets(path, AVMEDIA_TYPE_VIDEO);
        EXPECT_EQ(decode_rest(packets, video_decoder, c.packets), expected);
    }
}

TEST(DrainAudioFrame, EndsWithNoFrameOnEveryCallAndTheFlushedDecoderDecodesAgain) {
    std::string path = media_fixture("decode_tone.mka", "-f lavfi -i sine=duration=1:sample_rate=8000 -c:a mp2");
    Input input(path, AVMEDIA_TYPE_AUDIO);
    ASSERT_NE(input.decoder, nullptr);
    AVPacket *packet = input.packet;
    AVFrame *frame = input.frame;
    int64_t samples = 0;
    while (input.read(packet)) {
        ASSERT_EQ(avcodec_send_packet(input.decoder, packet), 0);
        while (avcodec_receive_frame(input.decoder, frame) == 0) samples += frame->nb_samples;
        av_packet_unref(packet);
    }
    int got = 1;
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(drain_audio_frame(input.decoder, frame, &got), 0) << call;
        EXPECT_EQ(got, 0) << call;
    }
    EXPECT_GE(samples, 8000);

    input.rewind();
    flush_decoder(input.decoder);
    ASSERT_TRUE(input.read(packet));
    EXPECT_EQ(avcodec_send_packet(input.decoder, packet), 0);
    EXPECT_EQ(avcodec_receive_frame(input.decoder, frame), 0);
    av_packet_unref(packet);
}

}  // namespace
