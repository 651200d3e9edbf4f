// Shared memory, the control block, the rings and the host process of the stand-in parent.
#include "tools/parent.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

extern char **environ;

// Pause between non-blocking checks while wait_host waits for the host to end.
constexpr int32_t CHILD_POLL_MS = 2;

static void sleep_ms(int32_t milliseconds) {
    timespec delay = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    nanosleep(&delay, nullptr);
}

static int64_t monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A descriptor that came out as 0, 1 or 2 (this process runs with that standard stream closed)
// moves above them, still without close-on-exec: the host takes handle 0 for the null handle, and
// the start of a host whose output is redirected puts that output on 1 and 2.
static int off_standard_streams(int fd) {
    // Descriptors from 3 up, and failures, pass through unchanged. F_DUPFD picks the lowest free
    // number from 3 up and leaves close-on-exec clear. If the duplicate fails, the original is
    // still closed and -1 is returned.
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// An anonymous memory file sized to bytes and mapped shared, so this side and a host mapping the
// same descriptor see one memory. On any failure the descriptor is closed and the mapping stays at
// fd -1, a null address and zero bytes.
bool create_mapping(SharedMapping *mapping, size_t bytes) {
    *mapping = SharedMapping{-1, nullptr, 0};
    if (bytes == 0) return false;
    // No MFD_CLOEXEC: the host inherits the descriptor, which is the handle it is given.
    int fd = off_standard_streams(memfd_create("korrinet_parent", 0));
    if (fd < 0) return false;
    if (ftruncate(fd, off_t(bytes)) != 0) {
        close(fd);
        return false;
    }
    void *address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        close(fd);
        return false;
    }
    *mapping = SharedMapping{fd, static_cast<uint8_t *>(address), bytes};
    return true;
}

// Accepts either state create_mapping leaves and resets the mapping, so a second release does
// nothing.
void release_mapping(SharedMapping *mapping) {
    if (mapping->address) munmap(mapping->address, mapping->bytes);
    if (mapping->fd >= 0) close(mapping->fd);
    *mapping = SharedMapping{-1, nullptr, 0};
}

int32_t create_event() {
    // Non-blocking, so that a read after a poll can never hang this side; no EFD_CLOEXEC.
    return off_standard_streams(eventfd(0, EFD_NONBLOCK));
}

// Adds one to the eventfd counter, which makes it readable and wakes a poll on it.
void set_event(int32_t event) {
    uint64_t one = 1;
    ssize_t written = write(event, &one, sizeof one);
    (void)written;  // a full counter is still set, which is all a waiter needs
}

// Waits on up to four eventfds, skipping negative entries and ignoring any past the fourth. It
// returns true only if one became readable and its read succeeded. Each read resets that counter
// to zero, so one wait consumes every pending signal. With no usable descriptor it only sleeps the
// timeout and reports nothing.
bool wait_events(const int32_t *events, int count, int32_t timeout_ms) {
    pollfd fds[4];
    int used = 0;
    for (int i = 0; i < count && used < 4; ++i) {
        if (events[i] >= 0) fds[used++] = pollfd{events[i], POLLIN, 0};
    }
    if (used == 0) {
        if (timeout_ms > 0) sleep_ms(timeout_ms);
        return false;
    }
    // A timeout and a poll error both read as no event.
    if (poll(fds, nfds_t(used), timeout_ms) <= 0) return false;
    bool any = false;
    for (int i = 0; i < used; ++i) {
        if (fds[i].revents & POLLIN) {
            uint64_t value;
            if (read(fds[i].fd, &value, sizeof value) == sizeof value) any = true;
        }
    }
    return any;
}

void close_event(int32_t event) {
    if (event >= 0) close(event);
}

bool create_block(ParentBlock *block, size_t mapping_bytes, int32_t block_size) {
    block->block = nullptr;
    // A mapping shorter than an int32_t is refused before block_size is written into it.
    if (mapping_bytes < sizeof(int32_t) || !create_mapping(&block->mapping, mapping_bytes)) return false;
    block->block = reinterpret_cast<DecoderControlBlock *>(block->mapping.address);
    block->block->block_size = block_size;
    return true;
}

void release_block(ParentBlock *block) {
    release_mapping(&block->mapping);
    block->block = nullptr;
}

// The host receives the control block as a decimal descriptor number. That number is valid in the
// child because the descriptor is inherited.
std::string block_argument(const ParentBlock &block) { return std::to_string(block.mapping.fd); }

bool set_block_text(char *field, const std::string &text) {
    // Room must be left for a terminating zero, so BLOCK_PATH_BYTES - 1 characters is the longest
    // accepted. An embedded zero would cut the text short and is refused. The field is zero-filled
    // before copying.
    if (text.size() >= BLOCK_PATH_BYTES || text.find('\0') != std::string::npos) return false;
    std::memset(field, 0, BLOCK_PATH_BYTES);
    std::memcpy(field, text.data(), text.size());
    return true;
}

