// A demuxer that plays back a table of packets, for tests that need exact timestamps, read
// errors or EAGAIN at chosen places, and the host state set up over it as the opening would.
//
// Stream 0 is 8x8 GRAY8 raw video, stream 1 mono signed 16-bit PCM at 8000 Hz with
// SCRIPTED_AUDIO_SAMPLES samples per packet; both have the time base 1/1000000, so a packet's pts
// is its time in µs. A picture's first byte and an audio packet's first sample hold the packet's
// index in the script. Each input keeps its own read position; a time seek moves it to the first
// packet whose pts is at or after the target, and byte seeks fail.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

constexpr int32_t SCRIPTED_VIDEO = 0;
constexpr int32_t SCRIPTED_AUDIO = 1;
constexpr int32_t SCRIPTED_AUDIO_SAMPLES = 160;

// One read: a packet of the stream at pts_us, or, when read_error is not 0, that result.
struct ScriptedPacket {
    int32_t stream;
    int64_t pts_us;
    int32_t read_error;
};

// Packets of one stream at first_us, first_us + step_us, ... (count of them), interleaved with
// another such run by merge_by_time.
std::vector<ScriptedPacket> scripted_run(int32_t stream, int64_t first_us, int64_t step_us, int32_t count);
std::vector<ScriptedPacket> merge_by_time(std::vector<ScriptedPacket> a, const std::vector<ScriptedPacket> &b);

// Time seeks of either input to this time or later fail, as those of a demuxer that cannot reach
// it; open_scripted_media sets it back to INT64_MAX.
extern int64_t scripted_seek_limit_us;
// The timestamp of every time seek asked of either input since open_scripted_media, in order.
extern std::vector<int64_t> scripted_seek_timestamps;

// Opens the script as both inputs with their decoders and fills the host state as the opening of
// a run with both sides enabled leaves it (flags clear, time seeking, start_offset 0). The script
// must stay unchanged while the inputs are used. Earlier inputs of the process are closed.
void open_scripted_media(const std::vector<ScriptedPacket> &script);
// Clears both sides' disable, done and end-of-input flags, the worker flags and the start offset.
void clear_host_flags();

// What the recording handlers saw. Audio items are written on the thread that delivers audio,
// video items on the one that delivers pictures; read them once no worker runs.
struct DeliveredItem {
    int64_t time_us;       // the frame's pts (audio) or best-effort timestamp (picture)
    int32_t script_index;  // the packet it came from
};
struct HandlerRecord {
    std::vector<DeliveredItem> audio_frames;
    std::vector<DeliveredItem> pictures;
    std::vector<std::pair<int64_t, int64_t>> audio_sync_bases;  // (target, item time)
    std::vector<std::pair<int64_t, int64_t>> video_sync_bases;
    int32_t audio_ends;
    int32_t video_ends;
    int32_t audio_resets;
    int32_t video_resets;
    int32_t audio_room;  // what the has-room handlers answer, set before decoding starts
    int32_t video_room;
};
extern HandlerRecord handler_record;

// Clears handler_record (room answers 1) and fills both handler tables with handlers that
// record what they get; the end handlers also set the side's done flag.
void install_recording_handlers();

// Every av_log message of the process, formatted in the host's printf dialect, while installed.
struct LogRecord {
    std::mutex lock;
    std::vector<std::string> lines;
};
extern LogRecord log_record;
void start_log_record();
void stop_log_record();
// The recorded lines that begin with prefix.
std::vector<std::string> logged_lines(const std::string &prefix);
// The positions of the seeks that the recorded lines show, in order.
std::vector<int64_t> logged_seek_amounts();
