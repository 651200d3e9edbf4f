#!/usr/bin/env bash
# The main job: installs what is missing, builds, and has the stand-in parent probe and then play
# a media file (the one given, or a generated five-second sample), saving the PCM it received as a
# WAV file and one received picture as a bitmap under build/.
set -euo pipefail
cd "$(dirname "$0")/.."
media=${1:-}
if [ -n "$media" ]; then
  media=$(realpath "$media")
fi
bash scripts/install_deps.sh

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$(nproc)" --target korrinet_dec korrinet_parent

if [ -z "$media" ]; then
  media=build/sample.mp4
  if [ ! -f "$media" ]; then
    echo "== generating $media"
    ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=320x240:rate=25:duration=5 \
      -f lavfi -i sine=frequency=440:sample_rate=48000:duration=5 \
      -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 -shortest "$media"
  fi
fi

echo "== probe $media"
build/korrinet_parent probe "$media" --picture build/probe.bmp
echo "== play $media"
build/korrinet_parent play "$media" --wav build/play.wav --picture-at 50 build/play.bmp
echo "== results"
echo "probe picture: $(realpath build/probe.bmp)"
echo "played sound:  $(realpath build/play.wav)"
echo "played picture (entry 50): $(realpath build/play.bmp)"
