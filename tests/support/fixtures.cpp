#include "tests/support/fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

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

std::string scratch_directory(const std::string &name) {
    fs::path dir = fs::path(KORRINET_BINARY_DIR) / "scratch" / (name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}
