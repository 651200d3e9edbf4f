/*
 * Implements a demuxer that reads its packets from a table set by open_scripted_media, then wires
 * two inputs on it, with their decoders and the workers' packets and frames, into the host's
 * global state. Both inputs share current_script, but each has a ScriptCursor of its own, so video
 * and audio reads advance apart. A seek records its target and fails for byte seeks or at
 * scripted_seek_limit_us. install_recording_handlers points the host's handler tables at functions
 * that append to handler_record, and start_log_record routes av_log through record_log into
 * log_record under its mutex. open_scripted_media must run before any read, since reads and seeks
 * dereference current_script.
 */
#include "tests/support/scripted_media.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "host/host_state.h"
#include "platform/win32.h"

// Points at the caller's vector, not a copy; null until open_scripted_media runs.
static const std::vector<ScriptedPacket> *current_script = nullptr;
int64_t scripted_seek_limit_us = INT64_MAX;
std::vector<int64_t> scripted_seek_timestamps;

// The demuxer's private data: the read position in the script.
struct ScriptCursor {
    // Index of the next script entry a read returns; it starts at 0 because libavformat allocates
    // priv_data zeroed.
    size_t next;
};

// The streams are created in order, so video gets index 0 and audio index 1, matching
// SCRIPTED_VIDEO and SCRIPTED_AUDIO; every input made on this format has both.
static int scripted_read_header(AVFormatContext *input) {
    AVStream *video = avformat_new_stream(input, nullptr);
    AVStream *audio = avformat_new_stream(input, nullptr);
    if (!video || !audio) return AVERROR(ENOMEM);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_RAWVIDEO;
    video->codecpar->format = AV_PIX_FMT_GRAY8;
    video->codecpar->width = 8;
    video->codecpar->height = 8;
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    audio->codecpar->format = AV_SAMPLE_FMT_S16;
    audio->codecpar->sample_rate = 8000;
    av_channel_layout_default(&audio->codecpar->ch_layout, 1);
    for (AVStream *stream : {video, audio}) {
        stream->time_base = AVRational{1, 1000000};
        // 64 bits, so libavformat never wraps the microsecond timestamps.
        stream->pts_wrap_bits = 64;
    }
    return 0;
}

static int scripted_read_packet(AVFormatContext *input, AVPacket *packet) {
    ScriptCursor *cursor = static_cast<ScriptCursor *>(input->priv_data);
    if (cursor->next >= current_script->size()) return AVERROR_EOF;
    size_t index = cursor->next++;
    const ScriptedPacket &entry = (*current_script)[index];
    // The cursor has already moved past an error entry, so the next read goes on with the entry
    // after it.
    if (entry.read_error) return entry.read_error;
    // 64 bytes is one 8x8 GRAY8 picture; an audio packet is 160 samples of 2 bytes, 320 bytes.
    int bytes = entry.stream == SCRIPTED_VIDEO ? 64 : SCRIPTED_AUDIO_SAMPLES * 2;
    int rc = av_new_packet(packet, bytes);
    if (rc < 0) return rc;
    std::memset(packet->data, 0, bytes);
    if (entry.stream == SCRIPTED_VIDEO) {
        // Only the low 8 bits of the index fit in a byte: index 300 reads back as 44.
        packet->data[0] = static_cast<uint8_t>(index);
    } else {
        int16_t sample = static_cast<int16_t>(index);
        std::memcpy(packet->data, &sample, sizeof sample);
    }
    packet->stream_index = entry.stream;
    packet->pts = entry.pts_us;
    packet->dts = entry.pts_us;
    // Every packet is marked key, as each raw picture and PCM packet decodes on its own.
    packet->flags |= AV_PKT_FLAG_KEY;
    return 0;
}

