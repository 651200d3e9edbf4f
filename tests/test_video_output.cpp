/*
 * Tests the host's video output, which converts decoded pictures into BGRA slots of a shared video
 * ring, queues slot numbers in the ring's display queue once for each output instant a picture
 * covers, and ends, resets or refuses the ring. The VideoOutputTest fixture creates a parent block
 * and rings, prepare writes the block's inputs for a VideoSetup, and set_up runs
 * setup_video_output and then reset_video_output. Tests then hand frames to queue_video_frame and
 * finish_video_ring, and read the ring header and slots. Table-driven suites cover pacing, damaged
 * timestamps and refused configurations. An exact-time model checks the pacing of rounded
 * timestamps from many seek targets. FullQueueTest runs a producer on a thread of its own to test
 * blocking on a full queue.
 */
#include "host/video_output.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "host/host_state.h"
#include "host/stream_description.h"
#include "platform/win32.h"
#include "tools/parent.h"
#include "tests/support/case_names.h"
#include "tests/support/pictures.h"

namespace {

// Byte that fills the whole ring mapping before each set-up, so any byte still holding it was
// never written by the output.
constexpr uint8_t UNTOUCHED = 0xEE;

// How many times the event was set since the last call; the call resets it.
uint64_t take_event_count(int32_t event) {
    uint64_t count = 0;
    // Reads the event's 8-byte counter; a read that fails or returns fewer bytes counts as 0.
    return read(event, &count, sizeof count) == static_cast<ssize_t>(sizeof count) ? count : 0;
}

struct FrameDeleter {
    // Lets unique_ptr free frames through av_frame_free, which takes the pointer's address.
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A BGRA picture whose every byte is fill.
FramePtr make_bgra_picture(int32_t width, int32_t height, uint8_t fill, int64_t timestamp) {
    FramePtr frame(make_picture(AV_PIX_FMT_BGRA, width, height));
    // Row by row, since linesize may exceed width × 4; only the picture bytes of each row are
    // filled, not the padding.
    for (int32_t y = 0; y < height; y++) std::memset(frame->data[0] + y * frame->linesize[0], fill, width * 4);
    frame->best_effort_timestamp = timestamp;
    return frame;
}

// A BGRA picture of one opaque colour.
FramePtr make_solid_bgra(int32_t width, int32_t height, uint8_t b, uint8_t g, uint8_t r, int row_align = 0) {
    // row_align reaches make_picture; the conversion test passes 256 to get rows padded past width
    // × 4.
    FramePtr frame(make_picture(AV_PIX_FMT_BGRA, width, height, row_align));
    for (int32_t y = 0; y < height; y++)
        for (int32_t x = 0; x < width; x++) {
            uint8_t *pixel = frame->data[0] + y * frame->linesize[0] + x * 4;
            pixel[0] = b, pixel[1] = g, pixel[2] = r, pixel[3] = 255;
        }
    return frame;
}

// A YUV420P picture of one colour.
FramePtr make_yuv_picture(int32_t width, int32_t height, uint8_t y, uint8_t u, uint8_t v) {
    FramePtr frame(make_picture(AV_PIX_FMT_YUV420P, width, height));
    const uint8_t values[3] = {y, u, v};
    for (int plane = 0; plane < 3; plane++) {
        // YUV420P chroma planes are half the size, rounded up: a 7 × 5 picture has 4 × 3 chroma
        // samples.
        int rows = plane == 0 ? height : (height + 1) / 2;
        int columns = plane == 0 ? width : (width + 1) / 2;
        for (int row = 0; row < rows; row++)
            std::memset(frame->data[plane] + row * frame->linesize[plane], values[plane], columns);
    }
    frame->best_effort_timestamp = 0;
    return frame;
}

// Defaults give an 8 × 6 output from an 8 × 6 BGRA source, 16 slots, a 1/25 s output interval and
// a microsecond stream time base.
struct VideoSetup {
    int32_t width = 8;
    int32_t height = 6;
    int32_t source_width = 8;
    int32_t source_height = 6;
    int32_t source_format = AV_PIX_FMT_BGRA;
    int32_t slot_count = 16;
    int32_t interval_num = 1;
    int32_t interval_den = 25;
    AVRational time_base = {1, 1000000};
    size_t mapping_bytes = 0;  // 0: exactly what the slots need
};

// The default set-up with only the output interval and the stream time base changed, as the pacing
// tables need.
VideoSetup paced_setup(int32_t interval_num, int32_t interval_den, AVRational time_base) {
    VideoSetup setup;
    setup.interval_num = interval_num;
    setup.interval_den = interval_den;
    setup.time_base = time_base;
    return setup;
}

class VideoOutputTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(create_block(&parent_block));
        block = parent_block.block;
        // The block fields the output reads are copied by read_block_inputs, so it runs again
        // after every change to the block.
        block->mode = MODE_PLAY;
        read_block_inputs();
        input = avformat_alloc_context();
        stream = avformat_new_stream(input, nullptr);
        decoder = avcodec_alloc_context3(nullptr);
        // These host-wide values outlive a test, so each test starts from the same ones.
        start_offset = 0;
        video_input = nullptr;
        deinterlace_enabled = 0;
        video_done = 0;
        // As on a running worker: a full queue is waited on, not given up.
        run_flag = 1;
    }

    void TearDown() override {
        run_flag = 0;
        video_input = nullptr;
        avcodec_free_context(&decoder);
        avformat_free_context(input);
        release_rings(&rings);
        release_mapping(&short_mapping);
    }

    // Fills the block and fresh rings for the set-up; the ring's bytes behind its header fields
    // read UNTOUCHED.
    void prepare(const VideoSetup &setup) {
        block->source_width = setup.source_width;
        block->source_height = setup.source_height;
        block->video_pix_fmt = setup.source_format;
        block->out_width = setup.width;
        block->out_height = setup.height;
        block->out_frame_interval_num = setup.interval_num;
        block->out_frame_interval_den = setup.interval_den;
        block->exit_status = 0;
        RingOptions options;
        options.width = std::max(setup.width, 0);
        options.height = std::max(setup.height, 0);
        options.slot_count = setup.slot_count;
        // A mapping smaller than the ring header cannot be a ring, so the rings get a regular
        // mapping and a separate short mapping is named in the block instead.
        bool header_only = setup.mapping_bytes != 0 && setup.mapping_bytes < VIDEO_RING_SLOTS_OFFSET;
        // A requested size at least as large as the header is used as given. A slot count outside
        // 1 to VIDEO_MAX_SLOTS gets room for one slot, so create_rings can still make the ring the
        // set-up is to refuse. Otherwise 0 asks for exactly what the slots need.
        options.video_mapping_bytes = setup.mapping_bytes != 0 && !header_only ? setup.mapping_bytes
                                      : setup.slot_count < 1 || setup.slot_count > VIDEO_MAX_SLOTS
                                          ? video_ring_bytes(options.width, options.height, 1)
                                          : 0;
        release_rings(&rings);
        ASSERT_TRUE(create_rings(&rings, options));
        // The header is saved before the fill wipes it. Only its event handles and slot count are
        // then restored, and its counters zeroed, so every other header byte reads UNTOUCHED.
        VideoRing saved = *rings.video;
        std::memset(rings.video_mapping.address, UNTOUCHED, rings.video_mapping.bytes);
        header()->data_event = saved.data_event;
        header()->space_event = saved.space_event;
        header()->slot_count = saved.slot_count;
        header()->filled_slots = header()->queue_count = header()->end_flag = 0;
        named = &rings.video_mapping;
        if (header_only) {
            release_mapping(&short_mapping);
            ASSERT_TRUE(create_mapping(&short_mapping, setup.mapping_bytes));
            std::memset(short_mapping.address, UNTOUCHED, short_mapping.bytes);
            named = &short_mapping;
        }
        // The block names the mapping by its descriptor; refused-set-up tests compare this same
        // mapping before and after.
        block->video_ring_mapping = static_cast<uint32_t>(named->fd);
        stream->time_base = setup.time_base;
        decoder->width = setup.source_width;
        decoder->height = setup.source_height;
        decoder->pix_fmt = AV_PIX_FMT_YUV420P;  // not used: the block describes the source
        // One output picture at 4 bytes a pixel: 8 × 6 gives 192, the offset of the first byte
        // past a slot's picture.
        slot_bytes = static_cast<size_t>(options.width) * options.height * 4;
        read_block_inputs();
    }

