// The stand-in parent application: it creates the control block and the two rings as shared
// memory that the host inherits, starts the host, consumes what a play run delivers and records
// it. The integration tests drive the host through these functions; the korrinet_parent command
// is a thin front end over them. Everything here runs in the parent's process, on the thread
// that calls it, unless a function says otherwise.
//
// Linux meaning of the handles that go into the block: a mapping is a memfd and an event is an
// eventfd, both left open across exec, and the handle is the file descriptor's value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/control_block.h"
#include "host/rings.h"

constexpr const char *HOST_EXECUTABLE_NAME = "korrinet_dec";
constexpr int32_t PARENT_EXIT_TIMED_OUT = -1000;  // exit_code of a host killed at its time-out
constexpr int32_t PARENT_EXIT_NOT_STARTED = 127;  // exit_code when the host could not be started

// ---- Shared memory and events ----

// One shared mapping: a memfd of `bytes` bytes, mapped read-write in this process.
struct SharedMapping {
    int32_t fd;  // -1 when not created
    uint8_t *address;
    size_t bytes;
};

// Creates a zero-filled mapping of `bytes` bytes (at least 1) whose descriptor stays open across
// exec and is never 0, 1 or 2. Returns false, with the mapping left empty, when the system refuses.
bool create_mapping(SharedMapping *mapping, size_t bytes);
// Unmaps and closes; safe on an empty or already released mapping.
void release_mapping(SharedMapping *mapping);

// Creates a non-blocking eventfd that stays open across exec and is never 0, 1 or 2; -1 on failure.
int32_t create_event();
// Adds 1 to the event, as the host's SetEvent does.
void set_event(int32_t event);
// Waits up to timeout_ms for any of the events and resets those that were set. Returns true when
// at least one was set. Negative handles are skipped.
bool wait_events(const int32_t *events, int count, int32_t timeout_ms);
// Closes an event; a negative handle is ignored.
void close_event(int32_t event);

// ---- The control block ----

struct ParentBlock {
    SharedMapping mapping;
    DecoderControlBlock *block;  // the mapping's start; only fields inside `mapping.bytes` exist
};

// Creates a zeroed block mapping of `mapping_bytes` bytes and writes `block_size` into its first
// field (the two differ only in tests of the size check; mapping_bytes must be at least 4).
bool create_block(ParentBlock *block, size_t mapping_bytes = DECODER_CONTROL_BLOCK_SIZE,
                  int32_t block_size = DECODER_CONTROL_BLOCK_SIZE);
// Unmaps and closes the block; the host's inherited descriptor is its own.
void release_block(ParentBlock *block);
// The block's handle as the host's one command-line argument.
std::string block_argument(const ParentBlock &block);
// Copies text into a 260-byte field of the block with its NUL; false (field untouched) when it
// does not fit.
bool set_block_text(char *field, const std::string &text);

// ---- The rings ----

struct RingOptions {
    int32_t width = 0;               // out_width of the play run
    int32_t height = 0;              // out_height
    int32_t slot_count = 2;          // 2, 4, 8 or 16 for a ring the host accepts
    size_t video_mapping_bytes = 0;  // 0: the size the layout needs; else this size (short rings)
    size_t audio_mapping_bytes = 0;  // 0: AUDIO_RING_MAPPING_BYTES; else this size
};

struct ParentRings {
    SharedMapping audio_mapping;
    SharedMapping video_mapping;
    AudioRing *audio;
    VideoRing *video;
    int32_t audio_data_event;
    int32_t video_data_event;
    int32_t video_space_event;
    int32_t width;
    int32_t height;
    int32_t slot_count;
};

// Bytes of a VideoRing mapping with slot_count slots of width × height BGRA pictures (a negative
// count gives the header alone).
size_t video_ring_bytes(int32_t width, int32_t height, int32_t slot_count);
// Creates both rings and their three events: counters and end flags 0, the event handles in the
// headers, slot_count in the VideoRing header. False (nothing left open) on failure.
bool create_rings(ParentRings *rings, const RingOptions &options);
// Unmaps both rings and closes their descriptors and events.
void release_rings(ParentRings *rings);
// Address of picture slot `slot` in the VideoRing.
uint8_t *video_slot(const ParentRings &rings, int32_t slot);

// ---- Filling the block ----

struct ProbeRequest {
    std::string media_path;
    std::string picture_path;
    int64_t start_position_us = 0;
    int32_t disable_video = 0;
    int32_t disable_audio = 0;
};

struct PlayRequest {
    std::string media_path;
    int64_t start_position_us = 0;
    int32_t disable_video = 0;
    int32_t disable_audio = 0;
    int32_t interval_num = 1;  // output frame interval, seconds = num / den
    int32_t interval_den = 25;
    int32_t sample_rate = 48000;
    int32_t channels = 2;
    int32_t bits_per_sample = 16;
    int32_t selected_audio_track = -1;  // stream index; -1: the probe's default track's stream
    int32_t deinterlace_request = 0;
};

