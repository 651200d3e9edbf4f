#include "host/video_output.h"

#include <algorithm>
#include <climits>
#include <numeric>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include "host/deinterlace.h"
#include "host/fatal_exit.h"
#include "host/host_state.h"
#include "host/output_picture.h"
#include "host/ring_mapping.h"
#include "host/stream_description.h"
#include "host/stream_time.h"
#include "platform/win32.h"

VideoOutputState video_output_state;
// The short name this file uses.
static VideoOutputState &state = video_output_state;

// A picture may lie this far outside the file, or the file's own length if that is more, since
// durations of files without an index are estimates.
constexpr int64_t FILE_TIME_SLACK_US = 3600000000;

// 128-bit intermediates for the exact picture times: a timestamp times a time base and a frame
// rate, or an instant's index times the interval, may pass 64 bits before it is divided.
__extension__ typedef __int128 Wide;

// How long one wait for queue space lasts before run_flag is looked at again.
constexpr DWORD QUEUE_SPACE_WAIT_MS = 10;

// A picture this many output instants or more before the next one is not late but the start
// of a new run of timestamps, as where two files were joined.
constexpr int64_t DISCONTINUITY_INSTANTS = 4;

int64_t output_instant_us(int64_t n, int64_t interval_num, int64_t interval_den) {
    return truncating_div(wrapping_mul(wrapping_mul(interval_num, n), 1000000), interval_den);
}

// Division rounding toward minus infinity, for a positive divisor.
static Wide floor_div(Wide numerator, Wide denominator) {
    Wide quotient = numerator / denominator;
    return quotient * denominator != numerator && numerator < 0 ? quotient - 1 : quotient;
}

// The nearest whole quotient, halves rounded up, for a positive divisor.
static Wide nearest_quotient(Wide numerator, Wide denominator) {
    return floor_div(2 * numerator + denominator, 2 * denominator);
}

// The frame grid of a stream with this time base and frame rate, whose first timestamp is
// first_timestamp. The grid runs through 0 where that timestamp lies within half a tick of one
// of its points, as when a stream starts a few whole pictures in; otherwise through the first
// timestamp itself.
static void set_frame_grid(AVRational time_base, AVRational frame_rate, int64_t first_timestamp) {
    state.grid.known = false;
    if (time_base.num <= 0 || time_base.den <= 0 || frame_rate.num <= 0 || frame_rate.den <= 0) return;
    // One frame interval in ticks: step_num ÷ step_den.
    int64_t step_num = int64_t{frame_rate.den} * time_base.den;
    int64_t step_den = int64_t{frame_rate.num} * time_base.num;
    int64_t divisor = std::gcd(step_num, step_den);
    step_num /= divisor;
    step_den /= divisor;
    if (Wide{step_den} * time_base.den > INT64_MAX) return;
    Wide origin = Wide{first_timestamp == AV_NOPTS_VALUE ? 0 : first_timestamp} * step_den;
    Wide off_point = nearest_quotient(origin, step_num) * step_num - origin;
    bool through_zero = 2 * off_point <= step_den && 2 * off_point >= -step_den;
    state.grid.offset = through_zero ? 0 : static_cast<int64_t>(origin - floor_div(origin, step_num) * step_num);
    state.grid.step_num = step_num;
    state.grid.step_den = step_den;
    state.grid.known = true;
}

// The exact time of a timestamp in µs from the stream's zero: the time of its grid point where it
// lies within one tick of one, else the timestamp's own time. Where the time base is no time base
// or the timestamp's µs do not fit in 64 bits, the whole µs of the wrapping conversion.
static ExactTime exact_stream_time(int64_t timestamp) {
    ExactTime converted = {stream_ticks_to_us(timestamp, video_time_base), 0, 1};
    if (video_time_base.num <= 0 || video_time_base.den <= 0) return converted;
    Wide scaled_us = Wide{timestamp} * video_time_base.num * 1000000;
    if (scaled_us > INT64_MAX || scaled_us < INT64_MIN) return converted;
    Wide whole_us = floor_div(scaled_us, video_time_base.den);
    Wide rest = scaled_us - whole_us * video_time_base.den;
    // The grid point's distance from the timestamp, in 1/grid_step_den ticks.
    Wide correction = 0;
    Wide per_tick = state.grid.known ? state.grid.step_den : 1;
    if (state.grid.known) {
        Wide from_origin = Wide{timestamp} * state.grid.step_den - state.grid.offset;
        Wide off_point = nearest_quotient(from_origin, state.grid.step_num) * state.grid.step_num - from_origin;
        if (off_point <= state.grid.step_den && off_point >= -state.grid.step_den) correction = off_point;
    }
    Wide fraction_den = per_tick * video_time_base.den;
    Wide fraction = rest * per_tick + correction * video_time_base.num * 1000000;
    Wide carried_us = floor_div(fraction, fraction_den);
    return {static_cast<int64_t>(whole_us + carried_us), static_cast<int64_t>(fraction - carried_us * fraction_den),
            static_cast<int64_t>(fraction_den)};
}