    void set_up(const VideoSetup &setup) {
        prepare(setup);
        setup_video_output(stream, decoder);
        ASSERT_NE(video_output_state.ring, nullptr);
        // Clears the queue counters, so every test starts from slot 0 and queue position 0.
        reset_video_output();
    }

    VideoRing *header() { return rings.video; }
    uint8_t *slot(int32_t index) { return video_slot(rings, index); }

    // The queue from position 0 holds exactly these entries.
    void expect_queue(const std::vector<int> &entries) {
        // Asserted first, so a longer expected list never reads entries past queue_count.
        ASSERT_EQ(header()->queue_count, static_cast<int32_t>(entries.size()));
        std::vector<int> queued(header()->display_queue, header()->display_queue + entries.size());
        EXPECT_EQ(queued, entries);
    }

    ParentBlock parent_block = {};
    ParentRings rings = {};
    // Descriptor -1: no short mapping is made unless a set-up asks for one smaller than the
    // header.
    SharedMapping short_mapping = {-1, nullptr, 0};
    SharedMapping *named = nullptr;  // the mapping the block names
    AVFormatContext *input = nullptr;
    AVStream *stream = nullptr;
    AVCodecContext *decoder = nullptr;
    size_t slot_bytes = 0;
};

// output_instant_us(n, num, den) is n × num × 1000000 / den truncated: n = 1 at 1001/30000 gives
// 1001000000 / 30000 = 33366.67, so 33366, while n = 3 gives exactly 100100. The last row shows
// that 9000000000 s still fits in 64 bits as µs.
TEST(OutputInstants, AreIntervalMultiplesTruncated) {
    struct Case {
        int64_t num, den, n, expected_us;
    };
    static const Case cases[] = {
        {1, 25, 0, 0},
        {1, 25, 1, 40000},
        {1, 25, 37, 1480000},
        {1001, 30000, 1, 33366},
        {1001, 30000, 2, 66733},
        {1001, 30000, 3, 100100},
        {1001, 30000, 4, 133466},
        {1, 1, 9000000000, 9000000000000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.num << "/" << c.den << " n=" << c.n);
        EXPECT_EQ(output_instant_us(c.n, c.num, c.den), c.expected_us);
    }
}

// What a pacing case does in turn: hand over a picture with or without a timestamp, end the ring,
// reset the output or set a sync base.
enum StepKind { PICTURE, NO_TIMESTAMP, END, RESET, SYNC_BASE };

struct Step {
    StepKind kind;
    int64_t value;          // timestamp of a picture, target of a sync base
    int64_t duration = 0;   // of a picture, on the time base
    int64_t shown_us = -1;  // the time a picture is to get where it is not its own; -1: its own
};

// slot_count, frame_rate and the interval set up the output. steps are replayed in order, and the
// remaining fields are what the ring must hold after the last step. A frame_rate of {0, 0} leaves
// the stream without one.
struct PacingCase {
    const char *name;
    int32_t interval_num;
    int32_t interval_den;
    int64_t start_offset_us;
    int32_t slot_count;
    AVRational time_base;
    std::vector<Step> steps;
    std::vector<int> entries;           // the queue from position 0, queue_count entries
    int32_t filled_slots;               // since the last reset
    std::map<int, int64_t> slot_times;  // slot -> time of the picture in it
    uint64_t events;                    // data events over the whole case
    AVRational frame_rate = {0, 0};     // the stream's
};

const AVRational MICROSECONDS = {1, 1000000};

// One PICTURE step for each time, with END appended unless end is false, so concat can join tables
// of steps.
std::vector<Step> pictures(std::initializer_list<int64_t> times, bool end = true) {
    std::vector<Step> steps;
    for (int64_t time : times) steps.push_back({PICTURE, time});
    if (end) steps.push_back({END, 0});
    return steps;
}

