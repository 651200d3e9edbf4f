// The stand-in parent's own logic, without the host: the shared objects it creates, starting and
// waiting for a child, filling the block, the play consumer against rings fed from this process,
// and the files it writes.
#include "tools/parent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/case_names.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"

namespace {

// Reads the descriptor flags with F_GETFD; true only when the call succeeds and FD_CLOEXEC is
// clear, meaning the descriptor stays open in a process started by exec. A closed or invalid
// descriptor makes fcntl return -1, so the answer is false.
bool survives_exec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

// Reads a field of shared memory through std::atomic_ref, so counters that another thread or
// process changes at the same time are read as one whole value.
int32_t shared_load(int32_t &field) { return std::atomic_ref<int32_t>(field).load(); }

// Adds atomically, as the host's interlocked counts do. A plain += here could lose an update made
// by the other side between its read and its write.
void shared_add(int32_t &field, int32_t value) { std::atomic_ref<int32_t>(field).fetch_add(value); }

// The mapping length and the block_size field are given separately, one byte apart either way, to
// show that neither is derived from the other.
TEST(ParentBlock, MappingIsZeroedInheritableAndSizedIndependently) {
    struct Case {
        size_t mapping_bytes;
        int32_t block_size;
    };
    static const Case cases[] = {{6228, 6228}, {6228, 6227}, {6229, 6229}, {6227, 6228}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mapping_bytes << " bytes, block_size " << c.block_size);
        ParentBlock block;
        ASSERT_TRUE(create_block(&block, c.mapping_bytes, c.block_size));
        EXPECT_EQ(block.block->block_size, c.block_size);
        // Seeking to the end returns the size of the shared file, which must be exactly the
        // requested mapping size, not rounded to a page or to block_size.
        EXPECT_EQ(lseek(block.mapping.fd, 0, SEEK_END), off_t(c.mapping_bytes));
        // The child finds the block only by inheriting this descriptor, so it must not be closed
        // on exec.
        EXPECT_TRUE(survives_exec(block.mapping.fd));
        size_t nonzero = 0;
        // The first four bytes are left out of the scan; every byte from offset 4 to the end of
        // the mapping must read zero after creation.
        for (size_t i = 4; i < c.mapping_bytes; ++i) nonzero += block.mapping.address[i] != 0;
        EXPECT_EQ(nonzero, 0u);
        // The argument handed to the child is the descriptor number in decimal, nothing more; a
        // later test has a shell open the block through it.
        EXPECT_EQ(block_argument(block), std::to_string(block.mapping.fd));
        release_block(&block);
        EXPECT_EQ(block.mapping.fd, -1);
    }
    ParentBlock too_small;
    // A three-byte mapping cannot even hold the first four bytes, so creation is refused whatever
    // block_size asks for.
    EXPECT_FALSE(create_block(&too_small, 3, 6228));
}

// A text field has 260 bytes: at most 259 characters plus the terminating zero. Too long a text,
// or one with an embedded zero, is refused and leaves the field as it was.
TEST(ParentBlock, TextFieldsTakeAtMost259BytesAndAreRefusedWhole) {
    ParentBlock block;
    ASSERT_TRUE(create_block(&block));
    std::string longest(259, 'a');
    ASSERT_TRUE(set_block_text(block.block->media_path, longest));
    EXPECT_EQ(std::string(block.block->media_path), longest);
    EXPECT_EQ(block.block->media_path[259], '\0');
    EXPECT_FALSE(set_block_text(block.block->media_path, std::string(260, 'b')));
    // An embedded zero would cut the text short when read back as a C string, so it is refused
    // instead of being stored in part.
    EXPECT_FALSE(set_block_text(block.block->media_path, std::string("a\0b", 3)));
    // Both refusals above left the earlier 259-character text whole rather than partly
    // overwritten.
    EXPECT_EQ(std::string(block.block->media_path), longest);
    ASSERT_TRUE(set_block_text(block.block->media_path, "short"));
    // The bytes after a shorter text are cleared, not left over from the earlier 259 characters.
    EXPECT_EQ(std::memcmp(block.block->media_path, "short\0\0", 7), 0);
    release_block(&block);
}

// The video mapping is a 1216-byte header plus, for each slot, four bytes per pixel and 16 more.
// Example: 4x2 with one slot gives 1216 + (32 + 16) = 1264; 160x120 with 16 slots gives 1216 + 16
// × 76816 = 1230272. An override replaces the computed size.
TEST(ParentRings, LayoutCountersEventsAndShortMappings) {
    struct Case {
        int32_t width, height, slot_count;
        size_t video_bytes_override;
        size_t expected_video_bytes;
    };
    static const Case cases[] = {
        {4, 2, 1, 0, 1216 + 1 * (4 * 2 * 4 + 16)},
        {160, 120, 16, 0, 1216 + 16 * (160 * 120 * 4 + 16)},
        {160, 120, 2, 5000, 5000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " slots " << c.slot_count);
        ParentRings rings;
        ASSERT_TRUE(create_rings(&rings, RingOptions{c.width, c.height, c.slot_count, c.video_bytes_override, 0}));
        EXPECT_EQ(rings.video_mapping.bytes, c.expected_video_bytes);
        EXPECT_EQ(rings.audio_mapping.bytes, AUDIO_RING_MAPPING_BYTES);
        EXPECT_EQ(rings.video->slot_count, c.slot_count);
        EXPECT_EQ(rings.video->filled_slots, 0);
        EXPECT_EQ(rings.video->queue_count, 0);
        EXPECT_EQ(rings.video->end_flag, 0);
        EXPECT_EQ(rings.audio->filled_bytes, 0);
        EXPECT_EQ(rings.audio->end_flag, 0);
        // The rings carry the event descriptors as plain integers so the child can use them by
        // number; they must match the ones the parent keeps.
        EXPECT_EQ(int32_t(rings.audio->data_event), rings.audio_data_event);
        EXPECT_EQ(int32_t(rings.video->data_event), rings.video_data_event);
        EXPECT_EQ(int32_t(rings.video->space_event), rings.video_space_event);
        // All five descriptors are inherited by the child by number, so each must stay open across
        // exec.
        for (int fd : {rings.audio_mapping.fd, rings.video_mapping.fd, rings.audio_data_event, rings.video_data_event,
                       rings.video_space_event}) {
            EXPECT_TRUE(survives_exec(fd)) << fd;
        }
        // Slot 0 starts right after the 1216-byte header.
        EXPECT_EQ(video_slot(rings, 0) - rings.video_mapping.address, 1216);
        // Only without an override does the end of the last slot line up with the end of the
        // mapping.
        if (c.video_bytes_override == 0) {
            // The address one past the last slot is the full computed size, so the slots run to
            // the end of the mapping.
            EXPECT_EQ(video_slot(rings, c.slot_count) - rings.video_mapping.address, ptrdiff_t(c.expected_video_bytes));
        }
        release_rings(&rings);
    }
    ParentRings headless;
    // A 1000-byte override is smaller than the 1216-byte header, so the rings are refused.
    EXPECT_FALSE(create_rings(&headless, RingOptions{4, 4, 1, 1000, 0}));
}

