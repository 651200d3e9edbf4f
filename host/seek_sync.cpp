#include "host/seek_sync.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/log.h>
}

#include "host/decode.h"
#include "host/host_state.h"
#include "host/media_open.h"
#include "host/stream_time.h"

constexpr int64_t ONE_SECOND_US = 1000000;
// Bytes per second of a byte seek when the audio input gives no bit rate.
constexpr double DEFAULT_BYTES_PER_SECOND = 180000.0;
constexpr double BYTES_PER_BIT = 0.125;

// The messages with 64-bit values are written in the runtime's printf dialect ("%I64d"), which
// the log callback formats; the compiler's printf checking does not know that dialect.
static void log_dialect(int level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    av_vlog(nullptr, level, format, args);
    va_end(args);
}

// Truncates toward zero; a value beyond the 64-bit range saturates instead of being undefined.
static int64_t truncate_to_int64(double value) {
    if (value >= 9223372036854775807.0) return INT64_MAX;
    if (value <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(value);
}

int64_t byte_seek_position(int64_t amount_us, int64_t bit_rate) {
    int64_t seconds = amount_us / ONE_SECOND_US;
    if (bit_rate != 0)
        return truncate_to_int64(static_cast<double>(bit_rate) * BYTES_PER_BIT * static_cast<double>(seconds));
    return truncate_to_int64(static_cast<double>(seconds) * DEFAULT_BYTES_PER_SECOND);
}

int64_t retry_position(int64_t amount_us, int64_t overshoot_us) {
    // 2 × (amount − 1 s) − overshoot, taken as amount − 2 s − (overshoot − amount): with the
    // amount at or after the start and the overshoot after it, no step leaves the 64-bit range.
    int64_t distance = overshoot_us - amount_us;
    int64_t earlier = amount_us - 2 * ONE_SECOND_US;
    return distance >= earlier ? 0 : earlier - distance;
}

// Whether the first item at or after target lies OVERSHOOT_US or more behind it; time >= target.
// The difference is formed without overflow.
static bool is_overshoot(int64_t time_us, int64_t target_us) {
    return static_cast<uint64_t>(time_us) - static_cast<uint64_t>(target_us) >= static_cast<uint64_t>(OVERSHOOT_US);
}

// How long before the packet at the target the sound decoder is fed, at least, so that the sound
// from that packet on is what a decode from the start gives: MP3 reaches back through its bit
// reservoir and the overlap of the granule before (up to half a second at its lowest bit rates), Opus
// converges over a few hundred milliseconds, AAC, AC-3, MP2, Vorbis and WMA overlap one to three
// packets with the ones before. A stream's own pre-roll counts where it is longer.
constexpr int64_t AUDIO_PREROLL_US = 500000;

static int64_t audio_preroll_us() {
    const AVCodecParameters *parameters = audio_stream->codecpar;
    int64_t own = parameters->seek_preroll > 0 && parameters->sample_rate > 0
                      ? av_rescale(parameters->seek_preroll, ONE_SECOND_US, parameters->sample_rate)
                      : 0;
    return own > AUDIO_PREROLL_US ? own : AUDIO_PREROLL_US;
}

// A seek by stream -1 goes by the stream that the library takes for the input's default, which
// may be one this input discards (the sound in the video input of a file whose picture is a
// cover): a seek that reads that stream's packets to find its place then finds none and fails.
// That stream is read for the time of the seek.
static int seek_input(AVFormatContext *input, int64_t position, int flags) {
    int picked = av_find_default_stream_index(input);
    AVStream *stream = picked >= 0 && picked < static_cast<int>(input->nb_streams) ? input->streams[picked] : nullptr;
    AVDiscard discard = stream ? stream->discard : AVDISCARD_DEFAULT;
    if (stream) stream->discard = AVDISCARD_DEFAULT;
    int r = avformat_seek_file(input, -1, INT64_MIN, position, INT64_MAX, flags);
    if (stream) stream->discard = discard;
    return r;
}

static int64_t byte_position(int64_t amount) {
    return byte_seek_position(amount, audio_input ? audio_input->bit_rate : 0);
}

static int64_t time_position(int64_t amount) { return saturating_add(amount, start_offset); }

SeekState seek_state;
// The short name this file uses.
static SeekState &state = seek_state;

// Seeks the audio input for amount and flushes its decoder; a failed first time seek switches the
// run to byte seeking for good. Returns -1 after a failed seek.
static int32_t seek_audio_input(int64_t amount) {
    int r = 0;
    if (seek_by_bytes == 0) {
        r = seek_input(audio_input, time_position(amount), 0);
        if (r > 0) r = seek_input(audio_input, time_position(amount), 0) < 0 ? -1 : 0;
        else if (r < 0) seek_by_bytes = 1;
    }
    if (seek_by_bytes != 0) r = seek_input(audio_input, byte_position(amount), AVSEEK_FLAG_BYTE);
    if (r < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Faild to Seek Audio\n");
        return -1;
    }
    flush_decoder(audio_decoder);
    state.audio_byte_landing = seek_by_bytes != 0 && audio_input->bit_rate != 0 ? byte_position(amount)
                                                                                : NO_BYTE_LANDING;
    return 0;
}

// Seeks the video input for amount, by the run's way of seeking, and flushes its decoder. Returns
// -1 after a failed seek.
static int32_t seek_video_input(int64_t amount) {
    int r = seek_by_bytes != 0 ? seek_input(video_input, byte_position(amount), AVSEEK_FLAG_BYTE)
                               : seek_input(video_input, time_position(amount), 0);
    if (r < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Faild to Seek Video\n");
        return -1;
    }
    flush_decoder(video_decoder);
    state.video_byte_landing = seek_by_bytes != 0 && byte_position(amount) > 0;
    return 0;
}

// Seeks the enabled sides, audio first. Returns -1 after a failed seek.
static int32_t seek_inputs(int64_t amount) {
    if (!no_audio && seek_audio_input(amount) < 0) return -1;
    if (!no_video && seek_video_input(amount) < 0) return -1;
    return 0;
}

// What sync_side returns after a failed seek of its input.
constexpr int64_t SIDE_SEEK_FAILED = -2;

// Seeks one side's input alone for amount, the other side keeping what it found. Returns -1 after
// a failed seek.
static int32_t seek_alone(bool audio, int64_t amount, int64_t target) {
    log_dialect(AV_LOG_INFO, "Seek the %s alone, amount=%I64d syncPos=%I64d......\r\n", audio ? "audio" : "video",
                amount, target);
    return audio ? seek_audio_input(amount) : seek_video_input(amount);
}

// Synchronises the audio to target from where its input was sought for *amount; a landing that
// gave the decoder too little before the packet at the target is followed by a seek of the audio
// input alone to the pre-roll before that packet, or further back when that is no earlier. Returns
// 0, an overshoot time, SYNC_NOTHING_FOUND or SIDE_SEEK_FAILED.
static int64_t sync_audio_side(int64_t target, int64_t *amount) {
    for (;;) {
        int64_t time_us = 0;
        AudioSync sync = sync_audio_to(target, *amount <= 0, &time_us);
        if (sync == AUDIO_SYNCHRONISED) return 0;
        if (sync == AUDIO_OVERSHOOT) return time_us;
        if (sync == AUDIO_NOTHING_FOUND) return SYNC_NOTHING_FOUND;
        int64_t before = static_cast<int64_t>(static_cast<uint64_t>(time_us) -
                                              static_cast<uint64_t>(audio_preroll_us()));
        *amount = before < *amount ? before : retry_position(*amount, target);
        if (seek_alone(true, *amount, target) < 0) return SIDE_SEEK_FAILED;
    }
}

// Synchronises one side to target from where its input was sought for *amount. While the side
// finds nothing, its input alone is sought again from further back: the inputs are separate
// demuxers, and the other side keeps what it found. From the start, a side without any item ends
// and *failed is set. Returns 0, an overshoot time or SIDE_SEEK_FAILED; *amount is where the
// side's input was last sought.
static int64_t sync_side(bool audio, int64_t target, int64_t *amount, bool *failed) {
    for (;;) {
        int64_t r = audio ? sync_audio_side(target, amount) : sync_video_to(target, *amount <= 0);
        if (r != SYNC_NOTHING_FOUND) return r;
        if (*amount <= 0) {
            if (audio) audio_callbacks.on_audio_end();
            else video_callbacks.on_video_end();
            *failed = true;
            return 0;
        }
        // The seek landed behind the side's last key picture, behind the key picture that the
        // target needs, or past the end of its input.
        *amount = retry_position(*amount, target);
        if (seek_alone(audio, *amount, target) < 0) return SIDE_SEEK_FAILED;
    }
}

int32_t seek_and_sync(int64_t amount, int64_t sync_pos) {
    // After an overshoot that gives up the exact target, the whole seek starts again at the time
    // found and its outcome is not reported; iterating instead of recursing keeps a long chain of
    // such restarts off the stack.
    bool restarted = false;
    // A target before the start asks for the start; every position is then formed from values at
    // or after it.
    amount = std::max<int64_t>(amount, 0);
    sync_pos = std::max<int64_t>(sync_pos, 0);
    for (;;) {
        log_dialect(AV_LOG_INFO, "Settings file progress, amount=%I64d syncPos=%I64d......\r\n", amount, sync_pos);
        if (!no_video) {
            video_done = 0;
            video_eof = 0;
        }
        if (!no_audio) {
            audio_done = 0;
            audio_eof = 0;
        }
        // A byte position is only an estimate: every enabled side is synchronised to the target
        // after it as after a time seek.
        if (seek_inputs(amount) < 0) return restarted ? 0 : -1;

        log_dialect(AV_LOG_INFO, "Check the audio and video are synchronized, position=%I64d......\r\n", sync_pos);
        bool failed = false;
        int64_t side_amount = amount;
        int64_t r = sync_side(true, sync_pos, &side_amount, &failed);
        if (r == 0) {
            side_amount = amount;
            r = sync_side(false, sync_pos, &side_amount, &failed);
        }
        if (r == SIDE_SEEK_FAILED) return restarted ? 0 : -1;
        log_dialect(AV_LOG_INFO, "Check end, pts=%I64d\r\n", r);
        if (r <= 0) return failed && !restarted ? -1 : 0;

        if (side_amount <= 0 || side_amount != sync_pos) {
            amount = r;
            sync_pos = r;
            restarted = true;
            continue;
        }
        // First pass for a positive target: once more from an earlier point, same target.
        amount = retry_position(amount, r);
    }
}

// Reads the next packet of input into sync_packet, reading again at once while the demuxer says
// "try again": a synchronisation has no later step to go on from, and no worker runs that a
// seek or a stop could be waiting for. Returns the read result.
static int read_sync_packet(AVFormatContext *input) {
    int rc;
    do rc = av_read_frame(input, sync_packet);
    while (rc == AVERROR(EAGAIN));
    return rc;
}

// Finds where the audio stream's first timed packet lies: a byte seek to 0 stands at the start of
// the data, whatever headers lie before it. Leaves the audio input there.
static int64_t find_audio_first_packet_position() {
    int64_t position = -1;
    if (seek_input(audio_input, 0, AVSEEK_FLAG_BYTE) >= 0) {
        while (read_sync_packet(audio_input) >= 0) {
            bool first = sync_packet->stream_index == audio_stream_index && sync_packet->pts != AV_NOPTS_VALUE;
            if (first) position = sync_packet->pos;
            av_packet_unref(sync_packet);
            if (first) break;
        }
    }
    return position;
}

// The stream's own first time in µs, INT64_MIN when the demuxer does not know it.
static int64_t audio_stream_start_us() {
    if (audio_stream->start_time == AV_NOPTS_VALUE) return INT64_MIN;
    return stream_time_us(audio_stream->start_time, audio_stream->time_base, start_offset);
}

// What the time of the first timed packet after a byte landing says about the packet times. Some
// demuxers, which time their packets by counting, count from the stream's first time again after
// a byte seek: a packet at the stream's first time that lies past the stream's first packet
// restarted the times. The stream's first packet itself, where the landing lay in the headers
// before the sound, keeps its time; so does every later time, however far from the position's
// estimate the bit rate of the file's start put it.
enum LandingTimes { TIMES_HOLD, TIMES_RESTARTED, POSITION_UNKNOWN };

static LandingTimes landing_times(int64_t time_us, int64_t position) {
    if (time_us > audio_stream_start_us()) return TIMES_HOLD;
    if (audio_first_packet_position == AUDIO_POSITION_NOT_FOUND) return POSITION_UNKNOWN;
    bool past_first = position >= 0 && audio_first_packet_position >= 0 && position > audio_first_packet_position;
    return past_first ? TIMES_RESTARTED : TIMES_HOLD;
}

// The time (µs) that the bytes between the stream's first packet and position stand for at the
// audio input's bit rate, constant in a file whose demuxer counts its times.
static int64_t time_of_bytes_us(int64_t position) {
    double bytes = static_cast<double>(position - audio_first_packet_position);
    return truncate_to_int64(bytes * static_cast<double>(ONE_SECOND_US) /
                             (static_cast<double>(audio_input->bit_rate) * BYTES_PER_BIT));
}

// How the packets after the audio input's landing are timed: the byte landing, whether the times
// it gives have been checked, and the shift of times that began again at the stream's first time.
struct AudioLanding {
    int64_t byte_position;  // NO_BYTE_LANDING after a time seek
    bool told;
    int64_t restart_shift_us;
};

// What reading the audio input from its landing to the packet at the target came to.
enum AudioRead { PACKET_AT_TARGET, INPUT_ENDED, NOTHING_TO_READ };

// Whether the times of a byte landing, told by its first timed packet in sync_packet, say that the
// landing can give the target: not when it lay past the packets before the target, or when the
// stream's first packet had to be found first (the landing is then read again from its start,
// *again). Sets the restart shift.
static bool landing_gives_target(AudioLanding *landing, int64_t time_us, int64_t target, bool *again) {
    LandingTimes times = landing_times(time_us, sync_packet->pos);
    if (times == POSITION_UNKNOWN) {
        // Found once a run.
        audio_first_packet_position = find_audio_first_packet_position();
        if (seek_input(audio_input, landing->byte_position, AVSEEK_FLAG_BYTE) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Faild to Seek Audio\n");
            return false;
        }
        flush_decoder(audio_decoder);
        *again = true;
        return true;
    }
    landing->told = true;
    if (times == TIMES_RESTARTED) landing->restart_shift_us = time_of_bytes_us(sync_packet->pos);
    // A byte position is only an estimate: a landing whose first packet lies at or after the
    // target may have passed the packets before it.
    return time_us + landing->restart_shift_us < target;
}

// Reads the audio input up to its first packet at or after target, which stays in sync_packet
// (*time_us its time), decoding the packets before it without delivering them; *first_us is the
// time of the first timed packet since the landing. NOTHING_TO_READ: no timed packet before the
// input ended, or a byte landing that cannot give the target.
static AudioRead read_audio_to(int64_t target, int64_t *time_us, int64_t *first_us) {
    AudioLanding landing = {state.audio_byte_landing, false, 0};
    state.audio_byte_landing = NO_BYTE_LANDING;
    // A landing at 0 stands at the start of the data; only one past it can restart the times.
    landing.told = landing.byte_position <= 0;
    bool found_any = false;
    for (;;) {
        if (read_sync_packet(audio_input) < 0) return found_any ? INPUT_ENDED : NOTHING_TO_READ;
        if (sync_packet->stream_index == audio_stream_index) {
            bool timed = sync_packet->pts != AV_NOPTS_VALUE;
            *time_us = stream_time_us(sync_packet->pts, audio_stream->time_base, start_offset);
            if (timed && !landing.told) {
                bool again = false;
                bool gives = landing_gives_target(&landing, *time_us, target, &again);
                if (!gives || again) av_packet_unref(sync_packet);
                if (!gives) return NOTHING_TO_READ;
                if (again) {
                    found_any = false;
                    continue;
                }
            }
            if (timed) *time_us += landing.restart_shift_us;
            if (timed && !found_any) *first_us = *time_us;
            found_any = found_any || timed;
            if (*time_us >= target) return PACKET_AT_TARGET;
            skip_audio_packet();
        }
        av_packet_unref(sync_packet);
    }
}

// A decoder drops its own delay (Opus its pre-skip) from the start of the stream only when it is
// opened, and a seek flushes it: the stream's first packet, when the decoder sees it first after a
// flush, is told to drop the delay, unless the demuxer already said what to drop.
static void skip_decoder_delay(AVPacket *packet) {
    if (audio_decoder->delay <= 0 || av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, nullptr)) return;
    // Samples to drop at the start, samples to drop at the end, two reason bytes.
    uint8_t *skip = av_packet_new_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, 10);
    if (!skip) return;
    std::memset(skip, 0, 10);
    AV_WL32(skip, static_cast<uint32_t>(audio_decoder->delay));
}