std::vector<Step> concat(std::vector<Step> a, const std::vector<Step> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// clang-format off
const PacingCase pacing_cases[] = {
    {"five pictures at 1/25: the first twice, the last at the end", 1, 25, 0, 16, MICROSECONDS,
     pictures({0, 40000, 80000, 120000, 160000}), {0, 0, 1, 2, 3, 4}, 5,
     {{0, 0}, {1, 40000}, {2, 80000}, {3, 120000}, {4, 160000}}, 6},
    {"pictures every 20000 at 1/25: 60000 and 100000 dropped", 1, 25, 0, 16, MICROSECONDS,
     pictures({0, 20000, 40000, 60000, 80000, 100000, 120000}), {0, 1, 2, 3, 4}, 5,
     {{0, 0}, {1, 20000}, {2, 40000}, {3, 80000}, {4, 120000}}, 6},
    {"1001/30000: a picture at instant 1 (33366) fills instants 0 and 1", 1001, 30000, 0, 16, MICROSECONDS,
     pictures({0, 33366}), {0, 0, 1}, 2, {{1, 33366}}, 3},
    {"1001/30000: a picture 1 us before instant 1 does not", 1001, 30000, 0, 16, MICROSECONDS,
     pictures({0, 33365}), {0, 1}, 2, {{1, 33365}}, 3},
    {"start offset 1400000: aligned to instant 35, next instant 1480000", 1, 25, 1400000, 16, MICROSECONDS,
     pictures({1400000, 1440000, 1479999, 1480000}), {0, 0, 1, 2}, 3,
     {{0, 1400000}, {1, 1440000}, {2, 1480000}}, 4},
    {"start offset: an alignment to 0 is made again by the next picture", 1, 25, 1000, 16, MICROSECONDS,
     pictures({30000, 70000}), {0, 1}, 2, {{0, 30000}, {1, 70000}}, 3},
    {"no start offset: no alignment", 1, 25, 0, 16, MICROSECONDS, pictures({30000, 70000}), {0, 0, 1}, 2,
     {{0, 30000}, {1, 70000}}, 3},
    {"a picture at the next instant is kept, 1 us earlier dropped", 1, 25, 0, 16, MICROSECONDS,
     pictures({0, 40000, 79999, 80000}), {0, 0, 1, 2}, 3, {{1, 40000}, {2, 80000}}, 4},
    {"no timestamp, duration or frame rate after 80000 takes 80000 and is dropped", 1, 25, 0, 16, MICROSECONDS,
     concat(pictures({0, 40000, 80000}, false), {{NO_TIMESTAMP, 0}, {END, 0}}), {0, 0, 1, 2}, 3,
     {{2, 80000}}, 4},
    {"no timestamp: the previous time plus the frame's duration", 1, 25, 0, 16, MICROSECONDS,
     concat(pictures({0, 40000, 80000}, false),
            {{NO_TIMESTAMP, 0, 40000, 120000}, {NO_TIMESTAMP, 0, 40000, 160000}, {END, 0}}),
     {0, 0, 1, 2, 3, 4}, 5, {{3, 120000}, {4, 160000}}, 6},
    {"no timestamp and no duration: one tick of the frame rate", 1, 25, 0, 16, MICROSECONDS,
     concat(pictures({0, 40000, 80000}, false),
            {{NO_TIMESTAMP, 0, 0, 120000}, {NO_TIMESTAMP, 0, 0, 160000}, {END, 0}}),
     {0, 0, 1, 2, 3, 4}, 5, {{3, 120000}, {4, 160000}}, 6, {25, 1}},
    {"milliseconds at 15/s and 1/15: a picture rounded to before its instant is on time", 1, 15, 0, 16, {1, 1000},
     pictures({0, 67, 133, 200}), {0, 0, 1, 2, 3}, 4, {{1, 67000}, {2, 133000}, {3, 200000}}, 5, {15, 1}},
    {"milliseconds at 15/s and 1/15: a whole tick off the picture's time is late", 1, 15, 0, 16, {1, 1000},
     pictures({0, 67, 132}), {0, 0, 1}, 2, {{1, 67000}}, 3, {15, 1}},
    {"milliseconds without a frame rate: the timestamps as they are", 1, 15, 0, 16, {1, 1000},
     pictures({0, 67, 133, 200}), {0, 0, 1, 1, 2}, 3, {{1, 67000}, {2, 200000}}, 4},
    {"a jump back of more than four instants goes on from the instant reached", 1, 25, 0, 16, MICROSECONDS,
     {{PICTURE, 0}, {PICTURE, 200000}, {PICTURE, 400000}, {PICTURE, 0, 0, 440000}, {PICTURE, 200000, 0, 640000},
      {END, 0}},
     {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 3, 3, 3, 3, 3, 4}, 5, {{2, 400000}, {3, 440000}, {4, 640000}}, 6},
    {"a picture less than four instants late is dropped", 1, 25, 0, 16, MICROSECONDS,
     pictures({0, 200000, 400000, 300000, 440000}), {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 3}, 4,
     {{2, 400000}, {3, 440000}}, 5},
    {"after a seek with a start offset the instants count from the target", 1, 25, 1400000, 16, MICROSECONDS,
     concat({{SYNC_BASE, 1000000}}, pictures({2550000, 2750000})), {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2,
     {{0, 1550000}, {1, 1750000}}, 3},
    {"after a seek to a picture's own time with a start offset of -7000 the picture is kept", 1, 25, -7000, 16,
     MICROSECONDS, concat({{SYNC_BASE, 1014000}}, pictures({1007000, 1047000})), {0, 0, 1}, 2,
     {{0, -7000}, {1, 33000}}, 3},
    {"the same seek without a start offset", 1, 25, 0, 16, MICROSECONDS,
     concat({{SYNC_BASE, 1000000}}, pictures({1150000, 1350000})), {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2,
     {{0, 150000}, {1, 350000}}, 3},
    {"a first picture without timestamp takes 0", 1, 25, 0, 16, MICROSECONDS,
     concat({{NO_TIMESTAMP, 0}}, pictures({40000})), {0, 0, 1}, 2, {{0, 0}, {1, 40000}}, 3},
    {"the end without a pending picture queues nothing", 1, 25, 0, 16, MICROSECONDS, {{END, 0}}, {}, 0, {}, 1},
    {"a single picture at 100000 after a reset, then the end: three entries", 1, 25, 0, 4, MICROSECONDS,
     concat(pictures({0, 40000}, false), concat({{RESET, 0}}, pictures({100000}))), {0, 0, 0}, 1,
     {{0, 100000}, {1, 40000}}, 4},
    {"after a reset: slot 0 and queue position 0 again", 1, 25, 0, 16, MICROSECONDS,
     concat(pictures({0, 40000, 80000, 120000}, false), concat({{RESET, 0}}, pictures({0, 80000}))),
     {0, 0, 0, 1}, 2, {{0, 0}, {1, 80000}, {2, 80000}, {3, 120000}}, 7},
    {"slot count 4 rotates 0, 1, 2, 3, 0", 1, 25, 0, 4, MICROSECONDS, pictures({0, 40000, 80000, 120000, 160000}),
     {0, 0, 1, 2, 3, 0}, 5, {{0, 160000}, {1, 40000}, {2, 80000}, {3, 120000}}, 6},
    {"slot count 2 alternates 0, 1, 0", 1, 25, 0, 2, MICROSECONDS, pictures({0, 40000, 80000}),
     {0, 0, 1, 0}, 3, {{0, 80000}, {1, 40000}}, 4},
    {"times from the sync base", 1, 25, 0, 16, MICROSECONDS,
     concat({{SYNC_BASE, 2000000}}, pictures({2000000, 2040000})), {0, 0, 1}, 2, {{0, 0}, {1, 40000}}, 3},
    {"stream time base 1/90000", 1, 25, 0, 16, {1, 90000}, pictures({0, 3600, 7200}), {0, 0, 1, 2}, 3,
     {{0, 0}, {1, 40000}, {2, 80000}}, 4},
};
// clang-format on

class PacingTest : public VideoOutputTest, public testing::WithParamInterface<PacingCase> {};

// The byte a picture of time us is filled with, so a slot's pixels tell which picture they are.
uint8_t fill_for(int64_t time_us) { return static_cast<uint8_t>(time_us / 1000 % 251 + 1); }

// Replays a case's steps against a ring set up from its fields, then checks the queue, the
// filled-slot count, every listed slot's time and pixels, the end marks and the number of data
// events.
TEST_P(PacingTest, QueuesSlotsPerOutputInstant) {
    const PacingCase &c = GetParam();
    VideoSetup setup = paced_setup(c.interval_num, c.interval_den, c.time_base);
    setup.slot_count = c.slot_count;
    stream->r_frame_rate = c.frame_rate;
    set_up(setup);
    start_offset = c.start_offset_us;
    int64_t base = 0;
    for (const Step &step : c.steps) {
        switch (step.kind) {
        case PICTURE:
        case NO_TIMESTAMP: {
            // A picture's expected time is its timestamp in µs less the current sync base (0 until
            // a SYNC_BASE step, and again after a reset); a picture without a timestamp takes 0
            // unless shown_us gives its time.
            int64_t us = step.kind == PICTURE ? av_rescale_q(step.value, c.time_base, MICROSECONDS) - base : 0;
            if (step.shown_us >= 0) us = step.shown_us;
            int64_t timestamp = step.kind == PICTURE ? step.value : AV_NOPTS_VALUE;
            // fill_for(40000) is 40000 / 1000 % 251 + 1 = 41, so a slot's bytes tell which picture
            // was copied there.
            FramePtr frame = make_bgra_picture(setup.width, setup.height, fill_for(us), timestamp);
            // The duration only matters for pictures without a timestamp, which some cases time as
            // the previous time plus this duration.
            frame->pkt_duration = step.duration;
            queue_video_frame(frame.get());
            break;
        }
        case END:
            finish_video_ring();
            break;
        case RESET:
            reset_video_output();
            base = 0;
            break;
        case SYNC_BASE:
            // The test subtracts the first argument from later timestamps to get the expected
            // times.
            set_video_sync_base(step.value, step.value + 1234);
            base = step.value;
            break;
        }
    }
    expect_queue(c.entries);
    VideoRing *ring_header = header();
    EXPECT_EQ(ring_header->filled_slots, c.filled_slots);
    for (const auto &[index, time] : c.slot_times) {
        SCOPED_TRACE(testing::Message() << "slot " << index);
        EXPECT_EQ(ring_header->slot_times[index], time);
        EXPECT_EQ(slot(index)[0], fill_for(time));
        EXPECT_EQ(slot(index)[slot_bytes - 1], fill_for(time));
        // Every slot listed is checked at its first and last picture byte, and at the byte just
        // past the picture, which must stay UNTOUCHED.
        EXPECT_EQ(slot(index)[slot_bytes], UNTOUCHED) << "the trailer behind the picture";
    }
    // Every case ends with an END step, so the ring always ends marked and the output reports it
    // is done.
    EXPECT_EQ(ring_header->end_flag, 1);
    EXPECT_EQ(video_done.load(), 1);
    // Counts every data event since set-up, those before a RESET step included, since a reset sets
    // none.
    EXPECT_EQ(take_event_count(rings.video_data_event), c.events);
}

// case_name turns each case's text into a test name.
INSTANTIATE_TEST_SUITE_P(EdgeCases, PacingTest, testing::ValuesIn(pacing_cases),
                         [](const testing::TestParamInfo<PacingCase> &info) { return case_name(info.param.name); });

// Runs work on a thread of its own. A handler that goes on queueing without end (it blocks once
// the queue is full, since nobody takes entries) fails the test at once instead of holding it
// until the time-out.
void finish_or_fail(const std::function<void()> &work) {
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    std::thread worker(std::move(task));
    // The 20 s wait bounds a handler that blocks on the full queue.
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
        worker.join();
        return;
    }
    ADD_FAILURE() << "the handlers did not return: the queue was filled without end";
    std::fflush(stdout);
    // The blocked worker can never be joined, and destroying a joinable std::thread would call
    // std::terminate. So the process exits at once, after flushing stdout, since _Exit does not
    // flush stdio buffers.
    std::_Exit(1);
}

// count copies of slot followed by then: repeated(0, 1, repeated(1, 25, {2})) is one 0,
// twenty-five 1s, then 2.
std::vector<int> repeated(int slot, int count, std::vector<int> then) {
    std::vector<int> entries(count, slot);
    entries.insert(entries.end(), then.begin(), then.end());
    return entries;
}

// Each timestamp is handed over in order and the ring is then ended; entries and slot_times are
// what the ring must hold afterwards.
struct DamagedTimeCase {
    const char *name;
    int32_t interval_num;
    int32_t interval_den;
    int64_t start_offset_us;
    int64_t file_duration_us;  // AV_NOPTS_VALUE: not known
    AVRational time_base;
    std::vector<int64_t> timestamps;  // on the time base, then the end
    std::vector<int> entries;
    std::map<int, int64_t> slot_times;
};

// clang-format off
const DamagedTimeCase damaged_time_cases[] = {
    {"a time whose instants overflow 64 bits takes the previous time", 1, 25, 0, AV_NOPTS_VALUE, {1, 1},
     {0, 9000000000000, 1}, repeated(0, 1, repeated(1, 25, {2})), {{0, 0}, {1, 0}, {2, 1000000}}},
    {"the same on a millisecond time base at 1001/30000", 1001, 30000, 0, AV_NOPTS_VALUE, {1, 1000},
     {0, 9000000000000, 67}, {0, 1, 1, 2}, {{0, 0}, {1, 0}, {2, 67000}}},
    {"unknown file length: a far time the instants reach is queued up to", 1, 1, 0, AV_NOPTS_VALUE, MICROSECONDS,
     {0, 500000000}, repeated(0, 501, {1}), {{0, 0}, {1, 500000000}}},
    {"three hours past the end of a 2 s file takes the previous time", 1, 25, 0, 2000000, MICROSECONDS,
     {0, 10800000000, 80000}, {0, 1, 1, 2}, {{0, 0}, {1, 0}, {2, 80000}}},
    {"a jump within the file's slack is queued up to", 1, 25, 0, 2000000, MICROSECONDS, {0, 10000000},
     repeated(0, 251, {1}), {{0, 0}, {1, 10000000}}},
    {"the start offset counts: an hour and a half is within an hour of the file", 1, 25, 5400000000, 2000000,
     MICROSECONDS, {5400000000, 5400040000}, {0, 0, 1}, {{0, 5400000000}, {1, 5400040000}}},
    {"far before the file: not aligned to, the next pictures are", 1, 25, 1000, 2000000, MICROSECONDS,
     {-1000000000000000, 0, 40000}, {0, 1, 2}, {{0, 0}, {1, 0}, {2, 40000}}},
};
// clang-format on

class DamagedTimeTest : public VideoOutputTest, public testing::WithParamInterface<DamagedTimeCase> {};

// Naming the input lets the output read the file's duration. The handlers run under
// finish_or_fail, so a damaged time that would make them queue without end fails the case quickly.
// In the unknown-length case at 1/1, the picture at 500 s lets picture 0 fill instants 0 to 500
// (501 entries), and the end queues picture 1 once.
TEST_P(DamagedTimeTest, PendingPictureIsNotQueuedWithoutEnd) {
    const DamagedTimeCase &c = GetParam();
    VideoSetup setup = paced_setup(c.interval_num, c.interval_den, c.time_base);
    input->duration = c.file_duration_us;
    video_input = input;
    set_up(setup);
    start_offset = c.start_offset_us;
    finish_or_fail([&] {
        for (int64_t timestamp : c.timestamps) {
            FramePtr frame = make_bgra_picture(setup.width, setup.height, 1, timestamp);
            queue_video_frame(frame.get());
        }
        finish_video_ring();
    });
    expect_queue(c.entries);
    // Only the listed slots are checked; every picture is filled with 1, so times, not pixels,
    // tell the slots apart.
    for (const auto &[index, time] : c.slot_times) EXPECT_EQ(header()->slot_times[index], time) << "slot " << index;
}

INSTANTIATE_TEST_SUITE_P(Timestamps, DamagedTimeTest, testing::ValuesIn(damaged_time_cases),
                         [](const testing::TestParamInfo<DamagedTimeCase> &info) {
                             return case_name(info.param.name);
                         });

// The play mode's table, slot by slot, does what the video output is for: maps the ring, times
// pictures from the seek's target, queues them, reports room by the filled slots, ends the ring
// and empties it for a seek.
TEST_F(VideoOutputTest, PlayTableFeedsTheRing) {
    // Cleared first, so the non-null check proves init_video_callbacks filled the table.
    video_callbacks = {};
    init_video_callbacks();
    ASSERT_NE(video_callbacks.on_video_stream_opened, nullptr);
    VideoSetup setup;
    setup.slot_count = 4;
    prepare(setup);
    // Cleared so that the check after the open handler proves the handler mapped the ring itself.
    video_output_state.ring = nullptr;
    video_callbacks.on_video_stream_opened(stream, decoder);
    ASSERT_NE(video_output_state.ring, nullptr);
    EXPECT_EQ(block->exit_status, 0);
    video_callbacks.on_video_reset();

    EXPECT_EQ(video_callbacks.video_has_room(), 1);
    // With the sync base at 2000000, the first picture is timed 0 and the second 40000, which is
    // one 1/25 interval later.
    video_callbacks.on_video_sync_base(2000000, 2000000);
    FramePtr first = make_bgra_picture(8, 6, 7, 2000000);
    FramePtr second = make_bgra_picture(8, 6, 9, 2040000);
    video_callbacks.on_video_frame(first.get());
    video_callbacks.on_video_frame(second.get());
    video_callbacks.on_video_end();
    expect_queue({0, 0, 1});
    EXPECT_EQ(header()->slot_times[0], 0) << "timed from the target";
    EXPECT_EQ(header()->slot_times[1], 40000);
    EXPECT_EQ(slot(1)[0], 9);
    EXPECT_EQ(header()->end_flag, 1);
    EXPECT_EQ(video_done.load(), 1);

    // Writing the slot count into filled_slots makes the ring read full without four pictures
    // being queued.
    header()->filled_slots = 4;
    EXPECT_EQ(video_callbacks.video_has_room(), 0);
    video_callbacks.on_video_reset();
    EXPECT_EQ(header()->filled_slots, 0);
    EXPECT_EQ(header()->queue_count, 0);
    EXPECT_EQ(header()->end_flag, 0);
    EXPECT_EQ(video_callbacks.video_has_room(), 1);
}

TEST_F(VideoOutputTest, HasRoomWhileFilledSlotsBelowSlotCount) {
    VideoSetup setup;
    setup.slot_count = 4;
    set_up(setup);
    struct Case {
        int32_t filled, room;
    };
    // There is room whenever filled_slots is below the slot count of 4; -1 counts as room, while 4
    // and 5 do not.
    static const Case cases[] = {{0, 1}, {3, 1}, {4, 0}, {5, 0}, {-1, 1}};
    for (const Case &c : cases) {
        header()->filled_slots = c.filled;
        EXPECT_EQ(video_ring_has_room(), c.room) << "filled_slots " << c.filled;
    }
    // The host's copy of the slot count is read once at set-up.
    header()->slot_count = 16;
    header()->filled_slots = 4;
    EXPECT_EQ(video_ring_has_room(), 0);
}

// The slots rotate by the count the set-up read: a header whose slot count is rewritten while
// pictures come, to fewer slots or to more than the mapping holds, changes no slot written.
TEST_F(VideoOutputTest, SlotCountRewrittenWhilePlayingIsNotUsed) {
    // Each rewritten count gets a fresh set-up, so the slots always start rotating from 0.
    for (int32_t rewritten : {1, 2, 16}) {
        SCOPED_TRACE(testing::Message() << "slot count rewritten to " << rewritten);
        VideoSetup setup;
        setup.slot_count = 4;
        set_up(setup);
        for (int64_t time : {0, 40000, 80000, 120000, 160000, 200000}) {
            FramePtr frame = make_bgra_picture(8, 6, fill_for(time), time);
            queue_video_frame(frame.get());
            // Stored atomically, since the header is shared memory that the output reads.
            std::atomic_ref<int32_t>(header()->slot_count).store(rewritten);
        }
        finish_video_ring();
        // Six pictures in four slots: slots 0, 1, 2, 3, 0, 1, with picture 0 queued twice; slot 0
        // ends up holding 160000 and slot 1 200000.
        expect_queue({0, 0, 1, 2, 3, 0, 1});
        for (const auto &[index, time] : std::map<int, int64_t>{{0, 160000}, {1, 200000}, {2, 80000}, {3, 120000}}) {
            EXPECT_EQ(header()->slot_times[index], time) << "slot " << index;
            EXPECT_EQ(slot(index)[0], fill_for(time)) << "slot " << index;
        }
    }
}

TEST_F(VideoOutputTest, ResetClearsTheHeaderCountersWithoutAnEvent) {
    set_up(VideoSetup{});
    FramePtr first = make_bgra_picture(8, 6, 1, 0);
    FramePtr second = make_bgra_picture(8, 6, 2, 40000);
    queue_video_frame(first.get());
    queue_video_frame(second.get());
    finish_video_ring();
    // Drains the events the queueing set, so the later read counts only what the reset sets.
    take_event_count(rings.video_data_event);
    reset_video_output();
    EXPECT_EQ(header()->filled_slots, 0);
    EXPECT_EQ(header()->queue_count, 0);
    EXPECT_EQ(header()->end_flag, 0);
    EXPECT_EQ(take_event_count(rings.video_data_event), 0u);
    EXPECT_EQ(header()->slot_times[1], 40000) << "slot times stay";
    EXPECT_EQ(slot(1)[0], 2) << "pixels stay";
}

// Pictures at a constant rate whose timestamps the file rounded to its time base, played from
// seek targets at every phase of an output interval. Exact times and instants are counted in
// units of 1 / (rate numerator × interval denominator) µs, where both are whole numbers.
__extension__ typedef __int128 Wide;

// A picture rate as a rational; 1001-based rates are not whole numbers of pictures a second.
struct RoundedRate {
    const char *name;
    AVRational rate;  // pictures a second
};

const RoundedRate rounded_rates[] = {
    {"23.976/s", {24000, 1001}}, {"24/s", {24, 1}}, {"25/s", {25, 1}},          {"29.97/s", {30000, 1001}},
    {"30/s", {30, 1}},           {"50/s", {50, 1}}, {"59.94/s", {60000, 1001}}, {"60/s", {60, 1}},
};

// How a file times its pictures: the exact time of its first picture is origin_us plus
// delay_pictures frame intervals, each timestamp that time rounded to the nearest tick.
struct TimedFile {
    const char *name;
    AVRational time_base;  // {0, 0}: the stream's own, one tick a picture
    int64_t delay_pictures;
    int64_t origin_us;
    bool start_offset;  // the file starts at its first picture, as the start offset
    // The first timestamp lies off the grid through 0 and may be rounded itself: the grid through
    // it may then lie up to half a tick from the exact one, so only the frame interval is checked.
    bool origin_rounded;
};

// Each file fixes the time base, where the exact times start and whether a start offset is set.
// Only the 1.4 s file delayed by two pictures has a rounded origin.
const TimedFile timed_files[] = {
    {"milliseconds from 0", {1, 1000}, 0, 0, false, false},
    {"milliseconds from two pictures in, the start offset there", {1, 1000}, 2, 0, true, false},
    {"1/90000 from 1.4 s", {1, 90000}, 0, 1400000, true, false},
    {"1/90000 from two pictures after 1.4 s", {1, 90000}, 2, 1400000, true, true},
    {"the stream's own time base", {0, 0}, 0, 0, false, false},
};

// A paced output interval in seconds.
struct PacedInterval {
    const char *name;
    int32_t num, den;  // {0, 0}: the frame interval
};

const PacedInterval paced_intervals[] = {
    {"the frame interval", 0, 0}, {"1/25", 1, 25}, {"1/60", 1, 60}, {"1/10", 1, 10}};

// C++ division truncates, so an inexact quotient of a negative numerator is lowered by 1: -7 / 2
// gives -3, and -3 × 2 ≠ -7, so the result is -4. This holds only for a positive denominator,
// which every caller passes.
Wide floor_quotient(Wide numerator, Wide denominator) {
    Wide quotient = numerator / denominator;
    return quotient * denominator != numerator && numerator < 0 ? quotient - 1 : quotient;
}

// Which picture each output instant shows, by the rule applied to exact times: the first picture
// is kept; a later one is dropped while it lies 1 µs or more before the next instant, else the
// kept one before it fills every instant up to the last it lies less than 1 µs before; at the end
// the last kept picture fills at least one instant and every one the last picture reaches.
std::vector<int> exact_instants(const std::vector<Wide> &times, Wide units_per_us, Wide instant_units,
                                int64_t first_instant) {
    // Picture 0 starts pending, and instants count from first_instant.
    std::vector<int> shown;
    int64_t instant = first_instant;
    // A time reaches the current instant when it lies less than 1 µs before it: time + 1 µs >
    // instant × interval, all in the common units.
    auto reaches = [&](Wide time) { return time + units_per_us > instant * instant_units; };
    int pending = 0;
    for (size_t i = 1; i < times.size(); i++) {
        // A picture that does not reach the next instant is dropped and never becomes pending.
        if (!reaches(times[i])) continue;
        do {
            shown.push_back(pending);
            instant++;
        } while (reaches(times[i]));
        pending = static_cast<int>(i);
    }
    // At the end the pending picture is shown at least once (the do-while), then again for each
    // further instant the last time still reaches.
    do {
        shown.push_back(pending);
        instant++;
    } while (reaches(times.back()));
    return shown;
}

// Every target at whole µs from the exact time of a picture about 9 s in, less an offset: every
// 250 µs across the interval, every 25 µs within 1.5 ms of its ends and every µs within 30 µs,
// where pictures meet instants when they are a frame interval apart.
std::vector<int64_t> target_offsets_us(int64_t interval_us) {
    // Offsets run over whole µs of one interval, each kept when it is a multiple of 250, a
    // multiple of 25 within 1500 of either end, or within 30 of either end.
    std::vector<int64_t> offsets;
    for (int64_t offset = 0; offset < interval_us; offset++) {
        int64_t from_end = std::min(offset, interval_us - offset);
        if (offset % 250 == 0 || (from_end < 1500 && offset % 25 == 0) || from_end < 30) offsets.push_back(offset);
    }
    return offsets;
}

// For every rate, file and paced interval, plays the file from seek targets at every phase of an
// output interval. It records which picture each queued entry shows and compares the result with
// exact_instants applied to the exact times. Up to MAX_REPORTS mismatching targets per
// configuration are reported.
TEST_F(VideoOutputTest, RoundedTimestampsArePacedAsTheirExactTimesFromEveryTarget) {
    constexpr int MAX_REPORTS = 3;  // mismatching targets reported per configuration
    for (const RoundedRate &r : rounded_rates) {
        for (const TimedFile &file : timed_files) {
            // {0, 0} means one tick per picture, which is the inverse of the rate.
            AVRational time_base = file.time_base.num != 0 ? file.time_base : av_inv_q(r.rate);
            for (const PacedInterval &paced : paced_intervals) {
                bool frame_interval = paced.num == 0;
                int32_t interval_num = frame_interval ? r.rate.den : paced.num;
                int32_t interval_den = frame_interval ? r.rate.num : paced.den;
                // A paced interval equal to the frame interval, such as 1/25 at 25/s, is skipped,
                // since the {0, 0} entry already plays it.
                if (!frame_interval && av_cmp_q({interval_num, interval_den}, av_inv_q(r.rate)) == 0) continue;
                // Files with a rounded origin are only checked at the frame interval, as their
                // TimedFile comment explains.
                if (!frame_interval && file.origin_rounded) continue;
                SCOPED_TRACE(testing::Message() << r.name << ", " << file.name << ", interval " << paced.name);
                // The common unit is 1 / (rate.num × interval_den) µs. At 29.97/s and 1/25,
                // units_per_us is 750000, a picture is 1001 × 1000000 × 25 units (33366.67 µs) and
                // an instant is 30000 × 1000000 units (exactly 40000 µs).
                const Wide units_per_us = Wide{r.rate.num} * interval_den;
                const Wide frame_units = Wide{r.rate.den} * 1000000 * interval_den;
                const Wide instant_units = Wide{interval_num} * 1000000 * r.rate.num;
                // One tick is time_base.num / time_base.den s, or tick_units / time_base.den
                // units. It is kept as this numerator so that the rounding below needs no division
                // until the end.
                const Wide tick_units = units_per_us * 1000000 * time_base.num;  // × den: one tick
                auto exact_units = [&](int64_t picture) {
                    return file.origin_us * units_per_us + (file.delay_pictures + picture) * frame_units;
                };
                auto timestamp_of = [&](int64_t picture) {
                    Wide scaled = exact_units(picture) * time_base.den;
                    // floor((2x + t) / 2t) with x = exact × den and t = tick_units is floor(x / t
                    // + 1/2): the nearest tick, with halves rounding up.
                    return static_cast<int64_t>(floor_quotient(2 * scaled + tick_units, 2 * tick_units));
                };
                // What the output can know of a picture's time: its timestamp in µs truncated
                // toward zero.
                auto plain_us = [&](int64_t picture) {
                    return av_rescale_rnd(timestamp_of(picture), int64_t{time_base.num} * 1000000, time_base.den,
                                          AV_ROUND_ZERO);
                };
                VideoSetup setup = paced_setup(interval_num, interval_den, time_base);
                stream->r_frame_rate = r.rate;
                // The stream starts at its first picture's timestamp.
                stream->start_time = timestamp_of(0);
                set_up(setup);
                start_offset = file.start_offset ? plain_us(0) : 0;
                // The instant the start offset falls in, truncated: 1400000 µs at 1/25 gives
                // 1400000 × 25 / 1000000 = 35.
                int64_t first_instant = file.start_offset
                                            ? start_offset * interval_den / (int64_t{interval_num} * 1000000)
                                            : 0;
                // Instant 1 truncated, plus 1, so the offsets cover every whole µs of one
                // interval: 1/60 gives 16666 + 1 = 16667.
                int64_t interval_us = output_instant_us(1, interval_num, interval_den) + 1;
                // The index of the picture about 9 s in, truncated: 9 × 30000 / 1001 = 269 at
                // 29.97/s.
                int64_t near_target = int64_t{9} * r.rate.num / r.rate.den;
                // At least 30 pictures, and enough to span 30 output intervals: at 60/s and 1/10,
                // 30 × 100001 × 60 / 1000000 = 180.
                int64_t count = std::max<int64_t>(30, 30 * interval_us * r.rate.num / (int64_t{r.rate.den} * 1000000));
                int reports = 0;
                for (int64_t offset : target_offsets_us(interval_us)) {
                    // The target is the exact time of picture near_target, floored to whole µs,
                    // less the offset.
                    int64_t target = static_cast<int64_t>(floor_quotient(exact_units(near_target), units_per_us)) -
                                     offset;
                    int64_t first = near_target - 2;
                    while (plain_us(first) - start_offset < target) first++;
                    // A reset and a new sync base for each target, so every target starts from
                    // slot 0 and an empty queue.
                    reset_video_output();
                    set_video_sync_base(target, plain_us(first) - start_offset);
                    std::vector<Wide> exact_times;
                    std::vector<int> shown;
                    std::map<int, int> picture_in_slot;
                    int32_t kept = 0;
                    for (int64_t i = 0; i < count; i++) {
                        // Exact times are kept relative to the target, as the output times
                        // pictures from the sync base.
                        exact_times.push_back(exact_units(first + i) - Wide{target} * units_per_us);
                        FramePtr frame = make_bgra_picture(setup.width, setup.height, 1, timestamp_of(first + i));
                        int32_t queued = header()->queue_count;
                        queue_video_frame(frame.get());
                        // Entries queued during this call are read against the slot map before
                        // this picture's slot is recorded.
                        for (int32_t e = queued; e < header()->queue_count; e++)
                            shown.push_back(picture_in_slot[header()->display_queue[e]]);
                        // A newly filled slot holds picture i. Slots rotate from 0 after a reset,
                        // so the slot is the count of kept pictures modulo the slot count.
                        if (header()->filled_slots > kept) picture_in_slot[kept++ % setup.slot_count] = int(i);
                    }
                    int32_t queued = header()->queue_count;
                    finish_video_ring();
                    for (int32_t e = queued; e < header()->queue_count; e++)
                        shown.push_back(picture_in_slot[header()->display_queue[e]]);

                    // How many entries show each picture; at the end the counts are printed as
                    // digits, one for each picture.
                    std::vector<int> entries_of(count, 0);
                    for (int picture : shown) entries_of[picture]++;
                    // At the frame interval every picture after the first is shown once; the
                    // last may fill the instants after it at the end.
                    bool once_each = !frame_interval || std::all_of(entries_of.begin() + 1, entries_of.end() - 1,
                                                                    [](int entries) { return entries == 1; });
                    // Rounded origins skip the exact comparison, since their grid may lie off the
                    // exact one.
                    bool as_exact = file.origin_rounded ||
                                    shown == exact_instants(exact_times, units_per_us, instant_units, first_instant);
                    if (once_each && as_exact) continue;
                    // Mismatches beyond MAX_REPORTS are still counted but not printed.
                    if (++reports > MAX_REPORTS) continue;
                    std::string counts;
                    for (int entries : entries_of) counts += std::to_string(entries);
                    ADD_FAILURE() << "target " << offset << " us before a picture's exact time: entries per picture "
                                  << counts << (as_exact ? "" : ", not those of the exact times");
                }
            }
        }
    }
}

// Converted pictures: solid colours come out as their BGRA values, whatever the geometry of the
// picture; nothing outside the slot's picture is written.
TEST_F(VideoOutputTest, ConvertsFromEachPicturesOwnGeometry) {
    VideoSetup setup;
    setup.width = 16;
    setup.height = 12;
    setup.source_width = 32;
    setup.source_height = 24;
    setup.source_format = AV_PIX_FMT_YUV420P;
    set_up(setup);
    struct Case {
        const char *name;
        std::function<FramePtr()> make;
        uint8_t b, g, r;
    };
    const Case cases[] = {
        {"the described geometry, red", [] { return make_yuv_picture(32, 24, 81, 90, 240); }, 0, 0, 255},
        {"a smaller picture, green", [] { return make_yuv_picture(12, 8, 145, 54, 34); }, 0, 255, 0},
        {"a larger picture, blue", [] { return make_yuv_picture(48, 40, 41, 240, 110); }, 255, 0, 0},
        {"BGRA at the output size, rows without gaps",
         [] {
             FramePtr f = make_solid_bgra(16, 12, 10, 20, 30);
             // 16 pixels × 4 bytes = 64, so this picture's rows have no gaps; the next case aligns
             // rows to 256 bytes to get padding.
             EXPECT_EQ(f->linesize[0], 64);
             return f;
         },
         10, 20, 30},
        {"BGRA at the output size with padded rows",
         [] {
             FramePtr f = make_solid_bgra(16, 12, 70, 80, 90, 256);
             EXPECT_EQ(f->linesize[0], 256);
             return f;
         },
         70, 80, 90},
        {"BGRA of another size", [] { return make_solid_bgra(10, 10, 200, 100, 50); }, 200, 100, 50},
        {"the described geometry again, red", [] { return make_yuv_picture(32, 24, 81, 90, 240); }, 0, 0, 255},
    };
    int32_t index = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FramePtr frame = c.make();
        // Each picture comes one 1/25 interval after the last, so every call fills the next slot,
        // as the assertion checks.
        frame->best_effort_timestamp = index * 40000;
        queue_video_frame(frame.get());
        ASSERT_EQ(header()->filled_slots, index + 1);
        const uint8_t *pixels = slot(index);
        int wrong = 0;
        // Every pixel must be within 3 of the colour in each channel, with alpha 255.
        for (size_t i = 0; i < slot_bytes; i += 4)
            if (std::abs(pixels[i] - c.b) > 3 || std::abs(pixels[i + 1] - c.g) > 3 ||
                std::abs(pixels[i + 2] - c.r) > 3 || pixels[i + 3] != 255)
                wrong++;
        EXPECT_EQ(wrong, 0) << "pixels off their colour; first " << int(pixels[0]) << "," << int(pixels[1]) << ","
                            << int(pixels[2]);
        // The 16 bytes past the slot's picture must stay unwritten.
        for (int i = 0; i < 16; i++) EXPECT_EQ(pixels[slot_bytes + i], UNTOUCHED);
        index++;
    }
}

// A picture format that the converter does not take, though a buffer can be made for it.
AVPixelFormat unconvertible_format() {
    // Walks every pixel format descriptor and skips hardware and bitstream formats and those
    // swscale takes as input. It returns the first left for which an 8 × 8 buffer can be
    // allocated, or AV_PIX_FMT_NONE if there is none.
    for (const AVPixFmtDescriptor *d = av_pix_fmt_desc_next(nullptr); d; d = av_pix_fmt_desc_next(d)) {
        AVPixelFormat format = av_pix_fmt_desc_get_id(d);
        if ((d->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)) || sws_isSupportedInput(format))
            continue;
        AVFrame *probe = av_frame_alloc();
        probe->width = 8;
        probe->height = 8;
        probe->format = format;
        bool allocated = av_frame_get_buffer(probe, 0) == 0;
        av_frame_free(&probe);
        if (allocated) return format;
    }
    return AV_PIX_FMT_NONE;
}