// The stream argument is ignored, so the search covers packets of both streams; e.g. for pts 0,
// 20000, 40000 and a target of 30000 the cursor lands on 40000, and with nothing at or after the
// target it lands at the end, so the next read gives AVERROR_EOF.
static int scripted_read_seek(AVFormatContext *input, int, int64_t timestamp, int flags) {
    if (!(flags & AVSEEK_FLAG_BYTE)) scripted_seek_timestamps.push_back(timestamp);
    // A failing seek leaves the cursor where it was.
    if ((flags & AVSEEK_FLAG_BYTE) || timestamp >= scripted_seek_limit_us) return -1;
    ScriptCursor *cursor = static_cast<ScriptCursor *>(input->priv_data);
    size_t index = 0;
    while (index < current_script->size() &&
           ((*current_script)[index].read_error || (*current_script)[index].pts_us < timestamp)) {
        ++index;
    }
    cursor->next = index;
    return 0;
}

static const AVInputFormat scripted_format = [] {
    AVInputFormat format = {};
    format.name = "scripted";
    format.long_name = "packets from a test table";
    // AVFMT_NOFILE makes avformat_open_input open no file for the name "scripted", and
    // AVFMT_NOGENSEARCH keeps libavformat from replacing read_seek with its generic search.
    format.flags = AVFMT_NOFILE | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK;
    format.priv_data_size = sizeof(ScriptCursor);
    format.read_header = scripted_read_header;
    format.read_packet = scripted_read_packet;
    format.read_seek = scripted_read_seek;
    return format;
}();

std::vector<ScriptedPacket> scripted_run(int32_t stream, int64_t first_us, int64_t step_us, int32_t count) {
    std::vector<ScriptedPacket> run;
    for (int32_t i = 0; i < count; ++i) run.push_back({stream, first_us + i * step_us, 0});
    return run;
}

std::vector<ScriptedPacket> merge_by_time(std::vector<ScriptedPacket> a, const std::vector<ScriptedPacket> &b) {
    a.insert(a.end(), b.begin(), b.end());
    // A stable sort keeps a's packets ahead of b's at equal pts and each run's own order.
    std::stable_sort(a.begin(), a.end(),
                     [](const ScriptedPacket &x, const ScriptedPacket &y) { return x.pts_us < y.pts_us; });
    return a;
}

static AVFormatContext *open_scripted_input() {
    AVFormatContext *input = nullptr;
    // Passing the format skips probing.
    if (avformat_open_input(&input, "scripted", &scripted_format, nullptr) < 0) return nullptr;
    return input;
}

static AVCodecContext *open_decoder(AVStream *stream) {
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    AVCodecContext *decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, stream->codecpar);
    decoder->pkt_timebase = stream->time_base;
    decoder->thread_count = 1;
    avcodec_open2(decoder, codec, nullptr);
    return decoder;
}

void open_scripted_media(const std::vector<ScriptedPacket> &script) {
    // These accept a pointer to null, so a first run with nothing open goes through as well.
    avcodec_free_context(&video_decoder);
    avcodec_free_context(&audio_decoder);
    avformat_close_input(&video_input);
    avformat_close_input(&audio_input);
    current_script = &script;
    scripted_seek_limit_us = INT64_MAX;
    scripted_seek_timestamps.clear();
    video_input = open_scripted_input();
    audio_input = open_scripted_input();
    video_stream_index = SCRIPTED_VIDEO;
    audio_stream_index = SCRIPTED_AUDIO;
    // Index 0 and 1 exist because scripted_read_header creates both streams in every input.
    video_stream = video_input->streams[SCRIPTED_VIDEO];
    audio_stream = audio_input->streams[SCRIPTED_AUDIO];
    video_decoder = open_decoder(video_stream);
    audio_decoder = open_decoder(audio_stream);
    // Allocated only when still null, so they are kept and reused across runs in the process.
    for (AVPacket **packet : {&audio_worker_packet, &video_worker_packet, &sync_packet}) {
        if (!*packet) *packet = av_packet_alloc();
    }
    for (AVFrame **frame : {&audio_worker_frame, &video_worker_frame, &sync_frame}) {
        if (!*frame) *frame = av_frame_alloc();
    }
    clear_host_flags();
    seek_by_bytes = 0;
    audio_first_packet_position = AUDIO_POSITION_NOT_FOUND;
}

