#include "host/media_open.h"

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/bprint.h>
#include <libavutil/dict.h>
#include <libavutil/avstring.h>
#include <libavutil/log.h>
}

#include "host/fatal_exit.h"
#include "host/host_state.h"
#include "platform/win32.h"

MediaOpenHooks media_open_hooks = {};

// What the media path names, for the refusal of one that is no regular file; null for a regular
// file and for a path whose kind cannot be told, which the opening refuses in its own way.
static const char *unopenable_kind(PathKind kind) {
    switch (kind) {
    case PATH_FOLDER:
        return "a folder";
    case PATH_FIFO:
        return "a FIFO";
    case PATH_SOCKET:
        return "a socket";
    case PATH_CHARACTER_DEVICE:
        return "a character device";
    case PATH_BLOCK_DEVICE:
        return "a block device";
    case PATH_NOT_TOLD:
    case PATH_REGULAR_FILE:
        break;
    }
    return nullptr;
}

// Only a regular file is opened: opening a FIFO waits for a writer for ever, and a device, a
// socket or a folder holds no media file. What is looked at is what the file protocol opens, the
// path after a "file:" prefix. The path is looked at by name and then opened by name; the parent
// owns it, and one that swaps it for a FIFO in between holds up its own host.
static void refuse_unopenable_path(const char *path) {
    const char *file = path;
    av_strstart(path, "file:", &file);
    const char *kind = unopenable_kind(platform_path_kind(file));
    if (!kind) return;
    av_log(nullptr, AV_LOG_ERROR, "The media path %s is %s, not a file\n", path, kind);
    fail_and_exit();
}

// Opens one input of the path, refusing a path without its NUL inside the block's field as a
// file that cannot be opened; a path naming no regular file ends the run. The host decodes local
// files only: the libraries would otherwise take a path such as "pipe:0" or "tcp://..." as a URL
// and read standard input or the network, and a playlist inside a file could name such URLs too,
// so an input whose whitelist cannot be set is not opened at all. Returns FFmpeg's result.
static int open_input(AVFormatContext **input, const char *path) {
    if (!std::memchr(path, '\0', BLOCK_PATH_BYTES)) return AVERROR(ENAMETOOLONG);
    refuse_unopenable_path(path);
    auto set_option = media_open_hooks.dict_set != nullptr ? media_open_hooks.dict_set : av_dict_set;
    AVDictionary *options = nullptr;
    int result = set_option(&options, "protocol_whitelist", "file", 0);
    if (result < 0) {
        av_dict_free(&options);
        return result;
    }
    result = avformat_open_input(input, path, nullptr, &options);
    av_dict_free(&options);
    return result;
}

// Decoders that know which of their pictures are built on references they never saw (after a
// flush, or at the start of a recording cut in a stream) and withhold them unmarked unless asked
// to hand them out marked as corrupt. Asked so, they tell the seeks that the picture at a target
// was there but not yet decodable, so that the seek goes further back; the marked pictures are
// never shown.
static bool marks_unrecovered_pictures(AVCodecID codec) { return codec == AV_CODEC_ID_H264; }

// Makes the stream's own decoder context from its parameters and opens it. Returns the context,
// or null when no decoder exists for the stream or it does not open. Decoders here need no edge
// emulation, so direct rendering asks for no flag before the opening.
static AVCodecContext *open_stream_decoder(AVStream *stream) {
    const AVCodec *codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext *decoder = avcodec_alloc_context3(codec);
    if (decoder && avcodec_parameters_to_context(decoder, stream->codecpar) >= 0) {
        decoder->pkt_timebase = stream->time_base;
        // One thread per decoder: a play run's only threads are its two workers, and a picture
        // comes out of the packet that completes it rather than frames later.
        decoder->thread_count = 1;
        if (marks_unrecovered_pictures(codec->id)) decoder->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
        if (avcodec_open2(decoder, codec, nullptr) >= 0) return decoder;
    }
    // This file's messages are the system's own texts, misspellings included ("Faild to open codec",
    // "... codec stram at", "Could not codecs"): parents read them, so they stay as they are.
    av_log(nullptr, AV_LOG_ERROR, "Faild to open codec\n");
    avcodec_free_context(&decoder);
    return nullptr;
}