TEST_F(VideoOutputTest, PictureWithoutConverterIsDroppedWithOneMessage) {
    AVPixelFormat format = unconvertible_format();
    if (format == AV_PIX_FMT_NONE) GTEST_SKIP() << "every allocatable format converts here";
    set_up(VideoSetup{});
    FramePtr kept = make_bgra_picture(8, 6, 7, 0);
    // The kept picture leaves one pending, so later entries have something to show; the events it
    // set are then drained.
    queue_video_frame(kept.get());
    take_event_count(rings.video_data_event);
    // stderr is captured so the test can count how often the converter failure is logged.
    testing::internal::CaptureStderr();
    for (int64_t time : {40000, 80000}) {
        FramePtr odd(make_picture(format, 8, 8));
        odd->best_effort_timestamp = time;
        queue_video_frame(odd.get());
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(header()->filled_slots, 1);
    EXPECT_EQ(header()->queue_count, 0);
    EXPECT_EQ(take_event_count(rings.video_data_event), 0u);
    // Neither dropped picture was copied into the next slot.
    EXPECT_EQ(slot(1)[0], UNTOUCHED);
    size_t first = log.find("Could not make a converter");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("Could not make a converter", first + 1), std::string::npos) << "logged once: " << log;
    // A picture the converter takes again goes on from the pending one.
    FramePtr next = make_bgra_picture(8, 6, 9, 120000);
    queue_video_frame(next.get());
    EXPECT_EQ(header()->filled_slots, 2);
    // Picture 0 is pending, and 120000 reaches instants 0 to 3 (0, 40000, 80000 and 120000), so
    // four entries are queued.
    EXPECT_EQ(header()->queue_count, 4);
}

