// Where the log of a real host run lands and how it is protected, under the environments a user
// or a service might give the host: home folders beyond ASCII in either character set, a HOME
// that names no usable folder, no home at all, and a permissive umask. Each run probes a small
// file with the block of a stand-in parent; the host is started here, so that the environment,
// the user, the umask and the password database are exactly the case's.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/case_names.h"
#include "tests/support/fixtures.h"
#include "tools/parent.h"
#include "tests/support/host_run.h"

namespace fs = std::filesystem;

namespace {

constexpr int CHILD_SET_UP_FAILED = 126;
// The log that a run with HOME empty must not write at the root.
const std::string ROOT_LOG = "/Log Files/korrinet_dec.log";
const std::string OPENED = "[INFO]   Open the file successfully.\r\n";

std::string media_file() {
    return media_fixture("log_home.mkv", "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -f lavfi -i "
                                         "sine=sample_rate=8000:duration=1 -map 0 -map 1 -c:v mpeg4 -c:a pcm_s16le");
}

struct Launch {
    std::vector<std::string> environment;  // the whole environment of the host
    mode_t umask_value = 022;
    uid_t stranger = 0;           // non-zero: run as this user, who has no password entry, keeping the
                                  // superuser's right to write anywhere
    std::string passwd = {};      // non-empty: the password database of the run, a file that stands in
                                  // /etc/passwd for the host alone
    std::string entry_home = {};  // with passwd: the home that it gives the running user
    std::string cover = {};       // with passwd and non-empty: a scratch folder mounted over covered
    std::string covered = {};
    std::string exposed = {};  // non-empty: a folder under covered that the run needs, mounted back
};

struct Ran {
    bool exited;
    int exit_code;
    bool set_up;         // false: the child could not become the stranger
    std::string output;  // the host's standard output and error
    int32_t probe_complete;
};

// The user's switch in the child, before exec: the capability to pass over file permissions
// stays in the ambient set, so the host keeps it across exec.
bool become_stranger(uid_t user) {
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
    if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)
        return false;
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = data[0].inheritable = 1u << CAP_DAC_OVERRIDE;
    if (syscall(SYS_capset, &header, data) != 0) return false;
    return prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_OVERRIDE, 0, 0) == 0;
}

// Writes why the child's set-up failed, with the system's reason when there is one, to its
// standard error, which the test shows when it skips.
bool set_up_failed(const char *what, int error = errno) {
    std::fprintf(stderr, "%s%s%s\n", what, error != 0 ? ": " : "", error != 0 ? std::strerror(error) : "");
    return false;
}

bool write_text(const char *path, const std::string &text) {
    const int file = open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0) return false;
    const bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(file);
    return written;
}

