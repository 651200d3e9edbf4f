// Opening the media: both inputs, the decoders, the stream-opened handlers, the audio track
// records and their numbering, the seek mode, the start offset and the fatal paths. The cases run
// open_media in this process with handlers that record their calls; fatal paths run in a child
// process (death tests) with a block in shared memory, so that the parent sees what was written.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "host/host_state.h"
#include "host/media_open.h"
#include "host/stream_description.h"
#include "tests/support/fixtures.h"
#include "tests/support/in_process_host.h"

namespace {

// Each int32 field that prepare leaves unwritten holds this value, since every byte of the block
// is set to 0x5a first; a field still equal to it was never written by open_media.
constexpr int32_t SENTINEL = 0x5a5a5a5a;

// One call of the audio stream-opened handler: the stream it was given and the record number it
// was told to fill. The defaulted equality lets a case compare the whole sequence of calls at
// once.
struct Opening {
    int32_t stream_index;
    int32_t record;
    bool operator==(const Opening &other) const = default;
};

// A host message as record_host_message keeps it: its log level and its text after formatting.
struct Message {
    int level;
    std::string text;
    bool operator==(const Message &other) const = default;
};

// These three are filled by the recording handlers and emptied by prepare, so each case sees only
// the calls of its own open_media.
std::vector<Opening> audio_openings;
std::vector<int32_t> video_openings;
std::vector<Message> host_messages;

std::ostream &operator<<(std::ostream &out, const Opening &opening) {
    return out << "(stream " << opening.stream_index << ", record " << opening.record << ")";
}
std::ostream &operator<<(std::ostream &out, const Message &message) {
    return out << message.level << ":" << message.text;
}

// Only the stream index is kept; the order of the pushes is the order of the calls.
void record_video_opening(AVStream *stream, AVCodecContext *) { video_openings.push_back(stream->index); }

// Records the call and describes the track as the handlers of both modes begin by doing.
void record_audio_opening(AVStream *stream, AVCodecContext *decoder, int32_t record) {
    // Recorded before the description, so a case sees the call even when describing the track
    // writes nothing useful.
    audio_openings.push_back({stream->index, record});
    describe_audio_track(stream, decoder, record);
}

// The host's messages carry no object and have level 16, 24 or 32; the libraries' debugging
// messages without an object are left out with the others.
void record_host_message(void *object, int level, const char *format, va_list args) {
    if (object || level > AV_LOG_INFO) return;
    // Longer messages are cut at 1023 bytes; every expected message here is far shorter.
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    host_messages.push_back({level, text});
}

// The mapping is shared and anonymous, so what a death-test child writes into the block before it
// exits is still there for the parent to check. Being static, it is made on the first call and
// reused by every later prepare, and it is never unmapped.
DecoderControlBlock *shared_block() {
    static void *memory = mmap(nullptr, sizeof(DecoderControlBlock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                               -1, 0);
    return static_cast<DecoderControlBlock *>(memory);
}

// The inputs of one case, in the order the brace lists of the cases give them: mode, path,
// disable_video, disable_audio, selected_audio_track.
struct Run {
    int32_t mode = MODE_PROBE;
    std::string path;
    int32_t disable_video = 0;
    int32_t disable_audio = 0;
    int32_t selected_audio_track = 0;
};

// Host state as at process start, a block full of a sentinel byte with the run's inputs, the
// disable flags copied as the main method copies them, and recording handler tables.
void prepare(const Run &run) {
    // Host state goes back to its start values before block is pointed at the shared memory.
    reset_host_state();
    block = shared_block();
    // Fills the whole block with the sentinel byte first; the fields set next overwrite it, and
    // every other field stays at SENTINEL unless open_media writes it.
    std::memset(block, 0x5a, sizeof *block);
    block->block_size = DECODER_CONTROL_BLOCK_SIZE;
    // snprintf cuts a path that is too long and always ends the field with a NUL; the
    // unterminated-path cases overwrite the field after prepare returns.
    std::snprintf(block->media_path, sizeof block->media_path, "%s", run.path.c_str());
    block->mode = run.mode;
    block->disable_video = run.disable_video;
    block->disable_audio = run.disable_audio;
    block->selected_audio_track = run.selected_audio_track;
    // open_media is given block_inputs.media_path, so the inputs have to be copied out of the
    // block before it is called.
    read_block_inputs();
    no_video = run.disable_video;
    no_audio = run.disable_audio;
    // Set after reset_host_state, so the recording handlers replace whatever that reset installs;
    // ProbeTablesDescribeTheFile swaps them back for the real ones.
    video_callbacks.on_video_stream_opened = record_video_opening;
    audio_callbacks.on_audio_stream_opened = record_audio_opening;
    audio_openings.clear();
    video_openings.clear();
    host_messages.clear();
    // Installed again on each call, because the death tests put the default callback back inside
    // their children.
    av_log_set_callback(record_host_message);
}

// One picture stream (index 0) and three audio tracks whose best, by its default disposition,
// is the second: streams 1 (8000 Hz mono), 2 (16000 Hz stereo, best) and 3 (22050 Hz mono).
std::string three_track_file() {
    // Four inputs mapped in order give stream 0 as the picture and streams 1 to 3 as the audio.
    // Only the second audio input is made stereo and marked default, and that default mark is what
    // makes stream 2 the best track.
    return media_fixture(
        "three_tracks.mkv",
        "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 "
        "-f lavfi -i sine=frequency=660:sample_rate=16000:duration=1 "
        "-f lavfi -i sine=frequency=880:sample_rate=22050:duration=1 -map 0 -map 1 -map 2 -map 3 -c:v mpeg4 "
        "-c:a libvorbis -ac:a:1 2 -disposition:a:0 0 -disposition:a:1 default -disposition:a:2 0");
}

// A copy of the three-track file with one byte changed: the byte `shift` places behind the
// occurrence-th (from 0) appearance of needle, which the muxer writes once per track in order.
std::string patched_file(const std::string &name, const std::string &needle, int occurrence, size_t shift, char byte) {
    // Starts from the built fixture, so every patched file differs from it only in the one byte
    // changed here.
    std::string bytes = read_file(three_track_file());
    size_t at = bytes.find(needle);
    // Each search starts one byte past the last hit. With occurrence 1, the loop runs once and
    // moves on to the second track's copy of the needle.
    for (int i = 0; i < occurrence && at != std::string::npos; ++i) at = bytes.find(needle, at + 1);
    EXPECT_NE(at, std::string::npos) << name;
    // A needle that is not found gives an empty path, and the caller's ASSERT_FALSE stops the
    // case.
    if (at == std::string::npos) return std::string();
    // With "A_VORBIS" and shift 7, the final 'S' becomes 'Z', giving a codec name that no decoder
    // knows. With "\x01vorbis" and shift 6, the final 's' becomes 'X', which spoils the
    // identification header while the codec stays Vorbis.
    bytes[at + shift] = byte;
    std::string path = scratch_directory(name) + "/" + name + ".mkv";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// The empty variant, like any name not listed here, gives the unpatched three-track file.
std::string file_of_variant(const std::string &variant) {
    if (variant == "first track without decoder") return patched_file("first-unknown", "A_VORBIS", 0, 7, 'Z');
    if (variant == "best track without decoder") return patched_file("best-unknown", "A_VORBIS", 1, 7, 'Z');
    // A corrupt identification header: the decoder exists but refuses to open.
    if (variant == "first track failing") return patched_file("first-corrupt", "\x01vorbis", 0, 6, 'X');
    if (variant == "best track failing") return patched_file("best-corrupt", "\x01vorbis", 1, 6, 'X');
    return three_track_file();
}

// What one record of block->audio_tracks must hold after the open; the label is compared only when
// sample_rate is not 0.
struct RecordExpectation {
    int32_t record;
    int32_t stream_index;
    int32_t sample_rate;  // 0: only the stream index is written, the rest stays as it was
    int32_t channels;
    const char *label;
};

// One row of numbering_cases. openings is the expected sequence of handler calls.
// untouched_records must still hold SENTINEL. The fields after them are the expected values of the
// block's default track and of the host's globals.
struct NumberingCase {
    const char *name;
    const char *variant;
    int32_t mode;
    int32_t disable_audio;
    int32_t selected_audio_track;
    std::vector<Opening> openings;
    std::vector<RecordExpectation> records;
    std::vector<int32_t> untouched_records;
    int32_t default_audio_track;
    int32_t no_audio;
    int32_t held_stream;  // index of audio_stream; -1: none
    int32_t audio_stream_index;
    std::vector<Message> warnings;  // host messages after "Open the file......"
};

// Record 0 goes to the best track, stream 2, when that track opens. The other opened tracks take
// records 1 and up in stream order; in "probe, every track opens", stream 1 gets record 1 and
// stream 3 gets record 2, and the labels count from x1 for record 0.
const RecordExpectation record0_best = {0, 2, 16000, 2, "vorbis [x1]"};

// clang-format off
const NumberingCase numbering_cases[] = {
    {"probe, every track opens", "", MODE_PROBE, 0, 0, {{1, 1}, {2, 0}, {3, 2}},
     {record0_best, {1, 1, 8000, 1, "vorbis [x2]"}, {2, 3, 22050, 1, "vorbis [x3]"}}, {3}, 0, 0, 2, 2, {}},
    {"probe, first track without decoder", "first track without decoder", MODE_PROBE, 0, 0, {{2, 0}, {3, 1}},
     {record0_best, {1, 3, 22050, 1, "vorbis [x2]"}}, {2}, 0, 0, 2, 2,
     {{AV_LOG_WARNING, "Could not open audio codec stram at 1\n"}}},
    {"probe, first track failing", "first track failing", MODE_PROBE, 0, 0, {{2, 0}, {3, 1}},
     {record0_best, {1, 3, 22050, 1, "vorbis [x2]"}}, {2}, 0, 0, 2, 2,
     {{AV_LOG_ERROR, "Faild to open codec\n"}, {AV_LOG_WARNING, "Could not open audio codec stram at 1\n"}}},
    // The seeks decode the best track only: without its decoder, audio is disabled.
    {"probe, best track without decoder", "best track without decoder", MODE_PROBE, 0, 0, {{1, 1}, {3, 2}},
     {{1, 1, 8000, 1, "vorbis [x2]"}, {2, 3, 22050, 1, "vorbis [x3]"}}, {0, 3}, SENTINEL, 1, -1, 2,
     {{AV_LOG_WARNING, "Could not open audio codec stram at 2\n"}}},
    {"probe, best track failing", "best track failing", MODE_PROBE, 0, 0, {{1, 1}, {3, 2}},
     {{1, 1, 8000, 1, "vorbis [x2]"}, {2, 3, 22050, 1, "vorbis [x3]"}}, {0, 3}, SENTINEL, 1, -1, 2,
     {{AV_LOG_ERROR, "Faild to open codec\n"}, {AV_LOG_WARNING, "Could not open audio codec stram at 2\n"}}},
    {"probe, audio disabled", "", MODE_PROBE, 1, 0, {}, {}, {0, 1, 2}, SENTINEL, 1, -1, -1, {}},
    {"play, selected track is the best", "", MODE_PLAY, 0, 2, {{2, 0}}, {record0_best}, {1, 2}, SENTINEL, 0, 2, 2, {}},
    {"play, selected track is the third audio track", "", MODE_PLAY, 0, 3, {{3, 1}},
     {{1, 3, 22050, 1, "vorbis [x2]"}}, {0, 2}, SENTINEL, 0, 3, 3, {}},
    {"play, selected track is the first audio track", "", MODE_PLAY, 0, 1, {{1, 1}},
     {{1, 1, 8000, 1, "vorbis [x2]"}}, {0, 2}, SENTINEL, 0, 1, 1, {}},
    // A track that the file does not have: no sound, and a warning that names the tracks there are.
    {"play, selected stream is the picture stream", "", MODE_PLAY, 0, 0, {}, {}, {0, 1, 2}, SENTINEL, 1, -1, 2,
     {{AV_LOG_WARNING, "Audio track 0 is not in the file, whose audio tracks are 1, 2, 3: playing without sound\n"}}},
    {"play, selected stream out of range", "", MODE_PLAY, 0, 99, {}, {}, {0, 1, 2}, SENTINEL, 1, -1, 2,
     {{AV_LOG_WARNING, "Audio track 99 is not in the file, whose audio tracks are 1, 2, 3: playing without sound\n"}}},
    {"play, selected stream -1", "", MODE_PLAY, 0, -1, {}, {}, {0, 1, 2}, SENTINEL, 1, -1, 2,
     {{AV_LOG_WARNING, "Audio track -1 is not in the file, whose audio tracks are 1, 2, 3: playing without sound\n"}}},
    {"play, audio disabled", "", MODE_PLAY, 1, 3, {}, {{0, 2, 0, 0, nullptr}}, {1, 2}, SENTINEL, 1, 2, 2, {}},
    {"play, selected track without decoder", "first track without decoder", MODE_PLAY, 0, 1, {}, {}, {0, 1, 2},
     SENTINEL, 1, -1, 2, {{AV_LOG_WARNING, "Could not open audio codec stram at 1\n"}}},
};
// clang-format on

TEST(OpenMedia, NumbersTheAudioTrackRecords) {
    for (const NumberingCase &c : numbering_cases) {
        SCOPED_TRACE(c.name);
        std::string path = file_of_variant(c.variant);
        ASSERT_FALSE(path.empty());
        // Video is never disabled here, so the picture side comes out the same in every case.
        prepare({c.mode, path, 0, c.disable_audio, c.selected_audio_track});

        EXPECT_EQ(open_media(block_inputs.media_path), 0);

        EXPECT_EQ(audio_openings, c.openings);
        // Only a probe with audio disabled counts no tracks; a play with audio disabled still
        // counts all three.
        EXPECT_EQ(block->audio_track_count, c.disable_audio && c.mode == MODE_PROBE ? 0 : 3);
        for (const RecordExpectation &expected : c.records) {
            SCOPED_TRACE("record " + std::to_string(expected.record));
            // The expectation names a record, not a stream: record 0 may describe stream 2.
            const AudioTrackRecord &track = block->audio_tracks[expected.record];
            EXPECT_EQ(track.stream_index, expected.stream_index);
            // In "play, audio disabled", record 0 is given stream 2 but is never described, so
            // valid keeps the sentinel.
            if (expected.sample_rate == 0) {
                EXPECT_EQ(track.valid, SENTINEL);
                continue;
            }
            EXPECT_EQ(track.valid, 1);
            EXPECT_STREQ(track.label, expected.label);
            EXPECT_EQ(track.sample_rate, expected.sample_rate);
            EXPECT_EQ(track.channels, expected.channels);
            // Every Vorbis track of the fixture is expected as planar float of 32 bits, whatever
            // its rate or channel count.
            EXPECT_EQ(track.sample_fmt, AV_SAMPLE_FMT_FLTP);
            EXPECT_EQ(track.bits_per_sample, 32);
        }
        for (int32_t record : c.untouched_records) {
            EXPECT_EQ(block->audio_tracks[record].stream_index, SENTINEL) << "record " << record;
            EXPECT_EQ(block->audio_tracks[record].valid, SENTINEL) << "record " << record;
        }
        EXPECT_EQ(block->default_audio_track, c.default_audio_track);
        EXPECT_EQ(no_audio, c.no_audio);
        // audio_done is expected to equal no_audio in every row: a side without sound counts as
        // already done.
        EXPECT_EQ(audio_done, c.no_audio);
        EXPECT_EQ(audio_stream_index, c.audio_stream_index);
        if (c.held_stream < 0) {
            // With no track held, audio_stream must be null, whatever happened to the other
            // tracks.
            EXPECT_EQ(audio_stream, nullptr);
            // With audio disabled the best track's decoder is still opened in MODE_PLAY.
            if (!(c.mode == MODE_PLAY && c.disable_audio)) {
                EXPECT_EQ(audio_decoder, nullptr);
            }
        } else {
            ASSERT_NE(audio_stream, nullptr);
            EXPECT_EQ(audio_stream->index, c.held_stream);
            ASSERT_NE(audio_decoder, nullptr);
            // The held decoder must belong to the held stream, with its packet time base set from
            // that stream's time base.
            EXPECT_EQ(audio_decoder->codec_id, audio_stream->codecpar->codec_id);
            EXPECT_EQ(av_cmp_q(audio_decoder->pkt_timebase, audio_stream->time_base), 0);
        }
        // Every open begins with this info message, so a row lists only the warnings and errors
        // that follow it.
        std::vector<Message> expected_messages = {{AV_LOG_INFO, "Open the file......\r\n"}};
        expected_messages.insert(expected_messages.end(), c.warnings.begin(), c.warnings.end());
        EXPECT_EQ(host_messages, expected_messages);
        // The picture side is the same in every case.
        EXPECT_EQ(video_openings, std::vector<int32_t>{0});
        EXPECT_EQ(video_done, 0);
        EXPECT_EQ(seek_by_bytes, 0);
        EXPECT_EQ(start_offset, 0);
    }
}

TEST(OpenMedia, ProbeTablesDescribeTheFile) {
    prepare({MODE_PROBE, three_track_file()});
    // Puts the host's own handlers back in place of the recording ones, so the block is filled as
    // in a real probe; video_openings and audio_openings stay empty here.
    init_video_callbacks();
    init_audio_callbacks();
    open_media(block_inputs.media_path);

    EXPECT_EQ(block->video_available, 1);
    EXPECT_EQ(block->video_pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(block->display_width, 64);
    EXPECT_EQ(block->display_height, 48);
    EXPECT_EQ(block->source_width, 64);
    EXPECT_EQ(block->source_height, 48);
    EXPECT_EQ(block->frame_rate_num, 10);
    EXPECT_EQ(block->frame_rate_den, 1);
    // The default track is given as a record number: record 0 is the best track, stream 2.
    EXPECT_EQ(block->default_audio_track, 0);
    EXPECT_EQ(block->audio_track_count, 3);
    EXPECT_STREQ(block->audio_tracks[0].label, "vorbis [x1]");
    EXPECT_EQ(block->audio_tracks[0].stream_index, 2);
    EXPECT_STREQ(block->audio_tracks[2].label, "vorbis [x3]");
    EXPECT_EQ(block->audio_tracks[2].stream_index, 3);
    ASSERT_NE(video_stream, nullptr);
    ASSERT_NE(video_decoder, nullptr);
    EXPECT_EQ(video_stream_index, 0);
    EXPECT_EQ(av_cmp_q(video_decoder->pkt_timebase, video_stream->time_base), 0);
    EXPECT_EQ(av_cmp_q(video_time_base, video_stream->time_base), 0);
    EXPECT_EQ(deinterlace_enabled, 1);
    // The frames and packets of the threads exist once the media is open.
    for (const void *item :
         {(const void *)sync_frame, (const void *)audio_worker_frame, (const void *)video_worker_frame,
          (const void *)sync_packet, (const void *)audio_worker_packet, (const void *)video_worker_packet}) {
        EXPECT_NE(item, nullptr);
    }
}

TEST(OpenMedia, DiscardsEveryStreamNotInUse) {
    // Play with stream 3 selected, so the audio input needs only stream 3, and stream 0 is
    // discarded on neither input.
    prepare({MODE_PLAY, three_track_file(), 0, 0, 3});
    open_media(block_inputs.media_path);
    ASSERT_NE(video_input, nullptr);
    ASSERT_NE(audio_input, nullptr);
    const AVDiscard video_side[] = {AVDISCARD_DEFAULT, AVDISCARD_ALL, AVDISCARD_ALL, AVDISCARD_ALL};
    // The audio input keeps the picture stream's packets; the audio side passes over them.
    const AVDiscard audio_side[] = {AVDISCARD_DEFAULT, AVDISCARD_ALL, AVDISCARD_ALL, AVDISCARD_DEFAULT};
    // Both inputs open the same file, so each sees its four streams.
    ASSERT_EQ(video_input->nb_streams, 4u);
    ASSERT_EQ(audio_input->nb_streams, 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(video_input->streams[i]->discard, video_side[i]) << "video input, stream " << i;
        EXPECT_EQ(audio_input->streams[i]->discard, audio_side[i]) << "audio input, stream " << i;
    }
}

TEST(OpenMedia, PictureSideCases) {
    std::string tone = media_fixture("tone.wav",
                                     "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -c:a pcm_s16le");
    std::string picture = media_fixture("picture.mkv", "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v mpeg4");
    ASSERT_FALSE(tone.empty());
    ASSERT_FALSE(picture.empty());

    {
        SCOPED_TRACE("probe, video disabled: the video input is never opened");
        // Probe with video disabled: the video input is skipped, and the audio input alone decides
        // how seeking works.
        prepare({MODE_PROBE, three_track_file(), 1, 0, 0});
        open_media(block_inputs.media_path);
        EXPECT_EQ(video_input, nullptr);
        EXPECT_EQ(video_decoder, nullptr);
        EXPECT_TRUE(video_openings.empty());
        // Decided by the audio input's format, which seeks by time.
        EXPECT_EQ(seek_by_bytes, 0);
        EXPECT_EQ(video_done, 1);
        EXPECT_EQ(video_stream_index, -1);
        // Without a related picture stream the best audio track is still the second.
        EXPECT_EQ(audio_stream_index, 2);
        EXPECT_EQ(block->audio_track_count, 3);
    }
    {
        SCOPED_TRACE("play, video disabled: input and decoder open, no handler");
        // Play with video disabled still opens the picture decoder, but no video handler is
        // called, and only the selected track 2 opens, as record 0.
        prepare({MODE_PLAY, three_track_file(), 1, 0, 2});
        open_media(block_inputs.media_path);
        EXPECT_NE(video_input, nullptr);
        EXPECT_NE(video_decoder, nullptr);
        EXPECT_EQ(video_stream_index, 0);
        EXPECT_TRUE(video_openings.empty());
        EXPECT_EQ(video_done, 1);
        EXPECT_EQ(audio_openings, (std::vector<Opening>{{2, 0}}));
    }
    {
        SCOPED_TRACE("probe, a file without pictures");
        // The tone file's only stream is audio stream 0, which becomes record 0.
        prepare({MODE_PROBE, tone});
        open_media(block_inputs.media_path);
        EXPECT_TRUE(video_openings.empty());
        EXPECT_EQ(no_video, 1);
        EXPECT_EQ(video_done, 1);
        EXPECT_LT(video_stream_index, 0);
        EXPECT_EQ(seek_by_bytes, 0);
        EXPECT_EQ(audio_openings, (std::vector<Opening>{{0, 0}}));
        EXPECT_STREQ(block->audio_tracks[0].label, "pcm [x1]");
        // The WAV track is PCM of 16 bits, unlike the 32-bit float of the Vorbis tracks.
        EXPECT_EQ(block->audio_tracks[0].bits_per_sample, 16);
        // Without a picture stream, video_available is never written.
        EXPECT_EQ(block->video_available, SENTINEL);
        EXPECT_EQ(host_messages, (std::vector<Message>{{AV_LOG_INFO, "Open the file......\r\n"},
                                                       {AV_LOG_WARNING, "No Video Stream:" + tone + "\n"}}));
    }
    {
        SCOPED_TRACE("probe, a file without sound");
        prepare({MODE_PROBE, picture});
        open_media(block_inputs.media_path);
        EXPECT_EQ(video_openings, std::vector<int32_t>{0});
        EXPECT_EQ(audio_input, nullptr);
        EXPECT_EQ(no_audio, 1);
        EXPECT_EQ(audio_done, 1);
        EXPECT_EQ(block->audio_track_count, 0);
        // Without sound, no record is written, not even record 0's stream index.
        EXPECT_EQ(block->audio_tracks[0].stream_index, SENTINEL);
        EXPECT_EQ(host_messages, (std::vector<Message>{{AV_LOG_INFO, "Open the file......\r\n"},
                                                       {AV_LOG_WARNING, "No Audio Stream:" + picture + "\n"}}));
    }
}

TEST(OpenMedia, TransportStreamsSeekByBytesFromTheirStartTime) {
    std::string stream = media_fixture(
        "picture_and_tone.ts",
        "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -f lavfi -i sine=sample_rate=8000:duration=1 "
        "-c:v mpeg2video -c:a mp2 -output_ts_offset 5");
    ASSERT_FALSE(stream.empty());
    prepare({MODE_PROBE, stream});
    open_media(block_inputs.media_path);
    EXPECT_EQ(seek_by_bytes, 1);
    ASSERT_NE(video_input, nullptr);
    ASSERT_NE(audio_input, nullptr);
    EXPECT_GE(start_offset, 5000000);
    // The start offset is the later of the two inputs' start times.
    EXPECT_EQ(start_offset, std::max(video_input->start_time, audio_input->start_time));
}

TEST(OpenMedia, TracksBeyondTheLastRecordAreCountedWithoutRecord) {
    std::string arguments = "-f lavfi -i sine=sample_rate=8000:duration=0.2";
    // 101 copies of the one tone give streams 0 to 100, all audio, with no picture stream and no
    // default disposition.
    for (int i = 0; i < 101; ++i) arguments += " -map 0";
    std::string many = media_fixture("many_tracks.mkv", arguments + " -c:a pcm_s16le");
    ASSERT_FALSE(many.empty());
    prepare({MODE_PROBE, many});
    open_media(block_inputs.media_path);

    EXPECT_EQ(block->audio_track_count, 101);
    // Only the tracks that have a record are opened; the rest are counted and nothing more.
    ASSERT_EQ(audio_openings.size(), static_cast<size_t>(AUDIO_TRACK_RECORDS));
    for (int32_t k = 0; k < AUDIO_TRACK_RECORDS; ++k) {
        // With stream 0 the best track, record 0 goes to stream 0 and the numbering in stream
        // order makes stream k record k.
        EXPECT_EQ(audio_openings[k], (Opening{k, k}));
        EXPECT_EQ(block->audio_tracks[k].stream_index, k);
    }
    // The label counts from 1, so record 98 reads x99.
    EXPECT_STREQ(block->audio_tracks[98].label, "pcm [x99]");
    // Nothing behind the record array was written.
    for (size_t i = 0; i < BLOCK_PATH_BYTES; ++i) ASSERT_EQ(block->picture_path[i], 0x5a) << i;
    EXPECT_EQ(block->mode, MODE_PROBE);
}

// A null context stands for an input that is absent. With video at 300 and audio at 200 the offset
// is 300; with video unknown and audio at 1200 it is 1200; with neither input it is 0.
TEST(MediaStartOffset, TakesTheLaterKnownStartTime) {
    const int64_t none = AV_NOPTS_VALUE;
    const struct {
        bool video;
        int64_t video_start;
        bool audio;
        int64_t audio_start;
        int64_t offset;
    } cases[] = {
        {true, 0, true, none, 0},    {true, -5000, true, none, 0}, {true, none, true, 1200, 1200},
        {true, 300, true, 200, 300}, {true, 200, true, 300, 300},  {true, -5000, false, 0, -5000},
        {false, 0, true, -5000, 0},  {false, 0, true, 7000, 7000}, {true, none, false, 0, 0},
        {false, 0, false, 0, 0},
    };
    // Each context is allocated once and its start_time is overwritten for each case.
    AVFormatContext *video = avformat_alloc_context();
    AVFormatContext *audio = avformat_alloc_context();
    for (const auto &c : cases) {
        video->start_time = c.video_start;
        audio->start_time = c.audio_start;
        EXPECT_EQ(media_start_offset(c.video ? video : nullptr, c.audio ? audio : nullptr), c.offset)
            << "video " << c.video << "/" << c.video_start << ", audio " << c.audio << "/" << c.audio_start;
    }
    avformat_free_context(video);
    avformat_free_context(audio);
}

// pattern is a regular expression for the standard error of the child, up to the fatal-exit
// message that the test appends.
struct FatalCase {
    const char *name;
    Run run;
    bool unterminated_path;
    const char *pattern;
};

// The error numbers are negative errno values: -2 is ENOENT for the missing file and -36 is
// ENAMETOOLONG for the path of 260 bytes with no NUL.
TEST(OpenMediaDeathTest, FatalCasesEndWithTheFatalExit) {
    std::string tone = media_fixture("tone.wav",
                                     "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -c:a pcm_s16le");
    std::string missing = scratch_directory("fatal-open") + "/missing.mkv";
    const FatalCase cases[] = {
        {"missing file", {MODE_PROBE, missing}, false, "Can't open video input:[^\n]*missing\\.mkv, error=-2\n"},
        {"missing file, play with video disabled",
         {MODE_PLAY, missing, 1, 0, 0},
         false,
         "Can't open video input:[^\n]*missing\\.mkv, error=-2\n"},
        {"missing file, probe with video disabled",
         {MODE_PROBE, missing, 1, 0, 0},
         false,
         "Can't open audio input:[^\n]*missing\\.mkv, error=-2\n"},
        {"path without its NUL", {MODE_PROBE, ""}, true, "Can't open video input:a{260}, error=-36\n"},
        {"path without its NUL, probe with video disabled",
         {MODE_PROBE, "", 1, 0, 0},
         true,
         "Can't open audio input:a{260}, error=-36\n"},
        {"probe with both sides disabled", {MODE_PROBE, three_track_file(), 1, 1, 0}, false, "Could not codecs\n"},
        {"play without pictures and without the selected track",
         {MODE_PLAY, tone, 0, 0, 5},
         false,
         "Could not codecs\n"},
    };
    for (const FatalCase &c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c.run);
        if (c.unterminated_path) {
            // Overwrites the whole path field, its last byte included, and copies the inputs again
            // so open_media sees the unterminated path.
            std::memset(block->media_path, 'a', sizeof block->media_path);
            read_block_inputs();
        }
        // The block runs in a child. The default log callback sends the messages to standard
        // error, where the pattern is matched, and the exit code of 255 is checked.
        EXPECT_EXIT(
            {
                av_log_set_callback(av_log_default_callback);
                open_media(block_inputs.media_path);
            },
            ::testing::ExitedWithCode(255), std::string(c.pattern) + "Faild to exit:-1\n");
        // Readable in the parent only because the block lies in shared memory.
        EXPECT_EQ(block->exit_status, -1);
        // A probe with both sides disabled writes a track count of 0 before it exits.
        if (c.run.mode == MODE_PROBE && c.run.disable_video && c.run.disable_audio) {
            EXPECT_EQ(block->audio_track_count, 0);
        }
    }
}

// Has the shape of a dictionary setter and always fails with AVERROR(ENOMEM), which appears in the
// messages as error=-12.
int refuse_option(AVDictionary **, const char *, const char *, int) { return AVERROR(ENOMEM); }

// The whitelist that keeps an input to local files cannot be set, as when memory runs out: the
// input is not opened, since without the whitelist the path could name any protocol.
TEST(OpenMediaDeathTest, AnInputWithoutItsWhitelistIsNotOpened) {
    const FatalCase cases[] = {
        {"video input", {MODE_PLAY, three_track_file(), 0, 0, 2}, false, "Can't open video input:[^\n]*, error=-12\n"},
        {"audio input", {MODE_PROBE, three_track_file(), 1, 0, 0}, false, "Can't open audio input:[^\n]*, error=-12\n"},
    };
    for (const FatalCase &c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c.run);
        EXPECT_EXIT(
            {
                av_log_set_callback(av_log_default_callback);
                media_open_hooks.dict_set = refuse_option;
                open_media(block_inputs.media_path);
            },
            ::testing::ExitedWithCode(255), std::string(c.pattern) + "Faild to exit:-1\n");
        EXPECT_EQ(block->exit_status, -1);
    }
}

// A block device of this system, for the refusal of one; empty where none can be seen.
std::string some_block_device() {
    // With the error code, a /dev that cannot be listed gives no entries instead of an exception.
    std::error_code error;
    for (const std::filesystem::directory_entry &entry : std::filesystem::directory_iterator("/dev", error)) {
        struct stat status;
        // stat follows links, so a link in /dev to a block device counts as one.
        if (stat(entry.path().c_str(), &status) == 0 && S_ISBLK(status.st_mode)) return entry.path();
    }
    return std::string();
}

// How long a child may take to be refused: one that opened a FIFO would wait in open() for ever,
// and the alarm ends it, failing the case.
constexpr unsigned REFUSAL_ALARM_S = 10;

struct Refusal {
    const char *name;
    Run run;
    const char *kind;  // as the refusal names it
};

// A path that names no regular file is refused before it is opened, saying what it names; a link
// is followed to what it names. The audio input is refused alike where only it is opened.
TEST(OpenMediaDeathTest, APathNamingNoRegularFileIsRefusedBeforeItIsOpened) {
    const std::string folder = scratch_directory("unopenable-paths");
    const std::string fifo = folder + "/media.fifo";
    // A FIFO with no writer, so opening it for reading would wait.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link_to_fifo = folder + "/fifo-link.mkv";
    ASSERT_EQ(symlink(fifo.c_str(), link_to_fifo.c_str()), 0);
    const std::string socket_path = folder + "/media.socket";
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The socket is bound and listening, so its path exists as a socket while the cases run.
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    std::vector<Refusal> cases = {
        {"a FIFO", {MODE_PROBE, fifo}, "a FIFO"},
        {"a FIFO, play", {MODE_PLAY, fifo, 0, 0, 1}, "a FIFO"},
        {"a FIFO, probe with video disabled", {MODE_PROBE, fifo, 1, 0, 0}, "a FIFO"},
        {"a link to a FIFO", {MODE_PROBE, link_to_fifo}, "a FIFO"},
        {"a FIFO named by a file URL", {MODE_PROBE, "file:" + fifo}, "a FIFO"},
        {"a socket", {MODE_PROBE, socket_path}, "a socket"},
        {"a character device", {MODE_PROBE, "/dev/null"}, "a character device"},
        {"a folder", {MODE_PROBE, folder}, "a folder"},
    };
    const std::string block_device = some_block_device();
    // The block-device case runs only where one can be found.
    if (!block_device.empty()) cases.push_back({"a block device", {MODE_PROBE, block_device}, "a block device"});
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c.run);
        EXPECT_EXIT(
            {
                alarm(REFUSAL_ALARM_S);
                av_log_set_callback(av_log_default_callback);
                open_media(block_inputs.media_path);
            },
            ::testing::ExitedWithCode(255),
            "The media path " + c.run.path + " is " + c.kind + ", not a file\nFaild to exit:-1\n");
        EXPECT_EQ(block->exit_status, -1);
    }
    // Closed only after every case, so the socket path stays a socket throughout.
    close(listener);
}

// A regular file opens by its path, through a link to it, and as a file URL.
TEST(OpenMedia, ARegularFileOpensAlsoThroughALink) {
    const std::string link = scratch_directory("regular-link") + "/three-tracks-link.mkv";
    ASSERT_EQ(symlink(three_track_file().c_str(), link.c_str()), 0);
    // The path, a link to it and a file URL through that link each open with both decoders and all
    // three tracks.
    for (const std::string &path : {three_track_file(), link, "file:" + link}) {
        SCOPED_TRACE(path);
        prepare({MODE_PROBE, path});
        EXPECT_EQ(open_media(block_inputs.media_path), 0);
        EXPECT_NE(video_decoder, nullptr);
        EXPECT_NE(audio_decoder, nullptr);
        EXPECT_EQ(block->audio_track_count, 3);
        EXPECT_EQ(video_openings, std::vector<int32_t>{0});
    }
}

}  // namespace