// A grey picture whose odd rows are black: deinterlaced, every row is grey.
FramePtr make_striped_picture(int32_t width, int32_t height, int interlaced) {
    // Luma is 180 on even rows and 16 on odd rows, with chroma at 128.
    FramePtr frame = make_yuv_picture(width, height, 180, 128, 128);
    for (int32_t y = 1; y < height; y += 2) std::memset(frame->data[0] + y * frame->linesize[0], 16, width);
    frame->interlaced_frame = interlaced;
    return frame;
}

TEST_F(VideoOutputTest, DeinterlacesWhenOnAndABufferCanBeHad) {
    VideoSetup setup;
    setup.width = setup.source_width = 32;
    setup.height = setup.source_height = 24;
    setup.source_format = AV_PIX_FMT_YUV420P;
    set_up(setup);
    struct Case {
        const char *name;
        std::function<FramePtr()> make;
        size_t max_alloc;
        bool striped;
        int32_t enabled_after;
    };
    const Case cases[] = {
        {"the described geometry", [] { return make_striped_picture(32, 24, 1); }, INT_MAX, false, 1},
        {"another geometry, by its own", [] { return make_striped_picture(16, 24, 1); }, INT_MAX, false, 1},
        {"not interlaced", [] { return make_striped_picture(32, 24, 0); }, INT_MAX, true, 1},
        {"no buffer: converted as decoded", [] { return make_striped_picture(32, 24, 1); }, 1024, true, 1},
        {"a format the deinterlacer does not take turns it off",
         [] {
             FramePtr f = make_solid_bgra(32, 24, 180, 180, 180);
             for (int32_t y = 1; y < 24; y += 2) std::memset(f->data[0] + y * f->linesize[0], 0, 32 * 4);
             f->interlaced_frame = 1;
             return f;
         },
         INT_MAX, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets so its picture lands in slot 0; deinterlacing is turned back on because
        // a case may turn it off.
        reset_video_output();
        deinterlace_enabled = 1;
        FramePtr frame = c.make();
        frame->best_effort_timestamp = 0;
        // Limiting allocations to 1024 bytes keeps the deinterlacer from getting a buffer; the
        // limit is lifted again at once so later allocations work.
        av_max_alloc(c.max_alloc);
        queue_video_frame(frame.get());
        av_max_alloc(INT_MAX);
        EXPECT_EQ(deinterlace_enabled.load(), c.enabled_after);
        ASSERT_EQ(header()->filled_slots, 1);
        // Green of the first pixel of rows 10 and 11.
        int even = slot(0)[10 * 32 * 4 + 1];
        int odd = slot(0)[11 * 32 * 4 + 1];
        // Striped rows differ by over 100, while deinterlaced rows match within 3.
        if (c.striped) EXPECT_GT(even - odd, 100) << even << " " << odd;
        else EXPECT_NEAR(even, odd, 3);
    }
}

// A first picture is pending and the queue reads full, with entry 0 marked; a second picture is
// handed to the handler on a thread of its own, which blocks there.
class FullQueueTest : public VideoOutputTest {
protected:
    void SetUp() override {
        VideoOutputTest::SetUp();
        set_up(VideoSetup{});
        FramePtr first = make_bgra_picture(8, 6, 1, 0);
        queue_video_frame(first.get());
        // Stored atomically, since the producer thread reads the count while this thread writes
        // it.
        queue_count().store(VIDEO_QUEUE_ENTRIES);
        // A marker that still_blocked checks to tell that nothing was written to entry 0.
        header()->display_queue[0] = 0x77;
        producer = std::thread([this] {
            // At 20000 µs the picture reaches instant 0 only, so the call has one entry to queue,
            // slot 0 of the first picture, and the queue has no room for it.
            FramePtr second = make_bgra_picture(8, 6, 2, 20000);
            queue_video_frame(second.get());
            returned = 1;
        });
    }
    void TearDown() override {
        if (producer.joinable()) producer.join();
        VideoOutputTest::TearDown();
    }
    std::atomic_ref<int32_t> queue_count() { return std::atomic_ref<int32_t>(header()->queue_count); }
    // Still blocked 100 ms later, with nothing written.
    bool still_blocked() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Blocked means the handler has not returned, and neither the count nor the marked entry
        // has changed.
        return returned.load() == 0 && queue_count().load() == VIDEO_QUEUE_ENTRIES &&
               std::atomic_ref<uint8_t>(header()->display_queue[0]).load() == 0x77;
    }

    std::thread producer;
    std::atomic<int> returned{0};
};

