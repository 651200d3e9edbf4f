// korrinet_parent: probes or plays one media file through the host and reports what came back.
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/parent.h"

// Both the probe run and the play run get this limit, in milliseconds (five minutes); a host still
// running at that point is killed.
constexpr int32_t RUN_TIMEOUT_MS = 300000;

// Printed to stderr, with exit code 2, whenever parse_command_line returns false.
static const char USAGE[] =
    "usage: korrinet_parent probe FILE [--position US] [--picture OUT.bmp] [--host PATH]\n"
    "       korrinet_parent play FILE [--width W --height H --interval NUM/DEN --rate HZ --channels N\n"
    "                       --slots N --track IDX --position US --seek US ... --wav OUT.wav\n"
    "                       --picture-at N OUT.bmp --picture PROBE.bmp --host PATH --copy --paced]\n"
    "--start is another name for --position. play probes the file first on the same block;\n"
    "sizes, interval, rate and channels default to what the probe found. Each --seek is raised\n"
    "once one second of output has been taken since the start or the previous seek. --copy copies\n"
    "every picture out of its slot; --paced takes one entry per output interval and keeps the\n"
    "shown picture's slot until an entry names another, and counts the instants without an entry.\n";

// A zero in width, height, interval, rate or channels means the value the probe found is used
// instead; track -1 means the probe's default track.
struct CommandLine {
    std::string task;
    std::string media_path;
    std::string host_path;
    std::string probe_picture;
    std::string wav_path;
    std::string picture_at_path;
    int64_t picture_at = -1;
    int64_t position_us = 0;
    int32_t width = 0, height = 0;
    int32_t interval_num = 0, interval_den = 0;
    int32_t rate = 0, channels = 0;
    int32_t slots = 4;
    int32_t track = -1;
    bool copy = false;
    bool paced = false;
    std::vector<int64_t> seeks_us;
};

// Accepts only text that strtoll consumes to its end in base 10: "12" passes, while "12x" and ""
// fail because end stops short or stays at text.
static bool parse_number(const char *text, int64_t *value) {
    char *end = nullptr;
    *value = std::strtoll(text, &end, 10);
    return end != text && *end == '\0';
}