// The password database in the child, before exec: a private mount namespace (for a user other
// than the superuser inside a user namespace of its own that keeps the user's ids) in which the
// file launch.passwd is bound over /etc/passwd, and launch.cover over launch.covered. The running
// user's entry must name launch.entry_home, else (a database that is not read from that file, a
// caching daemon) the run is not made.
bool enter_password_database(const Launch &launch) {
    const uid_t user = geteuid();
    const gid_t group = getegid();
    if (unshare(user == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return set_up_failed("no private mount namespace");
    if (user != 0 && !(write_text("/proc/self/setgroups", "deny") &&
                       write_text("/proc/self/uid_map", std::to_string(user) + " " + std::to_string(user) + " 1") &&
                       write_text("/proc/self/gid_map", std::to_string(group) + " " + std::to_string(group) + " 1")))
        return set_up_failed("the user namespace keeps no ids");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return set_up_failed("the mounts cannot be made private");
    if (mount(launch.passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
        return set_up_failed("no stand-in for /etc/passwd");
    const passwd *entry = getpwuid(user);
    if (entry == nullptr || launch.entry_home != entry->pw_dir)
        return set_up_failed("the password entry does not come from /etc/passwd", 0);
    if (launch.cover.empty()) return true;
    // The build tree is held before it is covered, to be mounted back inside the cover.
    const int held = launch.exposed.empty() ? -1 : open(launch.exposed.c_str(), O_PATH | O_CLOEXEC);
    if (!launch.exposed.empty() && held < 0) return set_up_failed("the build tree cannot be held");
    if (mount(launch.cover.c_str(), launch.covered.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return set_up_failed("the real home's log folder cannot be covered");
    if (held < 0) return true;
    char held_path[32];
    std::snprintf(held_path, sizeof held_path, "/proc/self/fd/%d", held);
    if (mount(held_path, launch.exposed.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return set_up_failed("the build tree cannot be mounted back inside the cover");
    close(held);
    return true;
}

// Probes the media file with the host under launch; the picture and the output go to scratch.
Ran run_probe_host(const Launch &launch, const std::string &scratch) {
    Ran ran = {};
    ParentBlock parent;
    if (!create_block(&parent)) {
        ADD_FAILURE() << "no block";
        return ran;
    }
    ProbeRequest request;
    request.media_path = media_file();
    request.picture_path = scratch + "/picture.bmp";
    EXPECT_TRUE(fill_probe_request(parent.block, request));
    const std::string executable = host_executable_in(KORRINET_BINARY_DIR);
    const std::string argument = block_argument(parent);
    const std::string output_path = scratch + "/host-output.txt";
    std::vector<char *> argv = {const_cast<char *>(executable.c_str()), const_cast<char *>(argument.c_str()), nullptr};
    std::vector<char *> envp;
    for (const std::string &entry : launch.environment) envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        umask(launch.umask_value);
        int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (output < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0) _exit(CHILD_SET_UP_FAILED);
        if (launch.stranger != 0 && !become_stranger(launch.stranger)) _exit(CHILD_SET_UP_FAILED);
        if (!launch.passwd.empty() && !enter_password_database(launch)) _exit(CHILD_SET_UP_FAILED);
        execve(executable.c_str(), argv.data(), envp.data());
        _exit(CHILD_SET_UP_FAILED);
    }
    EXPECT_GT(child, 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(host_run_timeout_ms());
    while (child > 0 && waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the host did not end";
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ran.exited = WIFEXITED(status);
    ran.exit_code = ran.exited ? WEXITSTATUS(status) : -1;
    ran.set_up = !(ran.exited && ran.exit_code == CHILD_SET_UP_FAILED);
    ran.output = read_file(output_path);
    ran.probe_complete = parent.block->probe_complete;
    release_block(&parent);
    return ran;
}

// What a run could have left at a path outside its scratch folder: the file there, told apart by
// its inode and time, so that one from before the run counts only when it was replaced.
struct FileState {
    bool exists;
    ino_t inode;
    int64_t modified_ns;
    bool operator==(const FileState &other) const = default;
};

std::ostream &operator<<(std::ostream &out, const FileState &file) {
    if (!file.exists) return out << "no file";
    return out << "file of inode " << file.inode << " written at " << file.modified_ns << " ns";
}

FileState file_state(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) return {false, 0, 0};
    return {true, status.st_ino, static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

FileState root_log() { return file_state(ROOT_LOG); }

std::vector<std::string> environment_with(const std::vector<std::string> &entries) {
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
    environment.insert(environment.end(), entries.begin(), entries.end());
    return environment;
}

mode_t permissions(const std::string &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// Home folders whose names are not ASCII: in the C locale no byte above 0x7f is a character, in
// UTF-8 the lone 0xe9 is none. The log lands in the home either way, although its path is worked
// out before the host selects its locale.
TEST(LogHome, AHomeBeyondAsciiHoldsTheLog) {
    const struct {
        const char *locale;
        const char *home;
    } cases[] = {
        {"C", "/caf\xc3\xa9-\xe9"},
        {"C.UTF-8", "/caf\xc3\xa9"},
        {"C.UTF-8", "/caf\xe9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.home);
        const std::string scratch = scratch_directory("log-home-bytes");
        const std::string home = scratch + c.home;
        fs::create_directories(home);
        const FileState before = root_log();
        Ran ran = run_probe_host({.environment = environment_with({"HOME=" + home, std::string("LC_ALL=") + c.locale})},
                                 scratch);
        EXPECT_TRUE(ran.exited);
        EXPECT_EQ(ran.exit_code, 0);
        EXPECT_EQ(ran.probe_complete, 1);
        std::string log = read_file(host_log_path(home));
        EXPECT_NE(log.find(OPENED), std::string::npos) << log;
        // Only the message that made the file reached standard error.
        EXPECT_EQ(ran.output.find("Open the file"), std::string::npos) << ran.output;
        EXPECT_EQ(root_log(), before);
    }
}

// The real home's log folder, or the deepest folder on the way to it that exists, is covered by
// cover in the run's namespace (launch.covered): a log that the run wrote to the real home lands
// in cover, where the test looks, and no file of the real home is written or read. The build tree
// is mounted back when it lies under the covered folder. Returns where in cover the real home's
// log would land; empty when there is no real home to cover (none, or the root).
std::string cover_real_log_folder(const std::string &cover, Launch *launch) {
    const passwd *user = getpwuid(geteuid());
    if (user == nullptr) return std::string();
    const fs::path home = fs::path(user->pw_dir).lexically_normal();
    if (!home.is_absolute() || home == home.root_path()) return std::string();
    for (const fs::path &folder : {home / "Documents" / "Log Files", home / "Documents", home}) {
        if (!fs::is_directory(folder)) continue;
        fs::create_directories(cover);
        launch->cover = cover;
        launch->covered = folder.string();
        const fs::path tree = fs::weakly_canonical(KORRINET_BINARY_DIR);
        const fs::path tree_in_covered = tree.lexically_relative(fs::weakly_canonical(folder));
        if (!tree_in_covered.empty() && *tree_in_covered.begin() != "..") {
            fs::create_directories(cover / tree_in_covered);
            launch->exposed = tree.string();
        }
        return (cover / fs::path(host_log_path(home.string())).lexically_relative(folder)).string();
    }
    return std::string();
}

// The home of the running user's password entry takes the log when HOME names no usable folder.
// The entry is a scratch one, in a password database that only the host sees, and the real home's
// log folder is covered by a scratch folder: the real home is never written.
TEST(LogHome, AnUnusableHomeGivesWayToThePasswordEntry) {
    const std::string too_long_name = std::string(130, 'h') + "/" + std::string(130, 'h');
    const struct {
        const char *name;
        const char *home;  // nullptr: no HOME
        bool in_scratch;   // home names a folder in the case's scratch folder
    } cases[] = {
        {"unset", nullptr, false},
        {"empty", "", false},
        {"relative", "relative/home", false},
        {"too long", too_long_name.c_str(), true},
        {"missing", "missing", true},
        // Read-only even for the superuser, and without Documents.
        {"read-only", "/proc", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scratch = scratch_directory(std::string("log-home-unusable-") + case_name(c.name));
        const std::string entry_home = scratch + "/entry";
        fs::create_directories(entry_home);
        const std::string too_long = scratch + "/" + too_long_name;
        fs::create_directories(too_long);
        const passwd *user = getpwuid(geteuid());
        std::ofstream(scratch + "/passwd") << (user != nullptr ? user->pw_name : "tester") << ":x:" << geteuid() << ":"
                                           << getegid() << "::" << entry_home << ":/bin/sh\n";
        std::vector<std::string> home;
        if (c.home != nullptr) home.push_back("HOME=" + (c.in_scratch ? scratch + "/" : std::string()) + c.home);
        Launch launch = {
            .environment = environment_with(home), .passwd = scratch + "/passwd", .entry_home = entry_home};
        const std::string real_log_in_cover = cover_real_log_folder(scratch + "/cover", &launch);
        const FileState root_before = root_log();
        Ran ran = run_probe_host(launch, scratch);
        if (!ran.set_up) GTEST_SKIP() << "no password database of the host's own here: " << ran.output;
        EXPECT_TRUE(ran.exited);
        EXPECT_EQ(ran.exit_code, 0);
        EXPECT_EQ(ran.probe_complete, 1);
        std::string log = read_file(host_log_path(entry_home));
        EXPECT_NE(log.find(OPENED), std::string::npos) << log;
        EXPECT_EQ(root_log(), root_before);
        if (!real_log_in_cover.empty()) {
            EXPECT_FALSE(fs::exists(real_log_in_cover)) << read_file(real_log_in_cover);
        }
        EXPECT_FALSE(fs::exists(too_long + "/Documents"));
        EXPECT_FALSE(fs::exists(scratch + "/missing"));
    }
}

// A user without a password entry and without HOME has no Documents folder: the run goes on
// without a log, its messages on standard error, and writes no log anywhere else, although it
// may write anywhere.
TEST(LogHome, WithoutAnyHomeTheRunGoesOnWithoutALog) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to a user without a password entry needs the superuser";
    uid_t stranger = 54321;
    while (getpwuid(stranger) != nullptr) ++stranger;
    const std::string scratch = scratch_directory("log-home-none");
    const FileState before = root_log();
    Ran ran = run_probe_host({.environment = environment_with({}), .stranger = stranger}, scratch);
    if (!ran.set_up) GTEST_SKIP() << "this system does not let the child keep its capability: " << ran.output;
    EXPECT_TRUE(ran.exited);
    EXPECT_EQ(ran.exit_code, 0);
    EXPECT_EQ(ran.probe_complete, 1);
    EXPECT_NE(ran.output.find("Open the file successfully.\r\n"), std::string::npos) << ran.output;
    EXPECT_EQ(root_log(), before);
}

// The log holds media paths: its folder and file are the user's alone, whatever the umask lets
// through; a Documents folder that exists keeps its own permissions.
TEST(LogHome, TheLogIsPrivate) {
    const struct {
        const char *name;
        mode_t documents_before;  // 0: missing
        mode_t documents_after;
    } cases[] = {
        {"Documents made by the host", 0, 0700},
        {"Documents already there", 0755, 0755},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string home = scratch_directory("log-home-private");
        if (c.documents_before) {
            fs::create_directory(home + "/Documents");
            chmod((home + "/Documents").c_str(), c.documents_before);
        }
        Ran ran = run_probe_host({.environment = environment_with({"HOME=" + home}), .umask_value = 0}, home);
        EXPECT_EQ(ran.exit_code, 0);
        EXPECT_EQ(permissions(home + "/Documents"), c.documents_after);
        EXPECT_EQ(permissions(home + "/Documents/Log Files"), 0700u);
        EXPECT_EQ(permissions(host_log_path(home)), 0600u);
    }
}

}  // namespace
