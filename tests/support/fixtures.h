// Test media generated with the ffmpeg tool on first use and cached in the build tree, scratch
// folders and files.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Returns the path of build/fixtures/<name>, made by running
// `ffmpeg -nostdin -y -loglevel error <ffmpeg_arguments> <path>` when it does not exist yet.
// The file appears atomically, so parallel tests may ask for the same fixture. Returns an empty
// string (and records a test failure) when the tool fails.
std::string media_fixture(const std::string &name, const std::string &ffmpeg_arguments);
// Returns the path of build/fixtures/<name>, made from the bytes of the fixture at base_path from
// first_byte on (a recording that begins in the middle of a stream), atomically as media_fixture
// makes its files. Empty (and a test failure) when base_path is empty or shorter.
std::string fixture_from_byte(const std::string &name, const std::string &base_path, size_t first_byte);
// Returns the path of build/fixtures/<name>, made of the bytes of the fixtures at part_paths one
// after the other (files joined as `cat` joins them), atomically as media_fixture makes its files.
// Empty (and a test failure) when a part is empty or missing.
std::string joined_fixture(const std::string &name, const std::vector<std::string> &part_paths);
// A fresh empty directory under the build tree, build/scratch/<name>-<process id>, for one case of
// a test, e.g. as $HOME of a host run; the same name asked for again in the process gives
// <name>-<process id>-2 and so on, so every case has a folder of its own. It is removed when the
// test passes and kept (and named in the test's output) when it fails, so that its files can be
// read; one made outside a test (in a suite's set-up) is removed when the whole program passes.
std::string scratch_directory(const std::string &name);

// Reads a whole file; empty when it does not exist.
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
