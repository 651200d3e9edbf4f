// The parent's side of a play run: taking PCM, display-queue entries and pictures from the rings,
// raising seeks, and the optional stall of a slow consumer.
#include "tools/parent.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <utility>

static int64_t now_us() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

static void sleep_us(int64_t microseconds) {
    timespec delay = {time_t(microseconds / 1000000), long(microseconds % 1000000) * 1000};
    nanosleep(&delay, nullptr);
}

constexpr int64_t SEEK_POLL_US = 1000;  // how often a pending seek's counter is read

static void start_segment(PlayConsumer *consumer) {
    consumer->pcm_read_pos = 0;
    consumer->queue_read_pos = 0;
    consumer->segment_first_picture = int64_t(consumer->pictures.size());
    consumer->current_picture = -1;
    consumer->entries_in_segment = 0;
    consumer->pcm_in_segment = 0;
    // The seek's reset has emptied the ring: no slot is kept any longer.
    consumer->next_instant_us = 0;
    consumer->kept_picture = -1;
}

void init_consumer(PlayConsumer *consumer, DecoderControlBlock *block, const ParentRings *rings,
                   const ConsumerOptions &options) {
    *consumer = PlayConsumer{};
    consumer->options = options;
    consumer->block = block;
    consumer->rings = rings;
    consumer->audio = rings->audio;
    consumer->video = rings->video;
    consumer->picture_copy_index = -1;
    consumer->started_us = now_us();
    consumer->last_raise_us = consumer->started_us;
    start_segment(consumer);
}

static bool slot_in_mapping(const ParentRings &rings, int32_t slot) {
    return video_ring_bytes(rings.width, rings.height, slot + 1) <= rings.video_mapping.bytes;
}

static size_t picture_bytes(const ParentRings &rings) {
    return size_t(output_picture_bytes(rings.width, rings.height));
}

// A slot count the host cannot rotate through (0, above 16, not a power of two) leaves the
// pictures alone: the entries are still taken, each naming no picture.
static bool slots_usable(const ParentRings &rings) {
    return rings.slot_count >= 1 && rings.slot_count <= VIDEO_MAX_SLOTS &&
           (rings.slot_count & (rings.slot_count - 1)) == 0;
}

// Takes the next picture in the order the host writes the slots and records it. Its slot is
// released at once; at the entry interval it is kept instead, and the one kept before released.
static void take_next_picture(PlayConsumer *consumer) {
    const ParentRings &rings = *consumer->rings;
    int64_t in_segment = int64_t(consumer->pictures.size()) - consumer->segment_first_picture;
    int32_t slot = int32_t(in_segment % rings.slot_count);
    ReceivedPicture picture = {slot, consumer->video->slot_times[slot], consumer->segment, 0, {}};
    if (consumer->options.keep_pictures && slot_in_mapping(rings, slot)) {
        const uint8_t *pixels = video_slot(rings, slot);
        picture.bgra.assign(pixels, pixels + picture_bytes(rings));
    }
    consumer->pictures.push_back(std::move(picture));
    bool copy_ahead = consumer->options.copy_entry >= int64_t(consumer->entries.size());
    if ((copy_ahead || consumer->options.copy_pictures) && slot_in_mapping(rings, slot)) {
        const uint8_t *pixels = video_slot(rings, slot);
        consumer->latest_picture.assign(pixels, pixels + picture_bytes(rings));
    } else {
        consumer->latest_picture.clear();
    }
    if (consumer->options.entry_interval_us > 0) {
        bool kept_one = consumer->kept_picture >= 0;
        consumer->kept_picture = int64_t(consumer->pictures.size()) - 1;
        if (!kept_one) return;
    }
    add_shared(consumer->video->filled_slots, -1);
}