TEST(ParentEvents, SetThenWaitResetsAndTimesOut) {
    int32_t events[2] = {create_event(), create_event()};
    ASSERT_GE(events[0], 0);
    ASSERT_GE(events[1], 0);
    // Nothing has been set yet, so a zero timeout returns at once with false.
    EXPECT_FALSE(wait_events(events, 2, 0));
    set_event(events[1]);
    set_event(events[1]);
    // Waiting on the pair succeeds when either of them is set; only the second is set here.
    EXPECT_TRUE(wait_events(events, 2, 100));
    EXPECT_FALSE(wait_events(events, 2, 20));  // one read resets however often it was set
    close_event(events[0]);
    close_event(events[1]);
}

// With no track requested (-1), the chosen value is the second field of a record, not its
// position: the default record when it is filled (7), otherwise the next filled one (9), otherwise
// -1. An explicit request is kept as given, even beyond the track count.
TEST(ParentRequests, PlayInputsKeepTheProbeResultsAndPickTheTrack) {
    struct Case {
        const char *name;
        int32_t default_track;
        int32_t valid0, valid1;
        int32_t requested;
        int32_t expected;
    };
    static const Case cases[] = {
        {"default record", 0, 1, 1, -1, 7},
        {"default record not filled", 0, 0, 1, -1, 9},
        {"no record", 0, 0, 0, -1, -1},
        {"explicit track", 0, 1, 1, 3, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ParentBlock block;
        ASSERT_TRUE(create_block(&block));
        ParentRings rings;
        ASSERT_TRUE(create_rings(&rings, RingOptions{32, 24, 4, 0, 0}));
        DecoderControlBlock *b = block.block;
        // These probe results stand for what an earlier probe wrote; the play request must leave
        // them untouched.
        b->video_pix_fmt = 0;
        b->source_width = 320;
        b->source_height = 240;
        b->video_available = 1;
        b->probe_complete = 1;
        b->exit_status = 0;
        b->audio_track_count = 2;
        b->default_audio_track = c.default_track;
        b->audio_tracks[0] = AudioTrackRecord{{}, 7, c.valid0, 1, 44100, 2, 16};
        b->audio_tracks[1] = AudioTrackRecord{{}, 9, c.valid1, 8, 48000, 1, 32};
        // A leftover seek count, which filling the request must clear to zero.
        b->seek_request = 3;
        PlayRequest request;
        request.media_path = "/media/file.mp4";
        // A negative start position is copied through unchanged.
        request.start_position_us = -500000;
        request.interval_num = 1001;
        request.interval_den = 30000;
        request.sample_rate = 22050;
        request.channels = 6;
        request.selected_audio_track = c.requested;
        request.deinterlace_request = 1;
        ASSERT_TRUE(fill_play_request(b, request, rings));
        EXPECT_EQ(b->mode, MODE_PLAY);
        EXPECT_STREQ(b->media_path, "/media/file.mp4");
        EXPECT_EQ(b->start_position, -500000);
        EXPECT_EQ(b->out_frame_interval_num, 1001);
        EXPECT_EQ(b->out_frame_interval_den, 30000);
        // The output size comes from the rings (32x24), not from the request or the 320x240
        // source.
        EXPECT_EQ(b->out_width, 32);
        EXPECT_EQ(b->out_height, 24);
        // The request has no sample width; 16 bits is set by the fill.
        EXPECT_EQ(b->out_bits_per_sample, 16);
        EXPECT_EQ(b->out_sample_rate, 22050);
        EXPECT_EQ(b->out_channels, 6);
        EXPECT_EQ(b->selected_audio_track, c.expected);
        EXPECT_EQ(b->deinterlace_request, 1);
        EXPECT_EQ(b->seek_request, 0);
        // The ring descriptors are written into the block so that the child can map the same
        // rings.
        EXPECT_EQ(int32_t(b->video_ring_mapping), rings.video_mapping.fd);
        EXPECT_EQ(int32_t(b->audio_ring_mapping), rings.audio_mapping.fd);
        EXPECT_EQ(b->source_width, 320);
        EXPECT_EQ(b->source_height, 240);
        EXPECT_EQ(b->video_available, 1);
        EXPECT_EQ(b->probe_complete, 1);
        // block_size is still the standard size after the fill.
        EXPECT_EQ(b->block_size, DECODER_CONTROL_BLOCK_SIZE);
        release_rings(&rings);
        release_block(&block);
    }
}

TEST(ParentRequests, ProbeInputsAndPathsThatDoNotFit) {
    ParentBlock block;
    ASSERT_TRUE(create_block(&block));
    // The fields in order: media path, picture path, start position, disable_video and
    // disable_audio.
    ProbeRequest request{"/media/a.mkv", "/tmp/picture.bmp", 2500000, 1, 0};
    ASSERT_TRUE(fill_probe_request(block.block, request));
    EXPECT_EQ(block.block->mode, MODE_PROBE);
    EXPECT_STREQ(block.block->media_path, "/media/a.mkv");
    EXPECT_STREQ(block.block->picture_path, "/tmp/picture.bmp");
    EXPECT_EQ(block.block->start_position, 2500000);
    EXPECT_EQ(block.block->disable_video, 1);
    EXPECT_EQ(block.block->disable_audio, 0);
    // A 300-byte path is over the 259-byte limit of a text field.
    request.picture_path = std::string(300, 'p');
    EXPECT_FALSE(fill_probe_request(block.block, request));
    // Because the request cannot be written into the block, run_probe never starts the child, and
    // the result is the not-started code rather than the exit code of /bin/true.
    HostExit refused = run_probe(&block, request, HostLaunch{"/bin/true", {}, {}, ""}, 1000);
    EXPECT_EQ(refused.exit_code, PARENT_EXIT_NOT_STARTED);
    release_block(&block);
}

// The child processes here are shell commands standing in for the host.
TEST(ParentLaunch, ExitCodesSignalsTimeOutsArgumentsAndEnvironment) {
    // Scratch directory for the missing-host path and the output file below.
    std::string scratch = scratch_directory("parent_launch");
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        int32_t timeout_ms;
        bool exited, signaled, timed_out;
        int32_t exit_code;
    };
    // The name of the second case refers to the low eight bits of a wait status: a host exit of -1
    // shows up as 255.
    const Case cases[] = {
        {"exit 0", {"-c", "exit 0"}, 5000, true, false, false, 0},
        {"exit -1 arrives as 255", {"-c", "exit 255"}, 5000, true, false, false, 255},
        {"argument count", {"-c", "exit $#", "sh", "a", "b"}, 5000, true, false, false, 2},
        {"no argument", {"-c", "exit $#", "sh"}, 5000, true, false, false, 0},
        {"environment added and replaced",
         {"-c", "test \"$HOME\" = /nowhere && test \"$KORRINET_EXTRA\" = yes && test -n \"$PATH\""},
         5000,
         true,
         false,
         false,
         0},
        {"signal", {"-c", "kill -9 $$"}, 5000, false, true, false, -9},
        {"time-out", {"-c", "exec sleep 10"}, 100, false, true, true, PARENT_EXIT_TIMED_OUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The environment list replaces HOME and adds one new variable; the PATH check in the
        // environment case shows the rest of the parent's environment is still passed on.
        HostLaunch launch{"/bin/sh", c.arguments, {"HOME=/nowhere", "KORRINET_EXTRA=yes"}, ""};
        HostExit result = run_host(launch, c.timeout_ms);
        // A signal death is reported as the negative signal number (-9). A time-out is reported as
        // signaled and timed out together, with the time-out code.
        EXPECT_EQ(result.exited, c.exited);
        EXPECT_EQ(result.signaled, c.signaled);
        EXPECT_EQ(result.timed_out, c.timed_out);
        EXPECT_EQ(result.exit_code, c.exit_code);
    }
    // A host that cannot be executed is reported with the not-started code, not with an exit code
    // from a child.
    HostExit missing = run_host(HostLaunch{scratch + "/no-such-host", {}, {}, ""}, 1000);
    EXPECT_EQ(missing.exit_code, PARENT_EXIT_NOT_STARTED);

    std::string output = scratch + "/output.txt";
    // Standard output and standard error both go to the output file, in the order they were
    // written.
    HostExit printed = run_host(HostLaunch{"/bin/sh", {"-c", "echo out; echo err >&2"}, {}, output}, 5000);
    EXPECT_EQ(printed.exit_code, 0);
    EXPECT_EQ(read_file(output), "out\nerr\n");
}

// The child writes through the descriptor named by its argument, as the host maps the block.
TEST(ParentLaunch, TheChildReachesTheBlockThroughItsArgument) {
    ParentBlock block;
    ASSERT_TRUE(create_block(&block));
    // With -c, "sh" becomes $0 and the descriptor number becomes $1. dd writes two bytes at offset
    // 4 through /proc/self/fd/$1 without truncating. This only works because the descriptor
    // survives exec.
    HostLaunch launch{
        "/bin/sh",
        {"-c", "printf OK | dd of=/proc/self/fd/$1 bs=1 seek=4 conv=notrunc status=none", "sh", block_argument(block)},
        {},
        ""};
    HostExit result = run_host(launch, 5000);
    EXPECT_EQ(result.exit_code, 0);
    // The bytes written at offset 4 land at media_path, so the child sees the same memory as the
    // parent.
    EXPECT_EQ(std::memcmp(block.block->media_path, "OK", 2), 0);
    // notrunc kept the first bytes and the size unchanged.
    EXPECT_EQ(block.block->block_size, DECODER_CONTROL_BLOCK_SIZE);
    release_block(&block);
}

// With the standard streams closed, what the parent creates still lands above them: where a
// descriptor took the place of a stream, the redirected output of a host started later would
// take that place again in the host.
TEST(ParentLaunch, DescriptorsStayOffTheStandardStreams) {
    // EXPECT_EXIT runs the body in a separate death-test process, so closing the standard streams
    // does not harm the test runner. Exit code 2 marks a failed creation and 3 a descriptor at 0–2
    // or one closed on exec; std::_Exit leaves without running exit handlers.
    EXPECT_EXIT(
        {
            for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) close(stream);
            SharedMapping mapping;
            const int32_t event = create_event();
            if (!create_mapping(&mapping, 64) || event < 0) std::_Exit(2);
            for (int fd : {mapping.fd, event})
                if (fd <= STDERR_FILENO || !survives_exec(fd)) std::_Exit(3);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

// A play run after its probe, from a parent whose standard output and error are closed: the
// block, made first, and the sound ring, made next, would otherwise be where the host's
// redirected output goes.
TEST(ParentLaunch, APlayRunWithTheStandardOutputAndErrorClosedDelivers) {
    // The fixture is made from generated test sources; an empty path means it could not be made.
    const std::string media = media_fixture("parent_closed_streams.mkv",
                                            "-f lavfi -i testsrc=size=32x24:rate=10:duration=1 -f lavfi -i "
                                            "sine=sample_rate=8000:duration=1 -map 0 -map 1 -c:v mpeg4 -c:a pcm_s16le");
    ASSERT_FALSE(media.empty());
    const std::string home = scratch_directory("parent_closed_streams");
    const HostLaunch launch = host_launch(home);
    const int32_t timeout_ms = host_run_timeout_ms();
    // The run happens in a death-test process so that closing standard output and error stays
    // there. Exit codes 2 to 5 name the stage that failed, and on failure the host's output file
    // is printed.
    EXPECT_EXIT(
        {
            close(STDOUT_FILENO);
            close(STDERR_FILENO);
            ParentBlock block;
            ParentRings rings;
            if (!create_block(&block) || !create_rings(&rings, RingOptions{32, 24, 2, 0, 0})) std::_Exit(2);
            ProbeRequest probe;
            probe.media_path = media;
            probe.picture_path = home + "/probe.bmp";
            HostExit probed = run_probe(&block, probe, launch, timeout_ms);
            if (!probed.exited || probed.exit_code != 0 || block.block->probe_complete != 1) std::_Exit(3);
            PlayRequest request;
            request.media_path = media;
            PlayConsumer consumer;
            PlayOutcome played = run_play(&block, request, &rings, ConsumerOptions{}, launch, timeout_ms, &consumer);
            if (!played.exit.exited || played.exit.exit_code != 0) std::_Exit(4);
            if (consumer.pcm_bytes == 0 || consumer.entries.empty() || !consumer.audio_end_seen ||
                !consumer.video_end_seen)
                std::_Exit(5);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "")
        << read_file(host_output_path(home));
}

// ---- The consumer against rings fed from this process ----

// Writes into the rings as the host does: bytes or entries first, then the interlocked count,
// then the data event.
void feed_pcm(ParentRings &rings, int32_t *write_pos, const uint8_t *bytes, int32_t count) {
    // The bytes are copied one by one and wrap at the end of the data area; the caller keeps count
    // within the free space, since nothing here checks it.
    for (int32_t i = 0; i < count; ++i) {
        rings.audio->pcm_data[*write_pos] = bytes[i];
        *write_pos = (*write_pos + 1) % AUDIO_RING_DATA_BYTES;
    }
    // The count is published only after the bytes are in place, so the consumer never reads bytes
    // it has not yet been given.
    shared_add(rings.audio->filled_bytes, count);
    set_event(rings.audio_data_event);
}

// A producer thread that follows the host's video rules: a picture is converted only while a
// slot is free, into the slot after the last one written; its slot time is set before it is
// counted; the previous picture's entries are queued once the next one is in place (waiting on
// space_event while the queue is full), and the last picture's at the end.
struct FakeVideoHost {
    // The rings shared with the consumer on the test thread.
    ParentRings *rings;
    // The number of pictures to produce; each is numbered n from 0 and filled with the byte n &
    // 0xFF.
    int32_t pictures;
    int32_t entries_per_picture;
    // Set by the producer thread when it gives up waiting; read by the test thread's stop
    // condition, hence atomic.
    std::atomic<bool> failed{false};
    // The next display_queue index to write; it wraps at VIDEO_QUEUE_ENTRIES and only the producer
    // thread touches it.
    int32_t queue_pos = 0;
};

// Queues entries_per_picture copies of one slot index. Each entry is written before queue_count is
// raised, so the consumer sees it complete.
void fake_queue(FakeVideoHost *host, int32_t slot) {
    VideoRing *video = host->rings->video;
    for (int32_t k = 0; k < host->entries_per_picture; ++k) {
        int32_t waits = 0;
        // While the queue is full, the producer waits on space_event in 100 ms steps.
        while (shared_load(video->queue_count) == VIDEO_QUEUE_ENTRIES) {
            int32_t space = host->rings->video_space_event;
            // Only waits that time out are counted; after more than 100 of them (about ten seconds
            // with no space) the producer gives up and marks the run failed.
            if (!wait_events(&space, 1, 100) && ++waits > 100) {
                host->failed = true;
                return;
            }
        }
        video->display_queue[host->queue_pos] = uint8_t(slot);
        shared_add(video->queue_count, 1);
        host->queue_pos = (host->queue_pos + 1) % VIDEO_QUEUE_ENTRIES;
    }
}

// Produces each picture into the next slot and queues the previous picture's entries once the new
// one is in place, then ends with the last picture's entries and the end flag.
void run_fake_video_host(FakeVideoHost *host) {
    ParentRings &rings = *host->rings;
    VideoRing *video = rings.video;
    int32_t write_slot = 0;
    int32_t pending = -1;
    for (int32_t n = 0; n < host->pictures && !host->failed; ++n) {
        int32_t waits = 0;
        // The producer polls every 200 µs for a free slot and gives up after 50000 polls, about
        // ten seconds.
        while (shared_load(video->filled_slots) >= rings.slot_count) {
            usleep(200);
            if (++waits > 50000) {
                host->failed = true;
                return;
            }
        }
        // The whole picture is filled with its number's low byte, so a copy taken by the consumer
        // tells which picture it was.
        std::memset(video_slot(rings, write_slot), n & 0xFF, size_t(rings.width) * rings.height * 4);
        // Picture n is stamped n × 40000 µs, 40 ms apart: picture 3 is at 120000.
        video->slot_times[write_slot] = int64_t(n) * 40000;
        if (pending != -1) fake_queue(host, pending);
        pending = write_slot;
        // The mask wraps only when slot_count is a power of two, as 1, 2, 4 and 16 are in these
        // cases; with one slot the index stays 0.
        write_slot = (write_slot + 1) & (rings.slot_count - 1);
        // The slot is counted only after its pixels and time are written, so the consumer never
        // takes a slot half filled.
        shared_add(video->filled_slots, 1);
        set_event(rings.video_data_event);
    }
    if (pending != -1) fake_queue(host, pending);
    // The end flag is stored after the last entries are queued, and the event is set again so that
    // a waiting consumer notices the end.
    std::atomic_ref<int32_t>(video->end_flag).store(1);
    set_event(rings.video_data_event);
}

// A block, rings of small pictures and a consumer of them, all in this process.
class ParentConsumer : public testing::Test {
protected:
    // Each call first releases anything left from an earlier start, so one test can restart in a
    // loop with a fresh block, rings and consumer of 4x2 pictures.
    void start(int32_t slot_count, const ConsumerOptions &options) {
        finish();
        ASSERT_TRUE(create_block(&block));
        ASSERT_TRUE(create_rings(&rings, RingOptions{4, 2, slot_count, 0, 0}));
        started = true;
        init_consumer(&consumer, block.block, &rings, options);
    }
    // Releases only what a start created; TearDown calls it too, so a test that fails midway does
    // not leave its mappings behind.
    void finish() {
        if (!started) return;
        release_rings(&rings);
        release_block(&block);
        started = false;
    }
    void TearDown() override { finish(); }
    // Runs passes until the condition holds or ten seconds pass.
    template <typename Done>
    bool consume_until(Done done) {
        // Consumer passes run on the calling thread. The condition is checked once more after the
        // deadline, so it still counts if it became true on the last pass.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) consume_pass(&consumer);
        return done();
    }
    int64_t seek_target() const {
        int64_t target;
        // The eight bytes of the seek target are copied out of the block with memcpy instead of
        // reading the field directly.
        std::memcpy(&target, &block.block->seek_target, sizeof target);
        return target;
    }

    bool started = false;
    ParentBlock block;
    ParentRings rings;
    PlayConsumer consumer;
};

// The options keep every byte taken so that the order can be compared with what was sent.
TEST_F(ParentConsumer, PcmIsTakenInOrderAcrossTheWrapOfTheRing) {
    ConsumerOptions options;
    options.keep_pcm = true;
    start(1, options);

    // Chunks of an odd size so that one of them straddles the end of the ring.
    std::vector<uint8_t> sent;
    int32_t write_pos = 0;
    // 300007 bytes a round over five rounds is 1500035 bytes; the odd size makes one chunk cross
    // the end of the data area.
    const int32_t chunk = 300007;
    for (int round = 0; round < 5; ++round) {
        std::vector<uint8_t> bytes(chunk);
        // Each byte is its overall offset modulo 251, so a byte taken out of order or twice breaks
        // the comparison.
        for (int32_t i = 0; i < chunk; ++i) bytes[size_t(i)] = uint8_t((sent.size() + size_t(i)) % 251);
        feed_pcm(rings, &write_pos, bytes.data(), chunk);
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        ASSERT_TRUE(consume_until([&] { return consumer.pcm_bytes == int64_t(sent.size()); }));
        // After each chunk the consumer's read position has caught up with the writer's, and the
        // shared count is back to zero because the consumer subtracts what it took.
        EXPECT_EQ(consumer.pcm_read_pos, write_pos);
        EXPECT_EQ(rings.audio->filled_bytes, 0);
    }
    EXPECT_GT(sent.size(), size_t(AUDIO_RING_DATA_BYTES));
    EXPECT_TRUE(consumer.pcm == sent);
}

TEST_F(ParentConsumer, EntriesAndSlotsAgainstAProducerForEverySlotCount) {
    struct Case {
        int32_t slot_count;
        int32_t pictures;
        int32_t entries_per_picture;
        int64_t copy_entry;
    };
    // 600 pictures of two entries pass the end of the queue; 1500 entries of one picture are more
    // than it holds, so the producer goes on only once space_event tells it of taken entries.
    static const Case cases[] = {
        {1, 600, 2, 1001},  {2, 600, 2, 1001},  {4, 600, 2, 1001},
        {16, 600, 2, 1001}, {1, 4, 1500, 2000}, {2, 4, 1500, 2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "slot_count " << c.slot_count << ", " << c.entries_per_picture
                                        << " entries per picture");
        ConsumerOptions options;
        // copy_entry picks the entry whose picture the consumer copies.
        options.copy_entry = c.copy_entry;
        start(c.slot_count, options);
        FakeVideoHost host{&rings, c.pictures, c.entries_per_picture};
        const size_t total = size_t(c.pictures) * size_t(c.entries_per_picture);
        std::thread producer(run_fake_video_host, &host);
        // The condition also stops on a failed producer, so a stuck run ends early and is reported
        // below.
        bool ended = consume_until(
            [&] { return host.failed || (consumer.video_end_flag == 1 && consumer.entries.size() >= total); });
        // The producer is joined before the drain, so the final entries and the end flag are in
        // place when the remainder is taken.
        producer.join();
        drain_consumer(&consumer);
        ASSERT_TRUE(ended);
        ASSERT_FALSE(host.failed) << "the producer was left without a free slot or queue space";
        ASSERT_EQ(consumer.entries.size(), total);
        EXPECT_EQ(consumer.pictures.size(), size_t(c.pictures));
        EXPECT_EQ(consumer.protocol_errors, 0);
        EXPECT_EQ(rings.video->queue_count, 0);
        EXPECT_EQ(rings.video->filled_slots, 0);
        EXPECT_TRUE(consumer.video_end_seen);
        for (size_t n = 0; n < consumer.pictures.size(); ++n) {
            // Pictures are taken in order, and picture n comes from slot n modulo slot_count,
            // following the producer's rotation.
            EXPECT_EQ(consumer.pictures[n].slot, int32_t(n % size_t(c.slot_count)));
            EXPECT_EQ(consumer.pictures[n].time_us, int64_t(n) * 40000);
        }
        const int64_t last = c.pictures - 1;
        for (size_t i = 0; i < consumer.entries.size(); ++i) {
            const ReceivedEntry &entry = consumer.entries[i];
            // Entry i belongs to picture i / entries_per_picture. Example: two entries per picture
            // with four slots: entry 5 is picture 2, time 80000 µs, slot 2.
            int64_t picture = int64_t(i) / c.entries_per_picture;
            // With one slot the last picture's entries can come before it is taken, with nothing
            // to tell them from those of the picture before.
            if (c.slot_count == 1 && picture == last && entry.picture == last - 1) picture = last - 1;
            ASSERT_EQ(entry.picture, picture) << "entry " << i;
            EXPECT_EQ(entry.time_us, picture * 40000);
            EXPECT_EQ(entry.slot, int32_t(picture % c.slot_count));
        }
        // The producer fills each picture with the low byte of its number.
        int64_t copied = c.copy_entry / c.entries_per_picture;
        ASSERT_EQ(consumer.picture_copy_index, copied);
        // The copy is one whole 4x2 picture at four bytes per pixel, 32 bytes.
        ASSERT_EQ(consumer.picture_copy.size(), size_t(4 * 2 * 4));
        EXPECT_EQ(consumer.picture_copy[0], uint8_t(copied & 0xFF));
        EXPECT_EQ(consumer.picture_copy.back(), uint8_t(copied & 0xFF));
    }
}

TEST_F(ParentConsumer, SeekLeavesTheHeadersAloneUntilServedThenReadsFromTheStart) {
    ConsumerOptions options;
    options.keep_pcm = true;
    // One seek to 3000000 µs, raised once 1000 bytes of PCM have been taken.
    options.seeks = {SeekPlan{3000000, SEEK_AFTER_PCM_BYTES, 1000}};
    start(2, options);

    std::vector<uint8_t> before(1500, 0x11);
    int32_t write_pos = 0;
    feed_pcm(rings, &write_pos, before.data(), int32_t(before.size()));
    ASSERT_TRUE(consume_until([&] { return consumer.seeks.size() == 1; }));
    // Raising the seek adds one to the request counter and writes the target into the block.
    EXPECT_EQ(block.block->seek_request, 1);
    EXPECT_EQ(seek_target(), 3000000);
    EXPECT_EQ(consumer.seeks[0].counter_after_raise, 1);
    EXPECT_EQ(consumer.seeks[0].pcm_bytes_before, 1500);

    // The host's reset and new data while the request is pending: nothing may be taken.
    rings.audio->filled_bytes = 0;
    write_pos = 0;
    std::vector<uint8_t> after(700, 0x22);
    feed_pcm(rings, &write_pos, after.data(), int32_t(after.size()));
    // A queued entry and a filled slot are set up as well, to show that video is held back too
    // while the seek is pending.
    rings.video->display_queue[0] = 0;
    shared_add(rings.video->queue_count, 1);
    rings.video->filled_slots = 1;
    // The counter is still 1, so twenty passes take neither the new audio nor the entry nor the
    // slot.
    for (int i = 0; i < 20; ++i) consume_pass(&consumer);
    EXPECT_EQ(rings.audio->filled_bytes, 700);
    EXPECT_EQ(rings.video->queue_count, 1);
    EXPECT_EQ(rings.video->filled_slots, 1);
    EXPECT_EQ(consumer.pcm_bytes, 1500);
    EXPECT_FALSE(consumer.seeks[0].served);
    // A host that ends meanwhile: the drain reads the end flags and still takes nothing.
    rings.audio->end_flag = 1;
    drain_consumer(&consumer);
    // The drain records the audio end flag but, with the seek still pending, takes none of the 700
    // waiting bytes.
    EXPECT_EQ(consumer.audio_end_flag, 1);
    EXPECT_EQ(consumer.video_end_flag, 0);
    EXPECT_EQ(rings.audio->filled_bytes, 700);
    EXPECT_EQ(consumer.pcm_bytes, 1500);
    // The end flag is cleared so that later passes do not treat the audio as ended.
    rings.audio->end_flag = 0;

    // Taking one off the counter stands for the host serving the seek.
    std::atomic_ref<int32_t>(block.block->seek_request).fetch_sub(1);
    ASSERT_TRUE(consume_until([&] { return consumer.pcm_bytes == 2200; }));
    EXPECT_TRUE(consumer.seeks[0].served);
    EXPECT_GT(consumer.seeks[0].duration_us, 0);
    EXPECT_EQ(consumer.segment, 1);
    ASSERT_EQ(consumer.pcm.size(), 2200u);
    // The new bytes follow right after the old ones in the kept PCM: the read resumed from offset
    // 0, where the 700 bytes were written.
    EXPECT_EQ(consumer.pcm[1499], 0x11);
    EXPECT_EQ(consumer.pcm[1500], 0x22);
    ASSERT_EQ(consumer.entries.size(), 1u);
    // Data taken after the seek is tagged with the new segment.
    EXPECT_EQ(consumer.entries[0].segment, 1);
    // The entry at index 0 was taken, so the queue read position is now 1.
    EXPECT_EQ(consumer.queue_read_pos, 1);
}

TEST_F(ParentConsumer, StackedSeekReadsTwoAndIsServedAfterTheFirst) {
    ConsumerOptions options;
    // The second seek is raised 20 ms into the run, while the first is still pending.
    options.seeks = {SeekPlan{1000000, SEEK_AFTER_MS, 0}, SeekPlan{2000000, SEEK_AFTER_MS, 20}};
    start(1, options);
    ASSERT_TRUE(consume_until([&] { return consumer.seeks.size() == 2; }));
    EXPECT_EQ(consumer.seeks[0].counter_after_raise, 1);
    EXPECT_EQ(consumer.seeks[1].counter_after_raise, 2);
    // The counter counts both raises, and the target holds the later one.
    EXPECT_EQ(block.block->seek_request, 2);
    EXPECT_EQ(seek_target(), 2000000);

    std::atomic_ref<int32_t>(block.block->seek_request).fetch_sub(1);
    ASSERT_TRUE(consume_until([&] { return consumer.seeks[0].served; }));
    EXPECT_FALSE(consumer.seeks[1].served);
    // With one of the two still pending, the first seek is served but no new segment starts; the
    // segment advances only once the counter reaches zero.
    EXPECT_EQ(consumer.segment, 0);
    std::atomic_ref<int32_t>(block.block->seek_request).fetch_sub(1);
    ASSERT_TRUE(consume_until([&] { return consumer.seeks[1].served; }));
    EXPECT_EQ(consumer.segment, 1);
}

// Even a full queue, which holds a host that waits for space, is left alone while a seek is
// pending: the host gives way by itself when it stops for the seek.
TEST_F(ParentConsumer, PendingSeekLeavesAFullQueueAlone) {
    ConsumerOptions options;
    options.seeks = {SeekPlan{0, SEEK_AFTER_MS, 0}};
    start(2, options);
    ASSERT_TRUE(consume_until([&] { return consumer.seeks.size() == 1; }));
    // The queue is full and both slots are filled, as a host waiting for space would leave them.
    rings.video->queue_count = VIDEO_QUEUE_ENTRIES;
    rings.video->filled_slots = 2;
    for (int i = 0; i < 10; ++i) consume_pass(&consumer);
    EXPECT_EQ(rings.video->queue_count, VIDEO_QUEUE_ENTRIES);
    EXPECT_EQ(rings.video->filled_slots, 2);
    int32_t space = rings.video_space_event;
    // A zero-timeout wait shows that the consumer did not set space_event either.
    EXPECT_FALSE(wait_events(&space, 1, 0));
    EXPECT_TRUE(consumer.entries.empty());
    EXPECT_TRUE(consumer.pictures.empty());
}

TEST_F(ParentConsumer, StallTakesNothingForItsLengthThenCatchesUp) {
    ConsumerOptions options;
    // After 100 PCM bytes the consumer takes nothing for 150 ms.
    options.stall_after_pcm_bytes = 100;
    options.stall_ms = 150;
    start(1, options);
    std::vector<uint8_t> bytes(100, 1);
    int32_t write_pos = 0;
    feed_pcm(rings, &write_pos, bytes.data(), 100);
    ASSERT_TRUE(consume_until([&] { return consumer.pcm_bytes == 100; }));
    feed_pcm(rings, &write_pos, bytes.data(), 100);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(consume_until([&] { return consumer.pcm_bytes == 200; }));
    auto waited = std::chrono::steady_clock::now() - start;
    // 140 instead of 150 ms leaves room for timer granularity.
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    // After the stall the consumer catches up and takes every byte that was waiting.
    EXPECT_EQ(rings.audio->filled_bytes, 0);
}

// A ring whose slot count the host cannot rotate through still has its entries taken, but no
// slot is released on a guess.
TEST_F(ParentConsumer, SlotCountsOutsideTheRotationTakeEntriesOnly) {
    // 0, 3 and 32 are counts outside the rotation the producer uses.
    for (int32_t slot_count : {0, 3, 32}) {
        SCOPED_TRACE(testing::Message() << "slot_count " << slot_count);
        start(slot_count, ConsumerOptions{});
        rings.video->display_queue[0] = 1;
        rings.video->display_queue[1] = 2;
        rings.video->filled_slots = 2;
        shared_add(rings.video->queue_count, 2);
        set_event(rings.video_data_event);
        // Both entries are taken; each one's slot is the byte from the queue.
        ASSERT_TRUE(consume_until([&] { return consumer.entries.size() == 2; }));
        // Extra passes show that no slot is released later on either.
        for (int i = 0; i < 5; ++i) consume_pass(&consumer);
        EXPECT_EQ(consumer.entries[1].slot, 2);
        // -1 means the entry is tied to no picture, since no slot can be matched to it.
        EXPECT_EQ(consumer.entries[1].picture, -1);
        EXPECT_TRUE(consumer.pictures.empty());
        EXPECT_EQ(rings.video->filled_slots, 2);
        EXPECT_EQ(rings.video->queue_count, 0);
    }
}

// ---- Files ----

TEST(ParentFiles, BitmapHeaderAsTheHostWritesIt) {
    std::string dir = scratch_directory("parent_bitmap");
    const uint8_t pixels[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Two by two pixels at four bytes each gives 16 pixel bytes after the 54-byte header: 70 bytes
    // in all.
    ASSERT_TRUE(save_bitmap(dir + "/a.bmp", pixels, 2, 2));
    std::string file = read_file(dir + "/a.bmp");
    ASSERT_EQ(file.size(), 70u);
    // The first 38 bytes are compared against a fixed table of the header the host writes.
    static const uint8_t head[38] = {0x42, 0x4D, 0x46, 0, 0, 0, 0, 0, 0,    0,    0x36, 0,    0,
                                     0,    0x28, 0,    0, 0, 2, 0, 0, 0,    0xFE, 0xFF, 0xFF, 0xFF,
                                     1,    0,    0x20, 0, 0, 0, 0, 0, 0x10, 0,    0,    0};
    EXPECT_EQ(std::memcmp(file.data(), head, sizeof head), 0);
    // The next 16 bytes of the header are all zero.
    EXPECT_EQ(file.substr(38, 16), std::string(16, '\0'));
    // The pixel bytes are stored unchanged, starting at offset 54.
    EXPECT_EQ(std::memcmp(file.data() + 54, pixels, 16), 0);
    // A zero width is refused, and so is a path whose directory does not exist.
    EXPECT_FALSE(save_bitmap(dir + "/b.bmp", pixels, 0, 2));
    EXPECT_FALSE(save_bitmap(dir + "/missing/c.bmp", pixels, 2, 2));
}

TEST(ParentFiles, WaveHeaderDescribesSixteenBitPcm) {
    std::string dir = scratch_directory("parent_wave");
    const uint8_t pcm[12] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
    // Twelve bytes of 16-bit samples over three channels make two sample frames.
    ASSERT_TRUE(save_wav(dir + "/a.wav", pcm, sizeof pcm, 44100, 3));
    std::string file = read_file(dir + "/a.wav");
    // A 44-byte header plus 12 data bytes gives 56.
    ASSERT_EQ(file.size(), 56u);
    static const uint8_t head[44] = {'R',  'I',  'F', 'F', 48,   0,    0,    0,   'W', 'A', 'V', 'E',
                                     'f',  'm',  't', ' ', 16,   0,    0,    0,   1,   0,   3,   0,
                                     0x44, 0xAC, 0,   0,   0x98, 0x09, 0x04, 0,  // 44100 × 6 bytes per second
                                     6,    0,    16,  0,   'd',  'a',  't',  'a', 12,  0,   0,   0};
    EXPECT_EQ(std::memcmp(file.data(), head, sizeof head), 0);
    EXPECT_EQ(std::memcmp(file.data() + 44, pcm, sizeof pcm), 0);
    // Zero channels are refused.
    EXPECT_FALSE(save_wav(dir + "/b.wav", pcm, sizeof pcm, 44100, 0));
}

}  // namespace

// ---- The command, with the host of this build ----

struct CommandRun {
    // The child's exit as run_host reports it.
    HostExit exit;
    // Everything the command printed, read from report.txt.
    std::string report;
};

// Runs the built command with HOME set to the scratch home and its output sent to report.txt. The
// time limit is twice one host run, which leaves room for the probe and the play the command may
// start. The report is read whatever the exit.
CommandRun run_command(const std::string &home, std::vector<std::string> arguments) {
    HostLaunch launch{std::string(KORRINET_BINARY_DIR) + "/korrinet_parent",
                      std::move(arguments),
                      {"HOME=" + home},
                      home + "/report.txt"};
    CommandRun run;
    run.exit = run_host(launch, 2 * host_run_timeout_ms());
    run.report = read_file(launch.output_path);
    return run;
}

TEST(ParentCommand, RefusesBadOptionsAndReportsAFailedProbe) {
    std::string home = scratch_directory("parent_command_refusals");
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        int32_t exit_code;
        const char *report_has;
    };
    const Case cases[] = {
        {"no file", {"play"}, 2, "usage:"},
        {"unknown task", {"show", "x.mp4"}, 2, "usage:"},
        {"slot count", {"play", "x.mp4", "--slots", "3"}, 2, "--slots takes"},
        {"interval", {"play", "x.mp4", "--interval", "1/0"}, 2, "bad or incomplete option --interval"},
        {"play option for a probe", {"probe", "x.mp4", "--wav", "a.wav"}, 2, "bad or incomplete option --wav"},
        {"missing value", {"probe", "x.mp4", "--position"}, 2, "bad or incomplete option --position"},
        {"missing media", {"probe", home + "/none.mp4"}, 1, "probe: exit code 255 (-1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own home, so that one report never mixes with another.
        CommandRun run = run_command(scratch_directory("parent_command_refusals-" + case_name(c.name)), c.arguments);
        // Usage errors give exit code 2, a failed probe gives 1.
        EXPECT_EQ(run.exit.exit_code, c.exit_code);
        // The missing file makes the probe host exit with 255, which the report also shows as -1.
        EXPECT_NE(run.report.find(c.report_has), std::string::npos) << run.report;
    }
}

// Assembles four bytes in little-endian order. Each char is first cast to uint8_t, so bytes of
// 0x80 and up do not sign-extend. Example: 80 3E 00 00 gives 0x3E80 = 16000.
uint32_t little_u32(const std::string &bytes, size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

// The README's main job on a small generated file: a probe, then a play run with a seek, the
// sound saved as WAV and the picture of one entry as a bitmap.
TEST(ParentCommand, PlaysAFileAndSavesTheSoundAndAPicture) {
    std::string media = media_fixture("parent_command_2s.mkv",
                                      "-f lavfi -i testsrc=size=64x48:rate=25:duration=2 -f lavfi -i "
                                      "sine=frequency=1000:sample_rate=16000:duration=2 -map 0 -map 1 "
                                      "-c:v mpeg4 -c:a pcm_s16le");
    ASSERT_FALSE(media.empty());
    std::string home = scratch_directory("parent_command_play");
    // The command is asked for 32x24 output, 16 kHz mono sound in two slots, a seek to 500000 µs,
    // the sound saved as WAV, the picture of entry 10 saved, and a probe picture.
    CommandRun run = run_command(
        home,
        {"play",         media, "--width",       "32",        "--height",         "24",     "--rate", "16000",
         "--channels",   "1",   "--slots",       "2",         "--seek",           "500000", "--wav",  home + "/a.wav",
         "--picture-at", "10",  home + "/p.bmp", "--picture", home + "/probe.bmp"});
    ASSERT_EQ(run.exit.exit_code, 0) << run.report;
    for (const char *line : {"probe: exit code 0", "play: exit code 0", "end flags: audio 1, video 1",
                             "seek 1 to 0.500 s: counter 1 after the raise, served in", "picture of entry 10"}) {
        EXPECT_NE(run.report.find(line), std::string::npos) << line << "\n" << run.report;
    }

    std::string probe_picture = read_file(home + "/probe.bmp");
    // The probe picture has the source size of 64x48, not the 32x24 output size, at four bytes per
    // pixel after the 54-byte header.
    EXPECT_EQ(probe_picture.size(), 54u + 64 * 48 * 4);

    // Up to the whole two seconds before the seek (the audio side runs ahead of the pictures that
    // trigger it), and the last 1.5 s after it, within a packet.
    std::string wav = read_file(home + "/a.wav");
    ASSERT_GE(wav.size(), 44u);
    // Offset 24 of the WAV header is the sample rate, and offset 40 is the data length, which must
    // match the bytes after the 44-byte header.
    EXPECT_EQ(little_u32(wav, 24), 16000u);
    EXPECT_EQ(little_u32(wav, 40), uint32_t(wav.size() - 44));
    // One second of 16-bit mono at 16000 Hz is 32000 bytes. The bounds are 1.5 s minus 8192 (39808
    // bytes) and 3.5 s plus 8192 (120192 bytes).
    const size_t second = 16000 * 2;
    EXPECT_GE(wav.size() - 44, second * 3 / 2 - 8192);
    EXPECT_LE(wav.size() - 44, second * 7 / 2 + 8192);

    std::string bitmap = read_file(home + "/p.bmp");
    // The saved entry picture has the output size of 32x24.
    ASSERT_EQ(bitmap.size(), 54u + 32 * 24 * 4);
    EXPECT_EQ(little_u32(bitmap, 18), 32u);
    // Offsets 18 and 22 hold the width and height; a negative height of -24 stores the rows from
    // top to bottom.
    EXPECT_EQ(int32_t(little_u32(bitmap, 22)), -24);
    // The pixels are not all zero, so a real picture was copied.
    EXPECT_NE(bitmap.substr(54), std::string(32 * 24 * 4, '\0'));
}