AudioSync sync_audio_to(int64_t target, bool from_start, int64_t *time_us) {
    *time_us = 0;
    if (no_audio) return AUDIO_SYNCHRONISED;
    int64_t first_us = 0;
    AudioRead read = read_audio_to(target, time_us, &first_us);
    if (read == NOTHING_TO_READ) return AUDIO_NOTHING_FOUND;
    if (read == INPUT_ENDED) {
        audio_callbacks.on_audio_end();
        return AUDIO_SYNCHRONISED;
    }
    if (is_overshoot(*time_us, target)) {
        av_packet_unref(sync_packet);
        return AUDIO_OVERSHOOT;
    }
    // Nothing lies before a landing at the start.
    bool fed_enough = from_start || static_cast<uint64_t>(*time_us) - static_cast<uint64_t>(first_us) >=
                                        static_cast<uint64_t>(audio_preroll_us());
    if (!fed_enough) {
        av_packet_unref(sync_packet);
        return AUDIO_SHORT_PREROLL;
    }
    if (from_start && *time_us == first_us && first_us <= audio_stream_start_us()) skip_decoder_delay(sync_packet);
    audio_callbacks.on_audio_sync_base(target, *time_us);
    decode_audio_packet(sync_packet, sync_frame);
    av_packet_unref(sync_packet);
    return AUDIO_SYNCHRONISED;
}