// Whether a picture at time has reached output instant n: whether it lies less than 1 µs before
// the instant's exact time. A time in whole µs thus reaches the instants whose truncated µs it is
// at or after. A time between whole µs is held against the exact instant with the same margin,
// not against its truncated µs, which lie 0 to 1 µs before it by the instant's phase: so pictures
// as far apart as the instants lie at one phase to all of them and reach one each.
static bool reaches(const ExactTime &time, int64_t n) {
    Wide instant_scaled = Wide{state.interval_num} * n * 1000000;
    Wide instant_us = floor_div(instant_scaled, state.interval_den);
    if (time.us >= instant_us) return true;
    if (time.us + 1 < instant_us) return false;
    Wide instant_fraction = instant_scaled - instant_us * state.interval_den;
    return Wide{time.fraction_num} * state.interval_den > instant_fraction * time.fraction_den;
}

void set_video_sync_base(int64_t target_us, int64_t) {
    state.clock.sync_base = target_us;
    state.clock.synchronised = true;
}

// The converter for pictures of width × height in format, or null when none can be made.
static SwsContext *converter_for(int32_t width, int32_t height, int32_t format) {
    if (width == state.scaler_width && height == state.scaler_height && format == state.scaler_format)
        return state.scaler;
    sws_freeContext(state.scaler);
    state.scaler = make_output_converter(width, height, format);
    state.scaler_width = width;
    state.scaler_height = height;
    state.scaler_format = format;
    if (state.scaler == nullptr)
        av_log(nullptr, AV_LOG_ERROR, "Could not make a converter for pictures of %d*%d in format %d\n", width, height,
               format);
    return state.scaler;
}

// Maps the ring and checks that it holds its header and every slot.
static void map_video_ring() {
    size_t bytes = 0;
    void *view = map_ring(block_inputs.video_ring_mapping, "video", &bytes);
    if (bytes < VIDEO_RING_SLOTS_OFFSET) {
        av_log(nullptr, AV_LOG_ERROR, "The video ring holds %llu bytes, less than its header\n",
               static_cast<unsigned long long>(bytes));
        fail_and_exit();
    }
    VideoRing *ring = static_cast<VideoRing *>(view);
    VideoRingInputs inputs = {load_shared(ring->slot_count), load_shared(ring->data_event),
                              load_shared(ring->space_event)};
    int32_t count = inputs.slot_count;
    // The newest picture holds its slot until the next one is converted, and that needs a slot of
    // its own: with fewer than 2 no picture would ever get an entry.
    if (count < 2) {
        av_log(nullptr, AV_LOG_ERROR, "The video ring's slot count %d is too small: at least 2 slots are needed\n",
               count);
        fail_and_exit();
    }
    if (count != 2 && count != 4 && count != 8 && count != 16) {
        av_log(nullptr, AV_LOG_ERROR, "The video ring's slot count %d is not 2, 4, 8 or 16\n", count);
        fail_and_exit();
    }
    uint64_t slot_bytes = video_slot_bytes(dst_width, dst_height);
    uint64_t needed = VIDEO_RING_SLOTS_OFFSET + static_cast<uint64_t>(count) * slot_bytes;
    if (bytes < needed) {
        av_log(nullptr, AV_LOG_ERROR, "The video ring holds %llu bytes, it needs %llu\n",
               static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(needed));
        fail_and_exit();
    }
    // A wait on a handle that is no event fails at once, so the wait for queue space would spin.
    refuse_unusable_event("video", "data", inputs.data_event);
    refuse_unusable_event("video", "space", inputs.space_event);
    state.ring_inputs = inputs;
    for (int32_t i = 0; i < count; i++)
        state.slot_addresses[i] = static_cast<uint8_t *>(view) + VIDEO_RING_SLOTS_OFFSET + i * slot_bytes;
    state.ring = ring;
}

