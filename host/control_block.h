// The DecoderControlBlock: the one record through which the parent and the host talk. The parent
// creates and fills it before starting the host; the host maps it once and never unmaps it.
// Little-endian, 4-byte packing: seek_target lies at 6156, not on an 8-byte boundary.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t DECODER_CONTROL_BLOCK_SIZE = 6228;
constexpr int32_t MODE_PROBE = 111;
constexpr int32_t MODE_PLAY = 112;
constexpr int AUDIO_TRACK_RECORDS = 99;
constexpr size_t BLOCK_PATH_BYTES = 260;

#pragma pack(push, 4)

// One audio track, written by the host on the main thread during the opening.
struct AudioTrackRecord {
    char label[32];        // decoder name up to the first '_', then " [x<k+1>]"
    int32_t stream_index;  // index of the track's stream in the file
    int32_t valid;         // 1 once filled; the host never writes 0
    int32_t sample_fmt;    // AVSampleFormat of the decoder (this library's codes)
    int32_t sample_rate;   // Hz
    int32_t channels;
    int32_t bits_per_sample;  // bits of one sample of one channel
};

struct DecoderControlBlock {
    // Inputs of both modes, written by the parent before the start.
    int32_t block_size;                 // must be DECODER_CONTROL_BLOCK_SIZE
    char media_path[BLOCK_PATH_BYTES];  // multibyte, NUL-terminated
    int64_t start_position;             // µs
    uint8_t reserved_272[8];

    // Results of MODE_PROBE, written by the host's main thread; several are read by MODE_PLAY.
    int64_t media_duration;  // µs, the longer input's; 0 when neither is known
    int32_t seek_succeeded;
    int32_t probe_complete;
    int32_t video_available;
    int32_t video_pix_fmt;  // AVPixelFormat (this library's codes: BGRA is 28)
    int32_t display_width;
    int32_t display_height;
    int32_t source_width;
    int32_t source_height;
    int32_t frame_rate_num;
    int32_t frame_rate_den;
    int32_t default_audio_track;
    int32_t audio_track_count;
    AudioTrackRecord audio_tracks[AUDIO_TRACK_RECORDS];

    // Inputs, written by the parent.
    char picture_path[BLOCK_PATH_BYTES];  // MODE_PROBE bitmap path, multibyte
    int32_t mode;                         // MODE_PROBE or MODE_PLAY
    int32_t disable_video;                // any non-zero value disables
    int32_t disable_audio;

    // Seek requests of MODE_PLAY: the parent raises seek_request, the host lowers it interlocked.
    int32_t seek_request;
    int64_t seek_target;  // µs

    // MODE_PLAY output parameters, written by the parent.
    int32_t out_frame_interval_num;
    int32_t out_frame_interval_den;
    int32_t out_width;
    int32_t out_height;
    int32_t out_bits_per_sample;  // must be 16
    int32_t out_sample_rate;
    int32_t out_channels;
    int32_t selected_audio_track;  // stream index

    int32_t exit_status;  // host: -1 after a fatal error, 0 at the end of MODE_PROBE
    int32_t deinterlace_request;
    uint8_t reserved_6204[12];
    uint32_t video_ring_mapping;  // handles valid in the host process
    uint32_t audio_ring_mapping;
    uint8_t reserved_6224[4];
};

#pragma pack(pop)

static_assert(sizeof(AudioTrackRecord) == 56);
static_assert(offsetof(AudioTrackRecord, label) == 0);
static_assert(offsetof(AudioTrackRecord, stream_index) == 32);
static_assert(offsetof(AudioTrackRecord, valid) == 36);
static_assert(offsetof(AudioTrackRecord, sample_fmt) == 40);
static_assert(offsetof(AudioTrackRecord, sample_rate) == 44);
static_assert(offsetof(AudioTrackRecord, channels) == 48);
static_assert(offsetof(AudioTrackRecord, bits_per_sample) == 52);

static_assert(sizeof(DecoderControlBlock) == DECODER_CONTROL_BLOCK_SIZE);
static_assert(offsetof(DecoderControlBlock, block_size) == 0);
static_assert(offsetof(DecoderControlBlock, media_path) == 4);
static_assert(offsetof(DecoderControlBlock, start_position) == 264);
static_assert(offsetof(DecoderControlBlock, reserved_272) == 272);
static_assert(offsetof(DecoderControlBlock, media_duration) == 280);
static_assert(offsetof(DecoderControlBlock, seek_succeeded) == 288);
static_assert(offsetof(DecoderControlBlock, probe_complete) == 292);
static_assert(offsetof(DecoderControlBlock, video_available) == 296);
static_assert(offsetof(DecoderControlBlock, video_pix_fmt) == 300);
static_assert(offsetof(DecoderControlBlock, display_width) == 304);
static_assert(offsetof(DecoderControlBlock, display_height) == 308);
static_assert(offsetof(DecoderControlBlock, source_width) == 312);
static_assert(offsetof(DecoderControlBlock, source_height) == 316);
static_assert(offsetof(DecoderControlBlock, frame_rate_num) == 320);
static_assert(offsetof(DecoderControlBlock, frame_rate_den) == 324);
static_assert(offsetof(DecoderControlBlock, default_audio_track) == 328);
static_assert(offsetof(DecoderControlBlock, audio_track_count) == 332);
static_assert(offsetof(DecoderControlBlock, audio_tracks) == 336);
static_assert(offsetof(DecoderControlBlock, picture_path) == 5880);
static_assert(offsetof(DecoderControlBlock, mode) == 6140);
static_assert(offsetof(DecoderControlBlock, disable_video) == 6144);
static_assert(offsetof(DecoderControlBlock, disable_audio) == 6148);
static_assert(offsetof(DecoderControlBlock, seek_request) == 6152);
static_assert(offsetof(DecoderControlBlock, seek_target) == 6156);
static_assert(offsetof(DecoderControlBlock, out_frame_interval_num) == 6164);
static_assert(offsetof(DecoderControlBlock, out_frame_interval_den) == 6168);
static_assert(offsetof(DecoderControlBlock, out_width) == 6172);
static_assert(offsetof(DecoderControlBlock, out_height) == 6176);
static_assert(offsetof(DecoderControlBlock, out_bits_per_sample) == 6180);
static_assert(offsetof(DecoderControlBlock, out_sample_rate) == 6184);
static_assert(offsetof(DecoderControlBlock, out_channels) == 6188);
static_assert(offsetof(DecoderControlBlock, selected_audio_track) == 6192);
static_assert(offsetof(DecoderControlBlock, exit_status) == 6196);
static_assert(offsetof(DecoderControlBlock, deinterlace_request) == 6200);
static_assert(offsetof(DecoderControlBlock, reserved_6204) == 6204);
static_assert(offsetof(DecoderControlBlock, video_ring_mapping) == 6216);
static_assert(offsetof(DecoderControlBlock, audio_ring_mapping) == 6220);
static_assert(offsetof(DecoderControlBlock, reserved_6224) == 6224);