static void discard_all_streams(AVFormatContext *input, int32_t kept_stream) {
    for (int32_t i = 0; i < static_cast<int32_t>(input->nb_streams); ++i) {
        if (i != kept_stream) input->streams[i]->discard = AVDISCARD_ALL;
    }
}

// Opens the video input and its decoder; fatal when the file cannot be opened or probed.
static void open_video(const char *path, const char *shown_path) {
    video_input = avformat_alloc_context();
    int result = open_input(&video_input, path);
    if (result < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Can't open video input:%s, error=%d\n", shown_path, result);
        fail_and_exit();
    }
    if (avformat_find_stream_info(video_input, nullptr) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s: could not find codec parameters\n", shown_path);
        fail_and_exit();
    }
    if (seek_by_bytes < 0) seek_by_bytes = (video_input->iformat->flags & AVFMT_TS_DISCONT) ? 1 : 0;
    discard_all_streams(video_input, -1);

    video_stream_index = av_find_best_stream(video_input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video_stream_index < 0) {
        no_video = 1;
        av_log(nullptr, AV_LOG_WARNING, "No Video Stream:%s\n", shown_path);
        return;
    }
    video_stream = video_input->streams[video_stream_index];
    AVCodecContext *decoder = open_stream_decoder(video_stream);
    if (!decoder) {
        no_video = 1;
        video_stream_index = -1;
        video_stream = nullptr;
        av_log(nullptr, AV_LOG_WARNING, "Could not open video codec\n");
        return;
    }
    video_stream->discard = AVDISCARD_DEFAULT;
    video_decoder = decoder;
    if (!no_video) video_callbacks.on_video_stream_opened(video_stream, video_decoder);
}

// Opens the decoders of the audio tracks and numbers their records. Returns whether any audio
// decoder opened. The held stream and decoder are the selected track's in MODE_PLAY and the best
// track's in MODE_PROBE, whose seeks decode the best track's packets.
static bool open_audio_tracks(int32_t selected_track) {
    bool play = block_inputs.mode == MODE_PLAY;
    int32_t held_track = play ? selected_track : audio_stream_index;
    int32_t next_record = 1;
    bool any_opened = false;
    bool selected_found = false;
    // The file's audio tracks by stream index, for the warning about a selected track that is not one.
    AVBPrint tracks;
    av_bprint_init(&tracks, 0, AV_BPRINT_SIZE_UNLIMITED);
    for (int32_t i = 0; i < static_cast<int32_t>(audio_input->nb_streams); ++i) {
        AVStream *stream = audio_input->streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        ++block->audio_track_count;
        av_bprintf(&tracks, "%s%d", tracks.len == 0 ? "" : ", ", i);
        if (play && i != selected_track) continue;
        selected_found = true;

        AVCodecContext *decoder = open_stream_decoder(stream);
        if (!decoder) {
            av_log(nullptr, AV_LOG_WARNING, "Could not open audio codec stram at %d\n", i);
            continue;
        }
        any_opened = true;
        stream->discard = AVDISCARD_DEFAULT;
        int32_t record = i == audio_stream_index ? 0 : next_record++;
        if (i == held_track) {
            audio_stream = stream;
            audio_decoder = decoder;
        }
        // Tracks beyond the last record are counted and opened but get no record.
        if (record < AUDIO_TRACK_RECORDS) {
            if (!no_audio) audio_callbacks.on_audio_stream_opened(stream, decoder, record);
            block->audio_tracks[record].stream_index = i;
        }
        if (!play && i == audio_stream_index) block->default_audio_track = record;
        // The opened track, which with audio disabled is the best one, not the block's choice.
        if (play) audio_stream_index = selected_track;
    }
    // The parent asked for a track that the file does not have: the run plays without sound.
    if (play && !selected_found)
        av_log(nullptr, AV_LOG_WARNING,
               "Audio track %d is not in the file, whose audio tracks are %s: playing without sound\n", selected_track,
               tracks.str);
    av_bprint_finalize(&tracks, nullptr);
    // Without the held track's decoder the later seeks cannot decode audio: audio is disabled.
    if (!audio_decoder) no_audio = 1;
    return any_opened;
}