void setup_video_output(AVStream *stream, AVCodecContext *decoder) {
    // A set-up starts from no converter, also when it is not the first of the process.
    sws_freeContext(state.scaler);
    state.scaler = nullptr;
    state.scaler_width = -1;
    read_video_source_format(decoder, stream);
    src_width = block_inputs.source_width;
    src_height = block_inputs.source_height;
    src_pix_fmt = block_inputs.video_pix_fmt;
    dst_width = block_inputs.out_width;
    dst_height = block_inputs.out_height;
    // The size check also keeps every row stride and slot size within int.
    if (av_image_check_size(static_cast<unsigned>(dst_width), static_cast<unsigned>(dst_height), 0, nullptr) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "The output picture size %d*%d cannot be used\n", dst_width, dst_height);
        fail_and_exit();
    }
    if (block_inputs.out_frame_interval_num <= 0 || block_inputs.out_frame_interval_den <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "The output frame interval %d/%d is not above 0\n",
               block_inputs.out_frame_interval_num, block_inputs.out_frame_interval_den);
        fail_and_exit();
    }
    if (!is_output_picture(src_width, src_height, src_pix_fmt) &&
        converter_for(src_width, src_height, src_pix_fmt) == nullptr)
        fail_and_exit();
    map_video_ring();
    state.interval_num = block_inputs.out_frame_interval_num;
    state.interval_den = block_inputs.out_frame_interval_den;
    state.time_reach_us = (INT64_MAX - 4 * (state.interval_num * 1000000 + state.interval_den)) / state.interval_den;
    set_frame_grid(video_time_base, video_frame_rate, stream->start_time);
    int64_t duration = video_input != nullptr ? video_input->duration : AV_NOPTS_VALUE;
    state.file_duration_us = duration > 0 && duration <= INT64_MAX / 4 ? duration : 0;
}

static void signal_video_data() { SetEvent(static_cast<HANDLE>(state.ring_inputs.data_event)); }

// Converts or copies the picture from its own geometry into the slot. False when no converter
// exists for that geometry.
static bool convert_into_slot(const AVFrame *frame, uint8_t *slot) {
    if (is_output_picture(frame->width, frame->height, frame->format)) {
        copy_output_picture(frame, slot);
        return true;
    }
    SwsContext *converter = converter_for(frame->width, frame->height, frame->format);
    if (converter == nullptr) return false;
    convert_output_picture(converter, frame, slot);
    return true;
}

// A deinterlace buffer for the picture's own geometry, or null: the picture is then converted
// as decoded.
static uint8_t *deinterlace_into_buffer(AVFrame *frame) {
    if (deinterlace_enabled == 0 || frame->interlaced_frame == 0) return nullptr;
    int bytes = deinterlace_buffer_size(frame);
    if (bytes <= 0) return nullptr;
    uint8_t *buffer = static_cast<uint8_t *>(av_malloc(static_cast<size_t>(bytes)));
    if (buffer != nullptr) deinterlace_frame(frame, buffer);
    return buffer;
}

// One display-queue entry for the slot at the next output instant, once the queue has space.
// False, with nothing written, when the run is stopped while the queue is full: a parent that
// has asked for a seek takes no entries until it is served, and the reset that follows the stop
// discards the queue anyway.
static bool queue_entry(int32_t slot) {
    while (load_shared(state.ring->queue_count) >= VIDEO_QUEUE_ENTRIES) {
        if (run_flag == 0) return false;
        WaitForSingleObject(static_cast<HANDLE>(state.ring_inputs.space_event), QUEUE_SPACE_WAIT_MS);
    }
    state.ring->display_queue[state.clock.queue_pos] = static_cast<uint8_t>(slot);
    add_shared(state.ring->queue_count, 1);
    state.clock.queue_pos = (state.clock.queue_pos + 1) % VIDEO_QUEUE_ENTRIES;
    state.clock.out_frame_index += 1;
    state.clock.clock_running = true;
    return true;
}

// Whether a picture time and the same picture's time within the file are ones a sound file gives.
static bool is_plausible_time(int64_t time, int64_t file_time) {
    if (time > state.time_reach_us || time < -state.time_reach_us) return false;
    if (state.file_duration_us == 0) return true;
    int64_t slack = std::max(state.file_duration_us, FILE_TIME_SLACK_US);
    return file_time >= -slack && file_time <= state.file_duration_us + slack;
}

// One picture's duration in µs: the frame's own where the decoder gives one, else one tick of
// the stream's frame rate; 0 when neither is known.
static int64_t picture_duration_us(const AVFrame *frame) {
    if (frame->pkt_duration > 0) return stream_ticks_to_us(frame->pkt_duration, video_time_base);
    if (video_frame_rate.num > 0 && video_frame_rate.den > 0)
        return int64_t{video_frame_rate.den} * 1000000 / video_frame_rate.num;
    return 0;
}

