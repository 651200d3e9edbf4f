// The two shared rings of MODE_PLAY. The parent creates and owns the mappings and their events;
// the host maps views of them and writes PCM, pictures and counters.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

constexpr int32_t AUDIO_RING_DATA_BYTES = 0x100000;  // 1 MiB of interleaved signed 16-bit PCM
constexpr int32_t AUDIO_RING_ROOM_LIMIT = 0xC0000;   // room while filled_bytes is below this
constexpr size_t AUDIO_RING_MAPPING_BYTES = 32 + AUDIO_RING_DATA_BYTES;

constexpr int32_t VIDEO_QUEUE_ENTRIES = 1024;
constexpr int32_t VIDEO_MAX_SLOTS = 16;
constexpr size_t VIDEO_RING_SLOTS_OFFSET = 1216;
constexpr size_t VIDEO_SLOT_TRAILER_BYTES = 16;  // behind each picture, never written by the host

// Every picture the host hands out, in a slot or in a picture file: top-down rows of 8-bit
// blue, green, red and alpha, without gaps between the rows.
constexpr AVPixelFormat OUTPUT_PIXEL_FORMAT = AV_PIX_FMT_BGRA;
constexpr int32_t OUTPUT_BYTES_PER_PIXEL = 4;

// Bytes of one output picture, and of one slot: the picture and its trailer. In 64 bits, so that
// no size the parent may ask for wraps.
constexpr uint64_t output_picture_bytes(int32_t width, int32_t height) {
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * OUTPUT_BYTES_PER_PIXEL;
}
constexpr uint64_t video_slot_bytes(int32_t width, int32_t height) {
    return output_picture_bytes(width, height) + VIDEO_SLOT_TRAILER_BYTES;
}

static_assert(video_slot_bytes(4, 2) == 48);
static_assert(video_slot_bytes(65535, 65535) == 17179344916);  // beyond 32 bits

// The counters, the end flags and the seek counter lie in memory that another thread or the other
// process changes as well; every access to them goes through these, whole and sequentially
// consistent, and so does the one read of each header field that the set-up copies. add_shared
// returns the value after the addition, wrapping as the counter does.
inline int32_t load_shared(int32_t &field) { return std::atomic_ref<int32_t>(field).load(); }
inline uint32_t load_shared(uint32_t &field) { return std::atomic_ref<uint32_t>(field).load(); }
inline void store_shared(int32_t &field, int32_t value) { std::atomic_ref<int32_t>(field).store(value); }
inline int32_t add_shared(int32_t &field, int32_t value) {
    uint32_t before = static_cast<uint32_t>(std::atomic_ref<int32_t>(field).fetch_add(value));
    return static_cast<int32_t>(before + static_cast<uint32_t>(value));
}

struct AudioRing {
    int32_t filled_bytes;  // host adds interlocked after the bytes are in place; parent subtracts
    int32_t end_flag;      // host: 1 at the end of the audio side, 0 at a reset
    uint8_t reserved_8[16];
    uint32_t data_event;  // set by the host after every write, at the end and at a clear
    uint8_t reserved_28[4];
    uint8_t pcm_data[AUDIO_RING_DATA_BYTES];
};

static_assert(sizeof(AudioRing) == AUDIO_RING_MAPPING_BYTES);
static_assert(offsetof(AudioRing, filled_bytes) == 0);
static_assert(offsetof(AudioRing, end_flag) == 4);
static_assert(offsetof(AudioRing, data_event) == 24);
static_assert(offsetof(AudioRing, pcm_data) == 32);

// The header of the VideoRing; the slots follow at VIDEO_RING_SLOTS_OFFSET, slot i at
// VIDEO_RING_SLOTS_OFFSET + i * video_slot_bytes(out_width, out_height).
struct VideoRing {
    int32_t filled_slots;  // host +1 interlocked per converted picture; parent -1 per released slot
    int32_t queue_count;   // host +1 interlocked per queued entry; parent -1 per entry taken
    int32_t end_flag;      // host: 1 when no further entry comes before the next seek
    uint8_t reserved_12[12];
    uint32_t data_event;   // set by the host after every converted picture and at the end
    uint32_t space_event;  // set by the parent after taking entries
    int32_t slot_count;    // parent: 2, 4, 8 or 16; the host refuses any other
    uint8_t reserved_36[28];
    uint8_t display_queue[VIDEO_QUEUE_ENTRIES];  // slot index per output instant
    int64_t slot_times[VIDEO_MAX_SLOTS];         // µs, time of the picture in each slot
};

static_assert(sizeof(VideoRing) == VIDEO_RING_SLOTS_OFFSET);
static_assert(offsetof(VideoRing, filled_slots) == 0);
static_assert(offsetof(VideoRing, queue_count) == 4);
static_assert(offsetof(VideoRing, end_flag) == 8);
static_assert(offsetof(VideoRing, data_event) == 24);
static_assert(offsetof(VideoRing, space_event) == 28);
static_assert(offsetof(VideoRing, slot_count) == 32);
static_assert(offsetof(VideoRing, display_queue) == 64);
static_assert(offsetof(VideoRing, slot_times) == 1088);

// Ends the run through the fatal exit, with a message naming the ring ("audio", "video") and the
// event ("data", "space"), when the handle is no event of this process: every wait on it would
// fail at once, and every signal would be lost.
void refuse_unusable_event(const char *ring, const char *event, uint32_t handle);