// Narrows through the 64-bit parse, so "3000000000" is refused instead of wrapping.
static bool parse_int(const char *text, int32_t *value) {
    int64_t wide;
    if (!parse_number(text, &wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
    *value = int32_t(wide);
    return true;
}

// "1001/30000" gives num 1001 and den 30000; a missing slash, a non-number on either side, or a
// zero or negative part fails.
static bool parse_interval(const char *text, int32_t *num, int32_t *den) {
    std::string both = text;
    size_t slash = both.find('/');
    if (slash == std::string::npos) return false;
    return parse_int(both.substr(0, slash).c_str(), num) && parse_int(both.substr(slash + 1).c_str(), den) &&
           *num > 0 && *den > 0;
}

// argv[1] is the task and argv[2] the media path; options start at argv[3]. Play-only options
// reach the final else in probe mode, which makes them errors.
static bool parse_command_line(int argc, char **argv, CommandLine *line) {
    if (argc < 3) return false;
    line->task = argv[1];
    line->media_path = argv[2];
    if (line->task != "probe" && line->task != "play") return false;
    bool play = line->task == "play";
    for (int i = 3; i < argc; ++i) {
        std::string option = argv[i];
        // These two flags take no value, so continue skips the ++i at the loop's end that would
        // step over one.
        if (play && (option == "--copy" || option == "--paced")) {
            (option == "--copy" ? line->copy : line->paced) = true;
            continue;
        }
        // At the last argument there is no value, so ok starts false and every valued option fails
        // there.
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (option == "--host" && ok) line->host_path = value;
        else if (option == "--picture" && ok) line->probe_picture = value;
        else if ((option == "--position" || option == "--start") && ok) ok = parse_number(value, &line->position_us);
        else if (play && option == "--width" && ok) ok = parse_int(value, &line->width) && line->width > 0;
        else if (play && option == "--height" && ok) ok = parse_int(value, &line->height) && line->height > 0;
        else if (play && option == "--interval" && ok)
            ok = parse_interval(value, &line->interval_num, &line->interval_den);
        else if (play && option == "--rate" && ok) ok = parse_int(value, &line->rate) && line->rate > 0;
        else if (play && option == "--channels" && ok) ok = parse_int(value, &line->channels) && line->channels > 0;
        else if (play && option == "--slots" && ok) ok = parse_int(value, &line->slots);
        else if (play && option == "--track" && ok) ok = parse_int(value, &line->track);
        else if (play && option == "--wav" && ok) line->wav_path = value;
        else if (play && option == "--seek" && ok) {
            // --seek may be repeated; targets keep their command-line order, which becomes the
            // order they are raised.
            int64_t target;
            ok = parse_number(value, &target);
            line->seeks_us.push_back(target);
        } else if (play && option == "--picture-at" && ok && i + 2 < argc) {
            ok = parse_number(value, &line->picture_at) && line->picture_at >= 0;
            line->picture_at_path = argv[i + 2];
            ++i;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "korrinet_parent: bad or incomplete option %s\n", option.c_str());
            return false;
        }
        // Steps over the value that the option just consumed.
        ++i;
    }
    // x & (x - 1) is zero only for powers of two: 4 & 3 = 0 passes, 6 & 5 = 4 fails. The range
    // check keeps 0 and counts above VIDEO_MAX_SLOTS out.
    bool slots_sound = line->slots >= 1 && line->slots <= VIDEO_MAX_SLOTS && (line->slots & (line->slots - 1)) == 0;
    if (!slots_sound) std::fprintf(stderr, "korrinet_parent: --slots takes 1, 2, 4, 8 or 16\n");
    return slots_sound;
}

// timed_out is tested before signaled because the time-out kill also sets signaled. A code of 255
// is marked as -1, since a host exit of -1 arrives as 255.
static void print_exit(const char *run, const HostExit &exit) {
    if (exit.timed_out) {
        std::printf("%s: killed after the time-out\n", run);
    } else if (exit.signaled) {
        std::printf("%s: ended by signal %d\n", run, exit.signal);
    } else {
        std::printf("%s: exit code %d%s\n", run, exit.exit_code, exit.exit_code == 255 ? " (-1)" : "");
    }
}

static void print_probe(const DecoderControlBlock *block) {
    std::printf("  exit_status %d, probe_complete %d, seek_succeeded %d\n", block->exit_status, block->probe_complete,
                block->seek_succeeded);
    std::printf("  duration %.3f s\n", double(block->media_duration) / 1e6);
    std::printf("  video: available %d, pixel format %d, display %dx%d, source %dx%d, frame rate %d/%d\n",
                block->video_available, block->video_pix_fmt, block->display_width, block->display_height,
                block->source_width, block->source_height, block->frame_rate_num, block->frame_rate_den);
    std::printf("  audio: %d track(s), default record %d\n", block->audio_track_count, block->default_audio_track);
    // Clamps the count to the array, so a count larger than AUDIO_TRACK_RECORDS never reads past
    // it. Unfilled records are skipped, and labels print at most 32 characters.
    int32_t records = block->audio_track_count < AUDIO_TRACK_RECORDS ? block->audio_track_count : AUDIO_TRACK_RECORDS;
    for (int32_t k = 0; k < records; ++k) {
        const AudioTrackRecord &track = block->audio_tracks[k];
        if (!track.valid) continue;
        std::printf("    record %d: \"%.32s\" stream %d, sample format %d, %d Hz, %d channel(s), %d bits\n", k,
                    track.label, track.stream_index, track.sample_fmt, track.sample_rate, track.channels,
                    track.bits_per_sample);
    }
}

// The filled record of the track with this stream index, or null.
static const AudioTrackRecord *track_record(const DecoderControlBlock *block, int32_t stream_index) {
    // Returns the first filled record whose stream index matches, searching only the records the
    // count says were written.
    for (int32_t k = 0; k < AUDIO_TRACK_RECORDS && k < block->audio_track_count; ++k) {
        const AudioTrackRecord &track = block->audio_tracks[k];
        if (track.valid && track.stream_index == stream_index) return &track;
    }
    return nullptr;
}

// Pictures whose slot time is earlier than the one before them within a segment.
static int64_t times_running_backwards(const PlayConsumer &consumer) {
    int64_t count = 0;
    for (size_t i = 1; i < consumer.pictures.size(); ++i) {
        const ReceivedPicture &before = consumer.pictures[i - 1];
        const ReceivedPicture &now = consumer.pictures[i];
        if (before.segment == now.segment && now.time_us < before.time_us) ++count;
    }
    return count;
}

// Seconds of PCM assume 2 bytes per sample; a zero rate or channel count prints 0 instead of
// dividing by zero. Queue seconds are entries × num / den, so 50 entries at 1/25 read 2.000 s.
static void print_play(const PlayConsumer &consumer, const PlayRequest &request) {
    int64_t bytes_per_second = int64_t(request.sample_rate) * request.channels * 2;
    std::printf("  PCM: %" PRId64 " bytes (%.3f s at %d Hz, %d channel(s))\n", consumer.pcm_bytes,
                bytes_per_second ? double(consumer.pcm_bytes) / double(bytes_per_second) : 0.0, request.sample_rate,
                request.channels);
    std::printf("  display queue: %zu entries (%.3f s at %d/%d s)\n", consumer.entries.size(),
                double(consumer.entries.size()) * request.interval_num / request.interval_den, request.interval_num,
                request.interval_den);
    std::printf("  distinct pictures: %zu", consumer.pictures.size());
    if (!consumer.pictures.empty()) {
        std::printf(", slot times %.3f s to %.3f s", double(consumer.pictures.front().time_us) / 1e6,
                    double(consumer.pictures.back().time_us) / 1e6);
    }
    std::printf(", %" PRId64 " running backwards\n", times_running_backwards(consumer));
    std::printf("  end flags: audio %d, video %d\n", consumer.audio_end_flag, consumer.video_end_flag);
    for (size_t i = 0; i < consumer.seeks.size(); ++i) {
        const SeekRecord &seek = consumer.seeks[i];
        std::printf("  seek %zu to %.3f s: counter %d after the raise, ", i + 1, double(seek.target_us) / 1e6,
                    seek.counter_after_raise);
        if (seek.served) {
            std::printf("served in %.1f ms\n", double(seek.duration_us) / 1e3);
        } else {
            std::printf("not served before the end\n");
        }
    }
    std::printf("  space event: set %" PRId64 " times, %" PRId64 " read by the host before the next set\n",
                consumer.space_sets, consumer.space_sets_taken);
    if (consumer.options.entry_interval_us > 0) {
        std::printf("  paced at %d us: %" PRId64 " instants without an entry, %" PRId64 " met late\n",
                    consumer.options.entry_interval_us, consumer.empty_instants, consumer.late_instants);
    }
    if (consumer.protocol_errors) {
        std::printf("  %" PRId64 " entries named another slot than the write order\n", consumer.protocol_errors);
    }
}

// The probe always runs first on the block. For play, the same block then carries the probe's
// results into the play run, which keeps them.
int main(int argc, char **argv) {
    CommandLine line;
    if (!parse_command_line(argc, argv, &line)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // The host writes to the same terminal; whole lines keep the two apart.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    HostLaunch launch;
    launch.executable = line.host_path.empty() ? host_executable_in(own_executable_directory()) : line.host_path;
    // Without --picture, the probe still writes its picture, to a per-process file under /tmp that
    // is deleted right after.
    bool temporary_picture = line.probe_picture.empty();
    if (temporary_picture) line.probe_picture = "/tmp/korrinet_parent-" + std::to_string(getpid()) + ".bmp";

    ParentBlock block;
    if (!create_block(&block)) {
        std::perror("korrinet_parent: control block");
        return 1;
    }
    ProbeRequest probe{line.media_path, line.probe_picture, line.position_us, 0, 0};
    HostExit probe_exit = run_probe(&block, probe, launch, RUN_TIMEOUT_MS);
    print_exit("probe", probe_exit);
    print_probe(block.block);
    if (temporary_picture) {
        unlink(line.probe_picture.c_str());
    } else {
        // The picture counts as saved only if the file exists after the run.
        bool saved = access(line.probe_picture.c_str(), F_OK) == 0;
        std::printf("  picture: %s\n", saved ? line.probe_picture.c_str() : "none saved");
    }
    // A probe task, or a failed probe before a play, ends here: 0 for exit code 0, else 1.
    if (line.task == "probe" || probe_exit.exit_code != 0) return probe_exit.exit_code == 0 ? 0 : 1;

    const DecoderControlBlock *found = block.block;
    RingOptions ring_options;
    // Zero keeps the probe's display size; a probe that found no video leaves 0 here, which turns
    // video off below.
    ring_options.width = line.width ? line.width : found->display_width;
    ring_options.height = line.height ? line.height : found->display_height;
    ring_options.slot_count = line.slots;
    PlayRequest request;
    request.media_path = line.media_path;
    request.start_position_us = line.position_us;
    request.selected_audio_track = line.track;
    bool frame_rate_known = found->frame_rate_num > 0 && found->frame_rate_den > 0;
    // The interval is the frame rate inverted: a rate of 30000/1001 gives an interval of
    // 1001/30000 s. Without a known rate it falls back to 1/25.
    request.interval_num = line.interval_num ? line.interval_num : frame_rate_known ? found->frame_rate_den : 1;
    request.interval_den = line.interval_den ? line.interval_den : frame_rate_known ? found->frame_rate_num : 25;
    // --track names a stream index, not a record number. With no matching record, the rate and
    // channels fall back to 48000 Hz and 2.
    const AudioTrackRecord *track = track_record(found, line.track >= 0 ? line.track : default_track_stream(found));
    request.sample_rate = line.rate ? line.rate : track ? track->sample_rate : 48000;
    request.channels = line.channels ? line.channels : track ? track->channels : 2;
    // Video is disabled when either ring dimension is not positive.
    request.disable_video = ring_options.width <= 0 || ring_options.height <= 0;

    ConsumerOptions options;
    options.keep_pcm = !line.wav_path.empty();
    options.copy_entry = line.picture_at;
    options.copy_pictures = line.copy;
    // Paced interval in µs, truncated: 1001/30000 gives 1001000000 / 30000 = 33366.
    if (line.paced) options.entry_interval_us = int32_t(int64_t(request.interval_num) * 1000000 / request.interval_den);
    // Integer division: 30000/1001 gives 29 entries and 25/1 gives 25. An interval longer than a
    // second, such as 2/1, gives 0, which the seek plan below raises to 1.
    int64_t entries_per_second = int64_t(request.interval_den) / request.interval_num;
    for (int64_t target : line.seeks_us) {
        // Without video, a seek waits for one second of PCM, rate × channels × 2 bytes, e.g. 48000
        // × 2 × 2 = 192000.
        if (request.disable_video) {
            options.seeks.push_back(
                SeekPlan{target, SEEK_AFTER_PCM_BYTES, int64_t(request.sample_rate) * request.channels * 2});
        } else {
            options.seeks.push_back(
                SeekPlan{target, SEEK_AFTER_ENTRIES, entries_per_second > 0 ? entries_per_second : 1});
        }
    }

    ParentRings rings;
    if (!create_rings(&rings, ring_options)) {
        std::perror("korrinet_parent: rings");
        return 1;
    }
    std::printf("play: %dx%d, %d slot(s), interval %d/%d s, %d Hz, %d channel(s)%s\n", ring_options.width,
                ring_options.height, ring_options.slot_count, request.interval_num, request.interval_den,
                request.sample_rate, request.channels, request.disable_video ? ", video disabled" : "");
    PlayConsumer consumer;
    timespec started, ended;
    // A monotonic clock times the whole play run, including start-up and the final drain.
    clock_gettime(CLOCK_MONOTONIC, &started);
    PlayOutcome outcome = run_play(&block, request, &rings, options, launch, RUN_TIMEOUT_MS, &consumer);
    clock_gettime(CLOCK_MONOTONIC, &ended);
    print_exit("play", outcome.exit);
    std::printf("  play run: %.3f s\n",
                double(ended.tv_sec - started.tv_sec) + double(ended.tv_nsec - started.tv_nsec) / 1e9);
    print_play(consumer, request);

    bool files_written = true;
    if (!line.wav_path.empty()) {
        bool saved = save_wav(line.wav_path, consumer.pcm.data(), consumer.pcm.size(), request.sample_rate,
                              request.channels);
        std::printf("  WAV: %s%s\n", line.wav_path.c_str(), saved ? "" : " could not be written");
        files_written = files_written && saved;
    }
    if (!line.picture_at_path.empty()) {
        // The index is tested first, so save_bitmap only runs when the copied entry was actually
        // taken. The copy has the rings' size.
        bool saved = consumer.picture_copy_index >= 0 &&
                     save_bitmap(line.picture_at_path, consumer.picture_copy.data(), rings.width, rings.height);
        if (saved) {
            // picture_copy_index is an index into pictures, which gives the slot and slot time of
            // the copied picture.
            const ReceivedPicture &picture = consumer.pictures[size_t(consumer.picture_copy_index)];
            std::printf("  picture of entry %" PRId64 " (slot %d, %.3f s): %s\n", line.picture_at, picture.slot,
                        double(picture.time_us) / 1e6, line.picture_at_path.c_str());
        } else {
            std::printf("  picture of entry %" PRId64 ": not received or not written\n", line.picture_at);
        }
        files_written = files_written && saved;
    }
    // Rings and block are released only after every result has been read from them. The exit is 1
    // when the host's code was non-zero or a requested file failed.
    release_rings(&rings);
    release_block(&block);
    return outcome.exit.exit_code == 0 && files_written ? 0 : 1;
}