// The picture's exact time from the sync base, for the pacing, and in *slot_time_us the time its
// slot is given: the timestamp's whole µs. A picture without a timestamp follows the previous one
// by its duration, so that it plays at its rate; one with an implausible timestamp keeps the
// previous picture's time.
static ExactTime time_of_picture(const AVFrame *frame, int64_t *slot_time_us) {
    int64_t timestamp = frame->best_effort_timestamp;
    ExactTime time = state.clock.picture_time;
    *slot_time_us = state.clock.picture_time.us;
    if (timestamp == AV_NOPTS_VALUE) {
        if (state.clock.picture_seen) time = {state.clock.picture_time.us + picture_duration_us(frame), 0, 1};
        *slot_time_us = time.us;
        return time;
    }
    int64_t slot_time = stream_time_us(timestamp, video_time_base, state.clock.sync_base);
    if (!is_plausible_time(slot_time, stream_time_us(timestamp, video_time_base, start_offset))) return time;
    // The exact time lies within a tick and a µs of the timestamp's µs.
    time = exact_stream_time(timestamp);
    time.us = slot_time + (time.us - stream_ticks_to_us(timestamp, video_time_base)) + state.clock.discontinuity_shift;
    *slot_time_us = slot_time + state.clock.discontinuity_shift;
    return time;
}

// A picture far before the next output instant after a kept one starts a new run of timestamps;
// the pacing goes on from the instant already reached instead of dropping it and all that follow.
static void continue_after_jump_back(ExactTime *time, int64_t *slot_time_us) {
    if (state.clock.pending_slot == -1) return;
    int64_t reached = output_instant_us(state.clock.out_frame_index, state.interval_num, state.interval_den);
    int64_t limit = reached - output_instant_us(DISCONTINUITY_INSTANTS, state.interval_num, state.interval_den);
    if (time->us > limit) return;
    int64_t shift = reached - time->us;
    state.clock.discontinuity_shift += shift;
    *slot_time_us += shift;
    *time = {reached, 0, 1};
}

void queue_video_frame(AVFrame *frame) {
    int64_t slot_time_us = 0;
    ExactTime time = time_of_picture(frame, &slot_time_us);
    continue_after_jump_back(&time, &slot_time_us);
    state.clock.picture_time = time;
    state.clock.picture_seen = true;
    if (state.clock.out_frame_index == 0 && !state.clock.clock_running && start_offset != 0) {
        // After a seek the instants count from the target, which lies at start_offset on this
        // scale, as they count from 0 without a start offset; otherwise from the first picture.
        // The instant at or before that time: a negative offset gives a negative instant, and
        // the picture at the target is not earlier than it.
        int64_t first = state.clock.synchronised ? start_offset : time.us;
        state.clock.out_frame_index = flooring_div(wrapping_mul(first, state.interval_den),
                                                   wrapping_mul(state.interval_num, 1000000));
    }
    // The first picture that a seek's synchronisation delivers is the one on show at the target,
    // also when it lies before it: the last picture, for a target behind it.
    bool at_target = state.clock.synchronised && state.clock.pending_slot == -1;
    if (!at_target && !reaches(time, state.clock.out_frame_index)) return;

    uint8_t *buffer = deinterlace_into_buffer(frame);
    bool converted = convert_into_slot(frame, state.slot_addresses[state.clock.write_slot]);
    av_free(buffer);
    if (!converted) return;
    state.ring->slot_times[state.clock.write_slot] = slot_time_us;
    if (state.clock.pending_slot != -1) {
        do {
            if (!queue_entry(state.clock.pending_slot)) return;
        } while (reaches(time, state.clock.out_frame_index));
    }
    state.clock.pending_slot = state.clock.write_slot;
    state.clock.write_slot = (state.clock.write_slot + 1) & (state.ring_inputs.slot_count - 1);
    add_shared(state.ring->filled_slots, 1);
    signal_video_data();
}

int video_ring_has_room() { return load_shared(state.ring->filled_slots) < state.ring_inputs.slot_count ? 1 : 0; }

void finish_video_ring() {
    video_done = 1;
    if (state.clock.pending_slot != -1) {
        while (queue_entry(state.clock.pending_slot) &&
               reaches(state.clock.picture_time, state.clock.out_frame_index)) {
        }
    }
    store_shared(state.ring->end_flag, 1);
    signal_video_data();
}

void reset_video_output() {
    store_shared(state.ring->filled_slots, 0);
    store_shared(state.ring->queue_count, 0);
    store_shared(state.ring->end_flag, 0);
    state.clock = {};
}

void reset_video_output_state() {
    sws_freeContext(state.scaler);
    state = {};
}