// The stream index of the track a play run takes by default: the probe's default record when it
// was filled, else the first filled record; -1 when the probe described no track.
int32_t default_track_stream(const DecoderControlBlock *block);
// Writes the inputs of a MODE_PROBE run; false when a path does not fit its field.
bool fill_probe_request(DecoderControlBlock *block, const ProbeRequest &request);
// Writes the inputs of a MODE_PLAY run, including the output size of the rings and their
// handles; keeps what a probe run left in the block. False when the path does not fit.
bool fill_play_request(DecoderControlBlock *block, const PlayRequest &request, const ParentRings &rings);

// ---- Starting and waiting for the host ----

struct HostLaunch {
    std::string executable;                // path of the host executable
    std::vector<std::string> arguments;    // argv[1...]; normally { block_argument(block) }
    std::vector<std::string> environment;  // "NAME=value", added to or replacing this process's
    std::string output_path;               // when set, the child's stdout and stderr go to this file
};

struct HostChild {
    int32_t pid;  // 0 when not running
};

struct HostExit {
    bool exited;        // ended by itself with exit_code
    int32_t exit_code;  // 0..255 (-1 arrives as 255); minus the signal's number after a signal;
                        // PARENT_EXIT_TIMED_OUT after the kill at the time-out
    bool signaled;      // ended by signal `signal` (the time-out kill included)
    int32_t signal;
    bool timed_out;
};

// The host executable in `directory`.
std::string host_executable_in(const std::string &directory);
// The directory holding this process's own executable.
std::string own_executable_directory();
// Starts the host; false (child.pid 0) when it cannot be started.
bool start_host(const HostLaunch &launch, HostChild *child);
// Returns true and fills `exit` once the child has ended, without blocking.
bool poll_host(HostChild *child, HostExit *exit);
// Waits until the child ends or timeout_ms pass; at the time-out the child is killed.
HostExit wait_host(HostChild *child, int32_t timeout_ms);
// start_host, then wait_host; a launch failure reads as exited with PARENT_EXIT_NOT_STARTED.
HostExit run_host(const HostLaunch &launch, int32_t timeout_ms);

// Fills the probe inputs and runs the host on the block with the block's handle as its argument
// (the launch's own arguments are ignored). A path that does not fit reads as
// PARENT_EXIT_NOT_STARTED.
HostExit run_probe(ParentBlock *block, const ProbeRequest &request, const HostLaunch &launch, int32_t timeout_ms);

// ---- The play consumer ----

enum SeekTrigger : int32_t {
    SEEK_AFTER_ENTRIES,    // once `amount` entries were taken since the start or the last seek
    SEEK_AFTER_PCM_BYTES,  // once `amount` PCM bytes were taken since the start or the last seek
    SEEK_AFTER_MS,         // `amount` ms after the previous seek was raised (or the consumer began),
                           // even while that one is still served: the counter then reads 2; at
                           // most one seek goes up in a pass
};

struct SeekPlan {
    int64_t target_us;
    SeekTrigger trigger;
    int64_t amount;
};

struct ConsumerOptions {
    bool keep_pcm = false;               // keep every PCM byte taken, in order (not from a short ring)
    int64_t copy_entry = -1;             // keep a copy of the picture named by this entry (counted
                                         // over the whole run from 0); -1: none
    bool keep_pictures = false;          // keep the pixels of every picture taken (ReceivedPicture::bgra)
    int64_t stall_after_entries = -1;    // begin the one stall once this many entries were taken,
    int64_t stall_after_pcm_bytes = -1;  // or this many PCM bytes; -1: no such condition
    int32_t stall_ms = 0;                // length of the stall: nothing is taken or released
    int32_t wait_ms = 5;                 // longest wait on the data events per pass
    bool copy_pictures = false;          // copy every picture out of its slot as it is taken
    int32_t entry_interval_us = 0;       // 0: take every entry there is and release each picture's
                                         // slot once an entry names it; else take one entry per
                                         // this many µs from the first on, as a consumer that shows
                                         // them does, and keep the shown picture's slot until an
                                         // entry names another
    std::vector<SeekPlan> seeks;         // raised in this order
};

// With one slot every entry reads 0, and an entry is given to the last picture taken: the next
// picture cannot be converted before that one's slot is released. Only the final entries of a
// run, which the host may queue before the last picture could be taken, go to the picture
// before it.
struct ReceivedEntry {
    int32_t slot;     // the display-queue byte
    int64_t picture;  // index into PlayConsumer::pictures of the picture it names; -1 (time 0)
                      // when the ring's slot_count is not one the host can rotate through
    int64_t time_us;  // slot time of that picture
    int32_t segment;  // 0 before the first seek served, then k after the k-th
};