// Decodes the next picture into sync_frame: from the packets of the video input and, once that has
// ended (*ended), from what the decoder still holds back for reordering. Returns whether one came.
static bool next_sync_picture(bool *ended) {
    int got = 0;
    while (!got) {
        if (*ended || read_sync_packet(video_input) < 0) {
            *ended = true;
            return decode_video_packet(video_decoder, sync_frame, &got, nullptr) == 0 && got;
        }
        if (sync_packet->stream_index == video_stream_index)
            decode_video_packet(video_decoder, sync_frame, &got, sync_packet);
        av_packet_unref(sync_packet);
    }
    return true;
}

// Delivers the picture kept before the target, timed from the target, when the target lies within
// the media; else the video side ends without it.
static void deliver_last_picture(int64_t target, int64_t time_us) {
    if (target >= media_duration_us() || state.picture_before_target->buf[0] == nullptr) {
        av_frame_unref(state.picture_before_target);
        video_callbacks.on_video_end();
        return;
    }
    av_frame_move_ref(sync_frame, state.picture_before_target);
    video_callbacks.on_video_sync_base(target, time_us);
    video_callbacks.on_video_frame(sync_frame);
}

// Whether the timestamp of a picture, where it has one, lies at or after target.
static bool picture_at_or_after(int64_t timestamp, int64_t target) {
    return timestamp != AV_NOPTS_VALUE && stream_time_us(timestamp, video_stream->time_base, start_offset) >= target;
}

