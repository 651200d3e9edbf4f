#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, when anything is missing.
set -euo pipefail
packages=(cmake make g++ pkg-config ffmpeg libavformat-dev libavcodec-dev libswscale-dev
          libswresample-dev libavutil-dev googletest libgtest-dev clang libclang-rt-14-dev clang-format)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