// The picture an entry naming `slot` shows. With several slots a change of slot index starts the
// next picture in write order; with one slot every picture has index 0, and the entries that
// arrive are those of the last picture taken, since the next one cannot be converted before the
// consumer has released the slot.
static int64_t picture_of_entry(PlayConsumer *consumer, int32_t slot) {
    int64_t taken = int64_t(consumer->pictures.size());
    if (consumer->rings->slot_count == 1) {
        if (taken == consumer->segment_first_picture) take_next_picture(consumer);
        return int64_t(consumer->pictures.size()) - 1;
    }
    int64_t current = consumer->current_picture;
    if (current >= 0 && consumer->pictures[size_t(current)].slot == slot) return current;
    int64_t next = current >= 0 ? current + 1 : consumer->segment_first_picture;
    if (next >= taken) take_next_picture(consumer);
    if (consumer->pictures[size_t(next)].slot != slot) ++consumer->protocol_errors;
    return next;
}

static void take_entry(PlayConsumer *consumer, int32_t slot) {
    if (!slots_usable(*consumer->rings)) {
        consumer->entries.push_back(ReceivedEntry{slot, -1, 0, consumer->segment});
        ++consumer->entries_in_segment;
        return;
    }
    int64_t picture = picture_of_entry(consumer, slot);
    consumer->current_picture = picture;
    ReceivedPicture &shown = consumer->pictures[size_t(picture)];
    ++shown.entries;
    if (int64_t(consumer->entries.size()) == consumer->options.copy_entry &&
        picture == int64_t(consumer->pictures.size()) - 1 && !consumer->latest_picture.empty()) {
        consumer->picture_copy = consumer->latest_picture;
        consumer->picture_copy_index = picture;
    }
    consumer->entries.push_back(ReceivedEntry{slot, picture, shown.time_us, consumer->segment});
    ++consumer->entries_in_segment;
}

// Of the entries there are, those whose output instants have come, from the segment's first entry
// on. An instant that a pass comes to within its interval and finds no entry for, while the video
// goes on, is empty. A pass that comes more than an interval after the first instant due is late
// for every instant it meets: the consumer itself was held up, and the host, which is ahead only
// by the slots the consumer frees, could not fill those instants meanwhile.
static int32_t entries_due(PlayConsumer *consumer, int32_t there, bool video_ended, int64_t now) {
    int64_t interval = consumer->options.entry_interval_us;
    if (consumer->next_instant_us == 0) {
        if (there == 0) return 0;
        consumer->next_instant_us = now;
    }
    bool late = consumer->next_instant_us + interval <= now;
    int32_t due = 0;
    for (; consumer->next_instant_us <= now; consumer->next_instant_us += interval) {
        if (late) ++consumer->late_instants;
        if (due < there) {
            ++due;
        } else if (!late && !video_ended) {
            ++consumer->empty_instants;
        }
    }
    return due;
}

static bool event_is_set(int32_t event) {
    pollfd watched = {event, POLLIN, 0};
    return poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0;
}

// Sets space_event, noting first whether the host has read the previous set: a wait reads it.
static void set_space_event(PlayConsumer *consumer) {
    int32_t event = consumer->rings->video_space_event;
    if (consumer->space_sets > 0 && !event_is_set(event)) ++consumer->space_sets_taken;
    set_event(event);
    ++consumer->space_sets;
}

// Takes the entries there are, or with `paced` those that are due at the entry interval.
static bool take_entries(PlayConsumer *consumer, bool paced, int64_t now) {
    VideoRing *video = consumer->video;
    // The end flag first: the host sets it after the last entries are counted.
    bool video_ended = load_shared(video->end_flag) != 0;
    int32_t count = load_shared(video->queue_count);
    if (paced && consumer->options.entry_interval_us > 0) count = entries_due(consumer, count, video_ended, now);
    for (int32_t i = 0; i < count; ++i) {
        take_entry(consumer, video->display_queue[consumer->queue_read_pos]);
        consumer->queue_read_pos = (consumer->queue_read_pos + 1) % VIDEO_QUEUE_ENTRIES;
        add_shared(video->queue_count, -1);
    }
    if (count > 0) set_space_event(consumer);
    return count > 0;
}

// When every slot is filled and no entry is waiting, the host can only go on once a slot is
// released; this happens with one slot, where the pending picture holds it before any entry.
// filled_slots is read before queue_count: the host counts a picture only after it has queued its
// predecessor's entries, so an empty queue then means those entries were all taken.
static bool release_blocking_picture(PlayConsumer *consumer) {
    VideoRing *video = consumer->video;
    if (!slots_usable(*consumer->rings)) return false;
    if (load_shared(video->filled_slots) < consumer->rings->slot_count) return false;
    if (load_shared(video->queue_count) != 0) return false;
    take_next_picture(consumer);
    return true;
}