// Whether the pictures before the target may lie before the landing: a picture at or after the
// target came out of the decoder but could not be shown (the seek landed behind the last key
// picture before the target), or the first picture after a byte landing, which is only an
// estimate, already lay at or after the target.
static bool landed_too_late(int64_t target) {
    if (picture_at_or_after(withheld_picture_timestamp(video_decoder), target)) return true;
    return state.video_byte_landing && picture_at_or_after(first_picture_timestamp(video_decoder), target);
}

int64_t sync_video_to(int64_t target, bool from_start) {
    if (no_video) return 0;
    if (state.picture_before_target == nullptr) state.picture_before_target = av_frame_alloc();
    av_frame_unref(state.picture_before_target);
    int64_t time_us = 0;
    bool found_any = false;
    bool ended = false;
    for (;;) {
        if (!next_sync_picture(&ended)) {
            if (!found_any) return SYNC_NOTHING_FOUND;
            deliver_last_picture(target, time_us);
            return 0;
        }
        found_any = found_any || sync_frame->best_effort_timestamp != AV_NOPTS_VALUE;
        time_us = stream_time_us(sync_frame->best_effort_timestamp, video_stream->time_base, start_offset);
        if (time_us >= target) break;
        av_frame_unref(state.picture_before_target);
        av_frame_move_ref(state.picture_before_target, sync_frame);
    }
    av_frame_unref(state.picture_before_target);
    // From the start nothing earlier is left to try: the first picture that can be shown is taken.
    if (!from_start && landed_too_late(target)) return SYNC_NOTHING_FOUND;
    if (is_overshoot(time_us, target)) return time_us;
    video_callbacks.on_video_sync_base(target, time_us);
    video_callbacks.on_video_frame(sync_frame);
    return 0;
}

void skip_audio_packet() {
    int bytes_left = 0;
    int r = decode_whole_packet(audio_decoder, sync_packet, sync_frame, nullptr, &bytes_left);
    if (r < 0) av_log(nullptr, AV_LOG_ERROR, "Faild to decode audio: %d \n", r);
}

void reset_seek_state() {
    av_frame_free(&state.picture_before_target);
    state = {};
}