// Header plus slot_count slots; a negative count is treated as zero, which leaves only the header.
size_t video_ring_bytes(int32_t width, int32_t height, int32_t slot_count) {
    if (slot_count < 0) slot_count = 0;
    return VIDEO_RING_SLOTS_OFFSET + size_t(slot_count) * size_t(video_slot_bytes(width, height));
}

bool create_rings(ParentRings *rings, const RingOptions &options) {
    *rings = ParentRings{};
    rings->audio_mapping.fd = rings->video_mapping.fd = -1;
    rings->audio_data_event = rings->video_data_event = rings->video_space_event = -1;
    rings->width = options.width;
    rings->height = options.height;
    rings->slot_count = options.slot_count;
    // A zero size in the options means the default size for that ring.
    size_t audio_bytes = options.audio_mapping_bytes ? options.audio_mapping_bytes : AUDIO_RING_MAPPING_BYTES;
    size_t video_bytes = options.video_mapping_bytes
                             ? options.video_mapping_bytes
                             : video_ring_bytes(options.width, options.height, options.slot_count);
    // The header fields this side writes must exist even in a deliberately short mapping.
    if (audio_bytes < offsetof(AudioRing, pcm_data) || video_bytes < VIDEO_RING_SLOTS_OFFSET) return false;
    bool made = create_mapping(&rings->audio_mapping, audio_bytes) &&
                create_mapping(&rings->video_mapping, video_bytes);
    // The events are created even after a failed mapping, so the single check below releases
    // everything at once.
    rings->audio_data_event = create_event();
    rings->video_data_event = create_event();
    rings->video_space_event = create_event();
    if (!made || rings->audio_data_event < 0 || rings->video_data_event < 0 || rings->video_space_event < 0) {
        release_rings(rings);
        return false;
    }
    rings->audio = reinterpret_cast<AudioRing *>(rings->audio_mapping.address);
    rings->video = reinterpret_cast<VideoRing *>(rings->video_mapping.address);
    // The descriptor numbers go into the ring headers so the host, which inherits them under the
    // same numbers, can signal and wait on them.
    rings->audio->data_event = uint32_t(rings->audio_data_event);
    rings->video->data_event = uint32_t(rings->video_data_event);
    rings->video->space_event = uint32_t(rings->video_space_event);
    rings->video->slot_count = options.slot_count;
    return true;
}

void release_rings(ParentRings *rings) {
    release_mapping(&rings->audio_mapping);
    release_mapping(&rings->video_mapping);
    close_event(rings->audio_data_event);
    close_event(rings->video_data_event);
    close_event(rings->video_space_event);
    rings->audio_data_event = rings->video_data_event = rings->video_space_event = -1;
    rings->audio = nullptr;
    rings->video = nullptr;
}

uint8_t *video_slot(const ParentRings &rings, int32_t slot) {
    // The size of a ring holding slot slots is used as that slot's offset. Slot 0 sits at
    // VIDEO_RING_SLOTS_OFFSET, and slot 2 is two slot sizes past it. No bound against slot_count
    // is checked here.
    return rings.video_mapping.address + video_ring_bytes(rings.width, rings.height, slot);
}

bool fill_probe_request(DecoderControlBlock *block, const ProbeRequest &request) {
    if (!set_block_text(block->media_path, request.media_path) ||
        !set_block_text(block->picture_path, request.picture_path)) {
        return false;
    }
    block->mode = MODE_PROBE;
    block->start_position = request.start_position_us;
    block->disable_video = request.disable_video;
    block->disable_audio = request.disable_audio;
    return true;
}

// Returns the default track's stream index if its record lies in the array and is valid. Otherwise
// it returns the first valid record among the reported count, capped at AUDIO_TRACK_RECORDS, or -1
// if none is valid. Example: count 3 with a default of 5 whose record is not valid scans records 0
// to 2.
int32_t default_track_stream(const DecoderControlBlock *block) {
    int32_t records = block->audio_track_count < AUDIO_TRACK_RECORDS ? block->audio_track_count : AUDIO_TRACK_RECORDS;
    int32_t preferred = block->default_audio_track;
    if (preferred >= 0 && preferred < AUDIO_TRACK_RECORDS && block->audio_tracks[preferred].valid) {
        return block->audio_tracks[preferred].stream_index;
    }
    for (int32_t k = 0; k < records; ++k) {
        if (block->audio_tracks[k].valid) return block->audio_tracks[k].stream_index;
    }
    return -1;
}

bool fill_play_request(DecoderControlBlock *block, const PlayRequest &request, const ParentRings &rings) {
    if (!set_block_text(block->media_path, request.media_path)) return false;
    block->mode = MODE_PLAY;
    block->start_position = request.start_position_us;
    block->disable_video = request.disable_video;
    block->disable_audio = request.disable_audio;
    block->seek_request = 0;
    block->out_frame_interval_num = request.interval_num;
    block->out_frame_interval_den = request.interval_den;
    block->out_width = rings.width;
    block->out_height = rings.height;
    block->out_bits_per_sample = request.bits_per_sample;
    block->out_sample_rate = request.sample_rate;
    block->out_channels = request.channels;
    // A negative request falls back to default_track_stream, which reads the track records already
    // present in the block rather than anything in the request.
    block->selected_audio_track = request.selected_audio_track >= 0 ? request.selected_audio_track
                                                                    : default_track_stream(block);
    block->deinterlace_request = request.deinterlace_request;
    // Like the events, the ring mappings reach the host as inherited descriptor numbers.
    block->video_ring_mapping = uint32_t(rings.video_mapping.fd);
    block->audio_ring_mapping = uint32_t(rings.audio_mapping.fd);
    return true;
}