TEST_F(FullQueueTest, BlocksUntilTheConsumerTakesAnEntry) {
    EXPECT_TRUE(still_blocked());
    // A wake with the queue still full makes the handler test again and wait on.
    SetEvent(rings.video_space_event);
    EXPECT_TRUE(still_blocked());
    // One entry taken frees room; the producer's entry brings the count back to
    // VIDEO_QUEUE_ENTRIES and writes slot 0 over the marker.
    InterlockedDecrement(&header()->queue_count);
    SetEvent(rings.video_space_event);
    producer.join();
    EXPECT_EQ(returned.load(), 1);
    EXPECT_EQ(queue_count().load(), VIDEO_QUEUE_ENTRIES);
    EXPECT_EQ(header()->display_queue[0], 0);
    EXPECT_EQ(header()->filled_slots, 2);
}

// The wait for space is on the space event the set-up checked: a header rewritten meanwhile to
// another event, which is set, is neither waited on nor read (a wait would reset it).
TEST_F(FullQueueTest, WaitsOnTheSpaceEventItWasSetUpWith) {
    const int32_t other = create_event();
    ASSERT_GE(other, 0);
    // Set beforehand, so a wait on it would return at once and reset it.
    set_event(other);
    std::atomic_ref<uint32_t>(header()->space_event).store(static_cast<uint32_t>(other));
    EXPECT_TRUE(still_blocked());
    pollfd watched = {other, POLLIN, 0};
    // A zero time-out poll still finds the event readable, so the handler neither waited on it nor
    // read it.
    EXPECT_EQ(poll(&watched, 1, 0), 1) << "the rewritten event was read";
    InterlockedDecrement(&header()->queue_count);
    SetEvent(rings.video_space_event);
    // Only the event from the set-up, set after room is made, releases the producer.
    finish_or_fail([&] { producer.join(); });
    EXPECT_EQ(returned.load(), 1);
    EXPECT_EQ(header()->display_queue[0], 0);
    close_event(other);
}