static bool take_pcm(PlayConsumer *consumer) {
    AudioRing *audio = consumer->audio;
    int32_t filled = load_shared(audio->filled_bytes);
    if (filled <= 0) return false;
    int32_t bytes = filled < AUDIO_RING_DATA_BYTES ? filled : AUDIO_RING_DATA_BYTES;
    // A deliberately short ring holds no PCM to keep.
    if (consumer->options.keep_pcm && consumer->rings->audio_mapping.bytes >= AUDIO_RING_MAPPING_BYTES) {
        int32_t first = AUDIO_RING_DATA_BYTES - consumer->pcm_read_pos;
        if (first > bytes) first = bytes;
        const uint8_t *data = audio->pcm_data;
        consumer->pcm.insert(consumer->pcm.end(), data + consumer->pcm_read_pos, data + consumer->pcm_read_pos + first);
        consumer->pcm.insert(consumer->pcm.end(), data, data + (bytes - first));
    }
    consumer->pcm_read_pos = (consumer->pcm_read_pos + bytes) % AUDIO_RING_DATA_BYTES;
    consumer->pcm_bytes += bytes;
    consumer->pcm_in_segment += bytes;
    add_shared(audio->filled_bytes, -bytes);
    return true;
}

static void read_end_flags(PlayConsumer *consumer) {
    consumer->audio_end_flag = load_shared(consumer->audio->end_flag);
    consumer->video_end_flag = load_shared(consumer->video->end_flag);
    consumer->audio_end_seen = consumer->audio_end_seen || consumer->audio_end_flag != 0;
    consumer->video_end_seen = consumer->video_end_seen || consumer->video_end_flag != 0;
}

static bool seek_due(const PlayConsumer *consumer, const SeekPlan &plan, int64_t now) {
    switch (plan.trigger) {
    case SEEK_AFTER_ENTRIES:
        return consumer->seeks_outstanding == 0 && consumer->entries_in_segment >= plan.amount;
    case SEEK_AFTER_PCM_BYTES:
        return consumer->seeks_outstanding == 0 && consumer->pcm_in_segment >= plan.amount;
    case SEEK_AFTER_MS:
        return now - consumer->last_raise_us >= plan.amount * 1000;
    }
    return false;
}

// Raises the next planned seek when it is due; false when it is not. The target goes in before
// the counter is raised, so the host never sees the counter without it.
static bool raise_planned_seek(PlayConsumer *consumer, int64_t now) {
    if (consumer->next_seek >= consumer->options.seeks.size()) return false;
    const SeekPlan &plan = consumer->options.seeks[consumer->next_seek];
    if (!seek_due(consumer, plan, now)) return false;
    std::memcpy(&consumer->block->seek_target, &plan.target_us, sizeof plan.target_us);
    int32_t counter = add_shared(consumer->block->seek_request, 1);
    SeekRecord record = {plan.target_us,
                         counter,
                         false,
                         0,
                         int64_t(consumer->entries.size()),
                         consumer->pcm_bytes,
                         int64_t(consumer->pictures.size()),
                         now - consumer->started_us};
    consumer->seeks.push_back(record);
    ++consumer->seeks_outstanding;
    ++consumer->next_seek;
    consumer->last_raise_us = now;
    return true;
}

// Marks the requests that the host has served since the last look; once the counter is back at 0
// both rings are written from their start again.
static void note_served_seeks(PlayConsumer *consumer, int64_t now) {
    int32_t counter = load_shared(consumer->block->seek_request);
    if (counter >= consumer->seeks_outstanding) return;
    int32_t served = consumer->seeks_outstanding - (counter > 0 ? counter : 0);
    for (SeekRecord &record : consumer->seeks) {
        if (served == 0) break;
        if (record.served) continue;
        record.served = true;
        record.duration_us = now - (consumer->started_us + record.raised_at_us);
        --served;
    }
    consumer->seeks_outstanding = counter > 0 ? counter : 0;
    if (consumer->seeks_outstanding == 0) {
        ++consumer->segment;
        start_segment(consumer);
    }
}