std::string host_executable_in(const std::string &directory) { return directory + "/" + HOST_EXECUTABLE_NAME; }

std::string own_executable_directory() {
    char path[4096];
    // readlink adds no terminator, so the string is built from the returned length, with one byte
    // kept spare. A failure, or a path without a slash, gives ".".
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    std::string text(path, size_t(length));
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? "." : text.substr(0, slash);
}

// This process's environment with the launch's entries added, an entry of the same name replaced.
static std::vector<std::string> child_environment(const std::vector<std::string> &extra) {
    std::vector<std::string> result;
    for (char **entry = environ; *entry; ++entry) {
        std::string text = *entry;
        // Example: PATH=/a here and PATH=/b in extra keep only PATH=/b, appended after the kept
        // entries. An entry with no '=' is compared by its whole text.
        std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const std::string &added : extra) {
            if (added.substr(0, added.find('=')) == name) replaced = true;
        }
        if (!replaced) result.push_back(text);
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

bool start_host(const HostLaunch &launch, HostChild *child) {
    child->pid = 0;
    std::vector<std::string> environment = child_environment(launch.environment);
    std::vector<char *> argv;
    // These pointers refer into strings that stay alive until posix_spawn returns; argv[0] is the
    // executable path.
    argv.push_back(const_cast<char *>(launch.executable.c_str()));
    for (const std::string &argument : launch.arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &entry : environment) envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an output path, the child's standard output is opened on that file (truncating it) and
    // standard error becomes a copy of it; otherwise both are inherited. Descriptors without
    // close-on-exec, such as the mappings and events, also pass to the host.
    if (!launch.output_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, launch.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = 0;
    // The path is used as given, with no PATH search. A nonzero result means no child exists, and
    // pid stays 0.
    int failed = posix_spawn(&pid, launch.executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    child->pid = int32_t(pid);
    return true;
}

// A death by signal also sets exit_code to the negated signal, so SIGKILL yields -9. A status that
// is neither an exit nor a signal leaves every field zero.
static HostExit exit_from_status(int status) {
    HostExit result = {};
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.signal = WTERMSIG(status);
        result.exit_code = -WTERMSIG(status);
    }
    return result;
}

bool poll_host(HostChild *child, HostExit *exit) {
    if (child->pid <= 0) return false;
    int status = 0;
    // WNOHANG returns 0 while the host still runs. Only a reaped child updates exit and clears
    // pid, so it is never waited on twice.
    if (waitpid(child->pid, &status, WNOHANG) != child->pid) return false;
    *exit = exit_from_status(status);
    child->pid = 0;
    return true;
}

HostExit wait_host(HostChild *child, int32_t timeout_ms) {
    HostExit result = {};
    // Polls every CHILD_POLL_MS until the host is reaped or the deadline passes.
    int64_t deadline = monotonic_ms() + timeout_ms;
    while (!poll_host(child, &result)) {
        // With no child to wait for, because it never started or was already reaped, an all-zero
        // result is returned.
        if (child->pid <= 0) return result;
        if (monotonic_ms() >= deadline) {
            // On timeout the host is killed and reaped with a blocking wait. The signal status is
            // kept, but exit_code is replaced with PARENT_EXIT_TIMED_OUT.
            kill(child->pid, SIGKILL);
            int status = 0;
            waitpid(child->pid, &status, 0);
            result = exit_from_status(status);
            result.timed_out = true;
            result.exit_code = PARENT_EXIT_TIMED_OUT;
            child->pid = 0;
            return result;
        }
        sleep_ms(CHILD_POLL_MS);
    }
    return result;
}

// A launch that never ran is reported as an exit with PARENT_EXIT_NOT_STARTED, so callers read it
// like any other HostExit.
static HostExit launch_failure() {
    HostExit result = {};
    result.exited = true;
    result.exit_code = PARENT_EXIT_NOT_STARTED;
    return result;
}

HostExit run_host(const HostLaunch &launch, int32_t timeout_ms) {
    HostChild child;
    if (!start_host(launch, &child)) return launch_failure();
    return wait_host(&child, timeout_ms);
}

HostExit run_probe(ParentBlock *block, const ProbeRequest &request, const HostLaunch &launch, int32_t timeout_ms) {
    // A path that does not fit the block fails here without spawning anything.
    if (!fill_probe_request(block->block, request)) return launch_failure();
    HostLaunch probe = launch;
    // Every other launch setting is kept, but the arguments become only the descriptor number of
    // the block the request was written into.
    probe.arguments = {block_argument(*block)};
    return run_host(probe, timeout_ms);
}