// A worker waiting for space when the supervisor stops the run for a seek returns without
// writing the entry; the reset that follows discards the queue.
TEST_F(FullQueueTest, GivesWayOnceTheRunIsStopped) {
    EXPECT_TRUE(still_blocked());
    // The producer is released by clearing the run flag alone, with no room made and no event set.
    run_flag = 0;
    finish_or_fail([&] { producer.join(); });
    EXPECT_EQ(returned.load(), 1);
    EXPECT_EQ(queue_count().load(), VIDEO_QUEUE_ENTRIES);
    EXPECT_EQ(header()->display_queue[0], 0x77);
    // The second picture took no slot.
    EXPECT_EQ(header()->filled_slots, 1);
    // The end handler gives way as well, and still marks the end.
    finish_or_fail([] { finish_video_ring(); });
    EXPECT_EQ(header()->end_flag, 1);
    EXPECT_EQ(queue_count().load(), VIDEO_QUEUE_ENTRIES);
}

// configure edits a default set-up, and message is the regular expression EXPECT_EXIT matches
// against the set-up's stderr.
struct RefusedCase {
    const char *name;
    std::function<void(VideoSetup &)> configure;
    const char *message;
};

const RefusedCase refused_cases[] = {
    {"slot count 1", [](VideoSetup &s) { s.slot_count = 1; }, "slot count 1 is too small: at least 2 slots are needed"},
    {"slot count 0", [](VideoSetup &s) { s.slot_count = 0; }, "slot count 0 is too small: at least 2 slots are needed"},
    {"negative slot count", [](VideoSetup &s) { s.slot_count = -4; },
     "slot count -4 is too small: at least 2 slots are needed"},
    {"slot count 3", [](VideoSetup &s) { s.slot_count = 3; }, "slot count 3 is not 2, 4, 8 or 16"},
    {"slot count 32", [](VideoSetup &s) { s.slot_count = 32; }, "slot count 32 is not 2, 4, 8 or 16"},
    {"width 0", [](VideoSetup &s) { s.width = 0; }, "output picture size 0.6 cannot be used"},
    {"negative height", [](VideoSetup &s) { s.height = -6; }, "output picture size 8.-6 cannot be used"},
    {"interval num 0", [](VideoSetup &s) { s.interval_num = 0; }, "frame interval 0/25 is not above 0"},
    {"interval den 0", [](VideoSetup &s) { s.interval_den = 0; }, "frame interval 1/0 is not above 0"},
    {"negative interval", [](VideoSetup &s) { s.interval_num = -1; }, "frame interval -1/25 is not above 0"},
    {"mapping one byte short", [](VideoSetup &s) { s.slot_count = 4, s.mapping_bytes = video_ring_bytes(8, 6, 4) - 1; },
     "video ring holds 2047 bytes, it needs 2048"},
    {"mapping shorter than the header", [](VideoSetup &s) { s.mapping_bytes = 1000; }, "less than its header"},
    {"source without a pixel format", [](VideoSetup &s) { s.source_format = AV_PIX_FMT_NONE; },
     "Could not make a converter for pictures of 8.6 in format -1"},
    {"source format code unknown", [](VideoSetup &s) { s.source_format = 100000; },
     "Could not make a converter for pictures of 8.6 in format 100000"},
    {"empty source", [](VideoSetup &s) { s.source_width = 0, s.source_format = AV_PIX_FMT_YUV420P; },
     "Could not make a converter for pictures of 0.6"},
};

