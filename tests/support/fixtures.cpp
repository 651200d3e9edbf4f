#include "tests/support/fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A failed test's folder may hold folders that it made read-only; they are opened up first.
void remove_scratch(const std::string &dir) {
    std::error_code error;
    if (fs::remove_all(dir, error) != static_cast<std::uintmax_t>(-1) && !error) return;
    for (auto entry = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        if (entry->is_directory(error))
            fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
    fs::remove_all(dir, error);
}

struct ScratchCleaner : testing::EmptyTestEventListener {
    bool in_test = false;
    std::vector<std::string> test_folders;
    std::vector<std::string> program_folders;

    void OnTestStart(const testing::TestInfo &) override { in_test = true; }
    void OnTestEnd(const testing::TestInfo &info) override {
        in_test = false;
        for (const std::string &dir : test_folders) {
            if (info.result()->Failed()) std::printf("scratch folder kept: %s\n", dir.c_str());
            else remove_scratch(dir);
        }
        test_folders.clear();
    }
    void OnTestProgramEnd(const testing::UnitTest &unit) override {
        if (unit.Passed())
            for (const std::string &dir : program_folders) remove_scratch(dir);
    }
};

// Owned by the listener list of GoogleTest once appended.
ScratchCleaner *scratch_cleaner() {
    static ScratchCleaner *cleaner = [] {
        auto *listener = new ScratchCleaner;
        testing::UnitTest::GetInstance()->listeners().Append(listener);
        return listener;
    }();
    return cleaner;
}

// Installed before the first test starts, so that the first scratch folder is already seen inside
// its test.
const ScratchCleaner *installed_cleaner = scratch_cleaner();

// Writes build/fixtures/<name> from bytes, atomically as media_fixture makes its files.
std::string write_fixture(const std::string &name, const std::string &bytes) {
    fs::path path = fs::path(KORRINET_FIXTURE_DIR) / name;
    fs::path temporary = fs::path(KORRINET_FIXTURE_DIR) / ("tmp-" + std::to_string(getpid()) + "-" + name);
    {
        std::ofstream out(temporary, std::ios::binary);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        if (!out) {
            ADD_FAILURE() << "could not write " << temporary;
            return std::string();
        }
    }
    fs::rename(temporary, path);
    return path.string();
}

}  // namespace

std::string media_fixture(const std::string &name, const std::string &ffmpeg_arguments) {
    fs::path dir = KORRINET_FIXTURE_DIR;
    fs::create_directories(dir);
    fs::path path = dir / name;
    if (fs::exists(path)) return path.string();
    // The temporary name keeps the extension, from which the tool picks the container.
    fs::path temporary = dir / ("tmp-" + std::to_string(getpid()) + "-" + name);
    std::string command = "ffmpeg -nostdin -y -loglevel error " + ffmpeg_arguments + " '" + temporary.string() + "'";
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "fixture command failed: " << command;
        return std::string();
    }
    fs::rename(temporary, path);
    return path.string();
}

std::string fixture_from_byte(const std::string &name, const std::string &base_path, size_t first_byte) {
    fs::path path = fs::path(KORRINET_FIXTURE_DIR) / name;
    if (fs::exists(path)) return path.string();
    std::string bytes = base_path.empty() ? std::string() : read_file(base_path);
    if (bytes.size() <= first_byte) {
        ADD_FAILURE() << "no fixture " << base_path << " longer than " << first_byte << " bytes";
        return std::string();
    }
    return write_fixture(name, bytes.substr(first_byte));
}

std::string joined_fixture(const std::string &name, const std::vector<std::string> &part_paths) {
    fs::path path = fs::path(KORRINET_FIXTURE_DIR) / name;
    if (fs::exists(path)) return path.string();
    std::string bytes;
    for (const std::string &part : part_paths) {
        std::string part_bytes = part.empty() ? std::string() : read_file(part);
        if (part_bytes.empty()) {
            ADD_FAILURE() << "no fixture " << part << " to join into " << name;
            return std::string();
        }
        bytes += part_bytes;
    }
    return write_fixture(name, bytes);
}

std::string scratch_directory(const std::string &name) {
    // A name asked for again in this process (the next case of a table, the next round of a loop,
    // a repeated test) gets a folder of its own, so that no case empties the folder of a failed
    // one. What is removed first is a folder left by an earlier process of the same id.
    static std::map<std::string, int> times_asked;
    const int asked = ++times_asked[name];
    std::string folder = name + "-" + std::to_string(getpid());
    if (asked > 1) folder += "-" + std::to_string(asked);
    fs::path dir = fs::path(KORRINET_BINARY_DIR) / "scratch" / folder;
    remove_scratch(dir.string());
    fs::create_directories(dir);
    ScratchCleaner *cleaner = scratch_cleaner();
    (cleaner->in_test ? cleaner->test_folders : cleaner->program_folders).push_back(dir.string());
    return dir.string();
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string &path) { return fs::exists(path); }