// Opens the audio input and its tracks. Returns whether any audio decoder opened.
static bool open_audio(const char *path, const char *shown_path) {
    audio_first_packet_position = AUDIO_POSITION_NOT_FOUND;
    int result = open_input(&audio_input, path);
    if (result < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Can't open audio input:%s, error=%d\n", shown_path, result);
        if (!no_audio) fail_and_exit();
        return false;
    }
    if (avformat_find_stream_info(audio_input, nullptr) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s: could not find codec parameters\n", shown_path);
        if (!no_audio) fail_and_exit();
        return false;
    }
    // Without a video input the audio input's format decides how to seek.
    if (seek_by_bytes < 0) seek_by_bytes = (audio_input->iformat->flags & AVFMT_TS_DISCONT) ? 1 : 0;

    // The video stream's packets stay in the audio input; the audio side passes over them.
    discard_all_streams(audio_input, video_stream_index);
    audio_stream_index = av_find_best_stream(audio_input, AVMEDIA_TYPE_AUDIO, -1, video_stream_index, nullptr, 0);
    int32_t selected_track = no_audio ? audio_stream_index : block_inputs.selected_audio_track;
    if (audio_stream_index < 0) {
        audio_input = nullptr;
        no_audio = 1;
        av_log(nullptr, AV_LOG_WARNING, "No Audio Stream:%s\n", shown_path);
        return false;
    }
    return open_audio_tracks(selected_track);
}

static int64_t known_start_time(const AVFormatContext *input) {
    return input->start_time == AV_NOPTS_VALUE ? 0 : input->start_time;
}

int64_t media_start_offset(const AVFormatContext *video, const AVFormatContext *audio) {
    int64_t offset = video ? known_start_time(video) : 0;
    if (audio && known_start_time(audio) > offset) offset = known_start_time(audio);
    return offset;
}

static int64_t input_duration(const AVFormatContext *input) {
    if (!input || input->duration == AV_NOPTS_VALUE) return 0;
    return input->duration;
}

int64_t media_duration_us() {
    int64_t video = input_duration(video_input);
    int64_t audio = input_duration(audio_input);
    return video > audio ? video : audio;
}

int open_media(const char *path) {
    av_log(nullptr, AV_LOG_INFO, "Open the file......\r\n");
    sync_frame = av_frame_alloc();
    audio_worker_frame = av_frame_alloc();
    video_worker_frame = av_frame_alloc();
    sync_packet = av_packet_alloc();
    audio_worker_packet = av_packet_alloc();
    video_worker_packet = av_packet_alloc();

    // Messages show the path as far as its field holds it.
    char shown_path[BLOCK_PATH_BYTES + 1] = {};
    const char *path_end = static_cast<const char *>(std::memchr(path, '\0', BLOCK_PATH_BYTES));
    std::memcpy(shown_path, path, path_end ? static_cast<size_t>(path_end - path) : BLOCK_PATH_BYTES);

    if (!(no_video && block_inputs.mode == MODE_PROBE)) open_video(path, shown_path);

    block->audio_track_count = 0;
    bool audio_opened = false;
    if (!(no_audio && block_inputs.mode == MODE_PROBE)) audio_opened = open_audio(path, shown_path);

    if (!video_decoder && !audio_opened) {
        av_log(nullptr, AV_LOG_ERROR, "Could not codecs\n");
        fail_and_exit();
    }
    start_offset = media_start_offset(video_input, audio_input);
    if (no_video) video_done = 1;
    if (no_audio) audio_done = 1;
    return 0;
}