class RefusedVideoTest : public VideoOutputTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedVideoTest, EndsWithMessageAndWritesNothing) {
    VideoSetup setup;
    GetParam().configure(setup);
    prepare(setup);
    // EXPECT_EXIT runs the set-up in a child process, so the exit status and the ring bytes are
    // checked in this process through the shared block and mapping.
    std::vector<uint8_t> before(named->address, named->address + named->bytes);
    EXPECT_EXIT(setup_video_output(stream, decoder), testing::ExitedWithCode(255), GetParam().message);
    EXPECT_EQ(block->exit_status, -1);
    EXPECT_EQ(std::memcmp(before.data(), named->address, before.size()), 0) << "the ring was written";
}

TEST_F(VideoOutputTest, UnmappableRingIsRefused) {
    prepare(VideoSetup{});
    // The block names the data event's descriptor instead of a mapping, so the ring cannot be
    // mapped.
    block->video_ring_mapping = static_cast<uint32_t>(rings.video_data_event);
    read_block_inputs();
    EXPECT_EXIT(setup_video_output(stream, decoder), testing::ExitedWithCode(255), "Could not map the video ring");
    EXPECT_EQ(block->exit_status, -1);
}

// The set-up checks the event handles it copied from the header, not the header read again: a
// header whose space event is rewritten after the copy, while the data event is checked, changes
// neither what is checked nor what is used.
struct RewrittenAtTheCheck {
    VideoRing *header;
    HANDLE data_event;
    HANDLE space_event;
    uint32_t space_event_then;
};
// Global, since the hook is a plain function pointer and cannot capture.
RewrittenAtTheCheck rewritten_at_the_check;

// Installed as platform_hooks.is_event. While the data event is being checked, it rewrites the
// header's space event field to space_event_then, and it accepts only the two real event handles.
bool rewrite_space_event_at_the_data_check(HANDLE handle) {
    const RewrittenAtTheCheck &r = rewritten_at_the_check;
    if (handle == r.data_event) std::atomic_ref<uint32_t>(r.header->space_event).store(r.space_event_then);
    return handle == r.data_event || handle == r.space_event;
}

// First the header names 9999 and the hook writes the real event back during the data check, yet
// the set-up refuses the 9999 it copied. Then the header names the real event and the hook writes
// 9999, and the set-up succeeds and keeps the real handle.
TEST_F(VideoOutputTest, SpaceEventRewrittenBeforeItsCheckIsCheckedAsCopied) {
    constexpr uint32_t NO_EVENT = 9999;
    prepare(VideoSetup{});
    const HANDLE space_event = rings.video_space_event;
    rewritten_at_the_check = {header(), rings.video_data_event, space_event, static_cast<uint32_t>(space_event)};
    platform_hooks.is_event = rewrite_space_event_at_the_data_check;
    header()->space_event = NO_EVENT;
    EXPECT_EXIT(setup_video_output(stream, decoder), testing::ExitedWithCode(255),
                "The video ring's space event 9999 is not an event that can be waited on");
    EXPECT_EQ(block->exit_status, -1);

    // The child of the first EXPECT_EXIT left -1 in the shared block.
    block->exit_status = 0;
    header()->space_event = static_cast<uint32_t>(space_event);
    rewritten_at_the_check.space_event_then = NO_EVENT;
    // Run in this process, so its success and the copied handle can be read afterwards.
    setup_video_output(stream, decoder);
    EXPECT_EQ(block->exit_status, 0);
    EXPECT_EQ(video_output_state.ring_inputs.space_event, static_cast<uint32_t>(space_event));
}

INSTANTIATE_TEST_SUITE_P(Configurations, RefusedVideoTest, testing::ValuesIn(refused_cases),
                         [](const testing::TestParamInfo<RefusedCase> &info) { return case_name(info.param.name); });

}  // namespace