void clear_host_flags() {
    no_video = 0;
    no_audio = 0;
    video_done = 0;
    audio_done = 0;
    video_eof = 0;
    audio_eof = 0;
    run_flag = 0;
    video_worker_running = 0;
    audio_worker_running = 0;
    start_offset = 0;
}

HandlerRecord handler_record;

static void record_audio_frame(AVFrame *frame) {
    int16_t first_sample = 0;
    std::memcpy(&first_sample, frame->data[0], sizeof first_sample);
    // PCM decoding keeps the samples, so the first sample is the packet's script index.
    handler_record.audio_frames.push_back({frame->pts, first_sample});
}
static void record_picture(AVFrame *frame) {
    handler_record.pictures.push_back({frame->best_effort_timestamp, frame->data[0][0]});
}
static int answer_audio_room() { return handler_record.audio_room; }
static int answer_video_room() { return handler_record.video_room; }
static void record_audio_end() {
    ++handler_record.audio_ends;
    // Setting the done flag here lets a run end as it would with the real end handlers.
    audio_done = 1;
}
static void record_video_end() {
    ++handler_record.video_ends;
    video_done = 1;
}
static void record_audio_sync_base(int64_t target_us, int64_t time_us) {
    handler_record.audio_sync_bases.emplace_back(target_us, time_us);
}
static void record_video_sync_base(int64_t target_us, int64_t time_us) {
    handler_record.video_sync_bases.emplace_back(target_us, time_us);
}
static void record_audio_reset() { ++handler_record.audio_resets; }
static void record_video_reset() { ++handler_record.video_resets; }

void install_recording_handlers() {
    handler_record = HandlerRecord{};
    handler_record.audio_room = 1;
    handler_record.video_room = 1;
    audio_callbacks = AudioCallbacks{nullptr,          record_audio_frame,     answer_audio_room,
                                     record_audio_end, record_audio_sync_base, record_audio_reset};
    video_callbacks = VideoCallbacks{nullptr,          record_picture,         answer_video_room,
                                     record_video_end, record_video_sync_base, record_video_reset};
}

LogRecord log_record;

// The line is formatted before the lock is taken, so the mutex guards only the append; when
// _vsnprintf returns a negative value, the null goes at the last byte of the buffer.
static void record_log(void *, int, const char *format, va_list args) {
    char line[1024];
    int length = _vsnprintf(line, sizeof line - 1, format, args);
    line[length < 0 ? sizeof line - 1 : static_cast<size_t>(length)] = '\0';
    std::lock_guard<std::mutex> hold(log_record.lock);
    log_record.lines.push_back(line);
}

void start_log_record() {
    std::lock_guard<std::mutex> hold(log_record.lock);
    // Cleared before the callback goes in, so only messages logged from here on are kept.
    log_record.lines.clear();
    av_log_set_callback(record_log);
}

void stop_log_record() { av_log_set_callback(av_log_default_callback); }

std::vector<std::string> logged_lines(const std::string &prefix) {
    std::lock_guard<std::mutex> hold(log_record.lock);
    std::vector<std::string> found;
    for (const std::string &line : log_record.lines) {
        // Matches at the start only; an empty prefix matches every line.
        if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    }
    return found;
}

std::vector<int64_t> logged_seek_amounts() {
    std::vector<int64_t> amounts;
    for (const std::string &line : logged_lines("Settings file progress, amount=")) {
        int64_t amount = 0;
        // A line whose number does not parse still adds an amount of 0.
        std::sscanf(line.c_str(), "Settings file progress, amount=%" SCNd64, &amount);
        amounts.push_back(amount);
    }
    return amounts;
}