static bool stalled(PlayConsumer *consumer, int64_t now) {
    const ConsumerOptions &options = consumer->options;
    if (consumer->stall_until_us == 0) {
        bool by_entries = options.stall_after_entries >= 0 &&
                          int64_t(consumer->entries.size()) >= options.stall_after_entries;
        bool by_pcm = options.stall_after_pcm_bytes >= 0 && consumer->pcm_bytes >= options.stall_after_pcm_bytes;
        if (by_entries || by_pcm) consumer->stall_until_us = now + int64_t(options.stall_ms) * 1000;
    }
    if (consumer->stall_until_us > 0 && now >= consumer->stall_until_us) consumer->stall_until_us = -1;
    return consumer->stall_until_us > 0;
}

static bool take_available(PlayConsumer *consumer, bool paced, int64_t now) {
    bool took = take_pcm(consumer);
    took = take_entries(consumer, paced, now) || took;
    took = release_blocking_picture(consumer) || took;
    read_end_flags(consumer);
    return took;
}

// Waits on the data events, at the entry interval no longer than until the next instant.
static void wait_for_data(PlayConsumer *consumer, int64_t now) {
    int32_t events[2] = {consumer->rings->audio_data_event, consumer->rings->video_data_event};
    int64_t wait_ms = consumer->options.wait_ms;
    if (consumer->options.entry_interval_us > 0 && consumer->next_instant_us > 0) {
        int64_t until_instant_ms = (consumer->next_instant_us - now + 999) / 1000;
        wait_ms = std::clamp<int64_t>(until_instant_ms, 0, wait_ms);
    }
    wait_events(events, 2, int32_t(wait_ms));
}

bool consume_pass(PlayConsumer *consumer) {
    int64_t now = now_us();
    if (consumer->seeks_outstanding > 0) note_served_seeks(consumer, now);
    // One raise a pass: the host starts a seek only when it reads exactly 1, so two raises before
    // it looks would leave the counter at 2 for good.
    raise_planned_seek(consumer, now);
    bool is_stalled = stalled(consumer, now);
    // While a seek is pending the headers are the host's: nothing is taken or released until the
    // counter is back at 0.
    if (consumer->seeks_outstanding > 0) {
        sleep_us(SEEK_POLL_US);
        return false;
    }
    if (is_stalled) {
        sleep_us(int64_t(consumer->options.wait_ms) * 1000);
        return false;
    }
    if (take_available(consumer, true, now)) return true;
    wait_for_data(consumer, now);
    return false;
}

void drain_consumer(PlayConsumer *consumer) {
    if (consumer->seeks_outstanding > 0) note_served_seeks(consumer, now_us());
    // With a request still pending the rings may be half reset: only the end flags are read.
    if (consumer->seeks_outstanding > 0) {
        read_end_flags(consumer);
        return;
    }
    while (take_available(consumer, false, now_us())) {
    }
}

PlayOutcome run_play(ParentBlock *block, const PlayRequest &request, ParentRings *rings, const ConsumerOptions &options,
                     const HostLaunch &launch, int32_t timeout_ms, PlayConsumer *consumer) {
    PlayOutcome outcome = {};
    init_consumer(consumer, block->block, rings, options);
    if (!fill_play_request(block->block, request, *rings)) {
        outcome.exit = HostExit{true, PARENT_EXIT_NOT_STARTED, false, 0, false};
        return outcome;
    }
    HostLaunch play = launch;
    play.arguments = {block_argument(*block)};
    HostChild child;
    if (!start_host(play, &child)) {
        outcome.exit = HostExit{true, PARENT_EXIT_NOT_STARTED, false, 0, false};
        return outcome;
    }
    outcome.started = true;
    int64_t deadline = now_us() + int64_t(timeout_ms) * 1000;
    while (!poll_host(&child, &outcome.exit)) {
        if (now_us() >= deadline) {
            outcome.exit = wait_host(&child, 0);
            break;
        }
        consume_pass(consumer);
    }
    drain_consumer(consumer);
    return outcome;
}
