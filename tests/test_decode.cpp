#include "host/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "tests/support/fixtures.h"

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

// Feeds every remaining packet through the adapter, then drains it; returns the timestamps of
// the pictures in the order handed out.
std::vector<int64_t> decode_rest(Input &input) {
    AVPacket *packet = input.packet;
    AVFrame *frame = input.frame;
    std::vector<int64_t> times;
    int got = 0;
    while (input.read(packet)) {
        EXPECT_EQ(decode_video_packet(input.decoder, frame, &got, packet), packet->size);
        if (got) times.push_back(frame->best_effort_timestamp);
        av_packet_unref(packet);
    }
    for (;;) {
        EXPECT_EQ(decode_video_packet(input.decoder, frame, &got, nullptr), 0);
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