struct ReceivedPicture {
    int32_t slot;
    int64_t time_us;  // slot_times[slot] when the picture was taken
    int32_t segment;
    int64_t entries;            // entries that named it
    std::vector<uint8_t> bgra;  // its pixels, with keep_pictures
};

struct SeekRecord {
    int64_t target_us;
    int32_t counter_after_raise;  // seek_request right after the raise: 1, or 2 when stacked
    bool served;                  // the counter fell past this request
    int64_t duration_us;          // from the raise until served
    int64_t entries_before;       // entries, PCM bytes and pictures taken before the raise
    int64_t pcm_bytes_before;
    int64_t pictures_before;
    int64_t raised_at_us;  // consumer clock
};

struct PlayConsumer {
    ConsumerOptions options;
    DecoderControlBlock *block;
    AudioRing *audio;
    VideoRing *video;
    const ParentRings *rings;

    // Working state, reset at every served seek.
    int32_t pcm_read_pos;           // 0 .. AUDIO_RING_DATA_BYTES - 1
    int32_t queue_read_pos;         // 0 .. VIDEO_QUEUE_ENTRIES - 1
    int64_t segment_first_picture;  // pictures index of the segment's first picture
    int64_t current_picture;        // picture the last entry named; -1 before the segment's first entry
    int64_t entries_in_segment;
    int64_t pcm_in_segment;
    int32_t segment;

    // Seek and stall bookkeeping.
    size_t next_seek;
    int32_t seeks_outstanding;  // raised, not yet served
    int64_t last_raise_us;
    int64_t stall_until_us;  // 0: no stall yet; -1: the stall is over
    int64_t started_us;

    // Taking at the entry interval: the consumer-clock time of the next output instant, 0 before
    // the segment's first entry; the picture whose slot is kept, -1 for none.
    int64_t next_instant_us;
    int64_t kept_picture;

    // What was received.
    int64_t pcm_bytes;
    std::vector<uint8_t> pcm;
    std::vector<ReceivedEntry> entries;
    std::vector<ReceivedPicture> pictures;
    std::vector<uint8_t> picture_copy;    // width × height × 4 bytes BGRA, when copy_entry was taken
    int64_t picture_copy_index;           // pictures index of the copy; -1: none
    std::vector<uint8_t> latest_picture;  // scratch copy kept while copy_entry is still ahead
    int64_t protocol_errors;              // entries naming another slot than the write order gives
    int32_t audio_end_flag;               // last values read
    int32_t video_end_flag;
    bool audio_end_seen;
    bool video_end_seen;
    std::vector<SeekRecord> seeks;
    int64_t empty_instants;    // at the entry interval: instants met in time that found no entry,
    int64_t late_instants;     // and instants met more than an interval late
    int64_t space_sets;        // times space_event was set
    int64_t space_sets_taken;  // of those, the ones that a wait of the host had read (which clears
                               // the event) by the time of the next set
};

// Prepares a consumer of the rings for the block's play run; nothing is taken yet.
void init_consumer(PlayConsumer *consumer, DecoderControlBlock *block, const ParentRings *rings,
                   const ConsumerOptions &options);
// One pass: serves the seek plan and the stall, takes the PCM and the entries that are there,
// releases taken pictures, sets space_event after taking entries. When nothing was there it waits
// up to options.wait_ms on the data events (never spins). Returns true when it took anything.
bool consume_pass(PlayConsumer *consumer);
// Takes everything still in the rings without waiting and without raising seeks (after the host
// has ended).
void drain_consumer(PlayConsumer *consumer);

struct PlayOutcome {
    HostExit exit;
    bool started;
};

// Fills the play inputs, starts the host on the block (its handle as the one argument), consumes
// on this thread with `options` while it runs, drains the rings once it has ended, and returns
// how it ended; `consumer` holds what was received. The host is killed at timeout_ms.
PlayOutcome run_play(ParentBlock *block, const PlayRequest &request, ParentRings *rings, const ConsumerOptions &options,
                     const HostLaunch &launch, int32_t timeout_ms, PlayConsumer *consumer);

// ---- Files for the command ----

// Writes PCM as a 16-bit WAV file (44-byte header); false when the file cannot be written.
bool save_wav(const std::string &path, const uint8_t *pcm, size_t bytes, int32_t sample_rate, int32_t channels);
// Writes a top-down 32-bit bitmap with the 54-byte header the host writes; false on failure.
bool save_bitmap(const std::string &path, const uint8_t *bgra, int32_t width, int32_t height);
