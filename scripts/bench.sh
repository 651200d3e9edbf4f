#!/usr/bin/env bash
# The benchmark, run by hand (never by CI). Installs what it needs, builds, generates four 20 s
# files once under build/bench-media/, then measures side by side in one run, the commands
# alternating: the host in MODE_PLAY driven by the stand-in parent, the ffmpeg tool writing the
# same raw BGRA and PCM to /dev/null, and bench/limit (the decoding and conversion alone); the
# host in MODE_PROBE at 10 s against ffprobe plus a one-picture ffmpeg run. Then the seek cost:
# the host probing and playing a long file late, with and without a short sound track, and
# probing H.264 with intra refresh (its only key picture the first) at 30, 60 and 110 s and playing
# it from 110 s, beside the same pictures with a key picture every 2 s. Then the instruction counts
# of the three for file (d) under callgrind.
#
# Environment: KORRINET_BENCH_RUNS (runs per command, default 5, at least 5 are used),
# KORRINET_BENCH_CPU (the CPU that single-threaded commands are pinned to, default the last one),
# KORRINET_BENCH_SKIP_CALLGRIND=1 to leave the instruction counts out, KORRINET_BENCH_SKIP_TIMING=1
# to leave out the timing table of the four files and the seek cost, KORRINET_BENCH_SEEK_ONLY=1 to
# measure the seek cost alone. KORRINET_BENCH_OTHER_HOST=PATH measures the host executable of
# another build in the seek cost beside this build's, the two alternating run by run, with the
# ratios of the two: an older commit's build/korrinet_dec, say, to see what a change to seeking
# did. Its control block must be this build's, since this build's parent drives it. Between the
# seek cost and the counts, the pictures per second that a parent gets at every slot count, and
# the output instants a consumer at the output rate finds without an entry. The seek storm under
# ThreadSanitizer is not repeated here: scripts/test.sh runs it with the other play test
# executables.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh

missing=()
command -v valgrind > /dev/null || missing+=(valgrind)
[ -x /usr/bin/time ] || missing+=(time)
command -v taskset > /dev/null || missing+=(util-linux)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

measure_files=1 measure_seeks=1 measure_slots=1 measure_counts=1
if [ "${KORRINET_BENCH_SKIP_TIMING:-0}" = 1 ]; then measure_files=0 measure_seeks=0; fi
if [ "${KORRINET_BENCH_SKIP_CALLGRIND:-0}" = 1 ]; then measure_counts=0; fi
if [ "${KORRINET_BENCH_SEEK_ONLY:-0}" = 1 ]; then measure_files=0 measure_seeks=1 measure_slots=0 measure_counts=0; fi
other_host=${KORRINET_BENCH_OTHER_HOST:-}
if [ -n "$other_host" ]; then
  [ -x "$other_host" ] || { echo "KORRINET_BENCH_OTHER_HOST: $other_host is no executable" >&2; exit 1; }
  other_host=$(realpath "$other_host")
fi

jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build -j "$jobs" > /dev/null

runs=${KORRINET_BENCH_RUNS:-5}
[ "$runs" -ge 5 ] || runs=5
last_cpu=$(( $(nproc) - 1 ))
cpu=${KORRINET_BENCH_CPU:-$last_cpu}
# The host plays on two workers beside its supervisor and the parent's consumer: three CPUs.
play_cpus="$(( cpu >= 2 ? cpu - 2 : 0 ))-$cpu"

host=build/korrinet_dec
parent=build/korrinet_parent
limit=build/bench/limit
shim=$PWD/build/bench/hwy_timer_shim.so
media=build/bench-media
work=$media/work
mkdir -p "$media" "$work" "$work/home"

# ---- the four files, made once
generate() {
  local name=$1; shift
  [ -s "$media/$name" ] && return
  echo "generating $name"
  ffmpeg -nostdin -y -loglevel error "$@" "$media/tmp-$name"
  mv "$media/tmp-$name" "$media/$name"
}
tone="sine=frequency=440:sample_rate=48000:duration=20"
generate a.mp4 -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=20" -f lavfi -i "$tone" \
  -vf "noise=alls=6:allf=t" -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p \
  -c:a aac -b:a 128k -ac 2
generate b.ts -f lavfi -i "testsrc2=size=720x576:rate=50:duration=20" -f lavfi -i "$tone" \
  -vf "noise=alls=6:allf=t,tinterlace=mode=interleave_top,setfield=tff" \
  -c:v mpeg2video -flags +ilme+ildct -top 1 -b:v 6M -maxrate 8M -bufsize 2M \
  -c:a mp2 -b:a 192k -ac 2
generate c.webm -f lavfi -i "testsrc2=size=1280x720:rate=30:duration=20" -f lavfi -i "$tone" \
  -vf "noise=alls=6:allf=t" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 2M \
  -c:a libopus -b:a 128k -ac 2
generate d.avi -f lavfi -i "testsrc2=size=640x360:rate=25:duration=20" \
  -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=20" \
  -vf "noise=alls=6:allf=t" -c:v mpeg4 -q:v 4 -c:a libmp3lame -b:a 128k -ac 2
files=(a.mp4 b.ts c.webm d.avi)
# The seek cost: 120 s of 720p H.264 beside a 5 s AAC track, the sound the first stream, and the
# same pictures without the sound; probed at 110 s and played from 110 s. The streams are copied
# into NUT from an encoded file, which leaves the sound's last packets before the pictures at
# 110 s: the audio input finds no packet after that landing.
generate seek_source.mkv -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=5" \
  -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=120" -map 0:a -map 1:v \
  -c:v libx264 -preset veryfast -crf 23 -g 50 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2
generate seek_sound.nut -i "$media/seek_source.mkv" -map 0 -c copy
generate seek_silent.nut -i "$media/seek_source.mkv" -map 0:v -c copy
seek_files=(seek_sound.nut seek_silent.nut)
seek_us=110000000
# Intra refresh: 120 s of 720p H.264 in TS with MP2 sound the whole length, whose only key picture
# is the first, so that every seek lands on a recovery point; beside it the same pictures with a
# key picture every 2 s. Probed at each of refresh_probe_s and played from seek_us.
refresh_input=(-f lavfi -i "testsrc2=size=1280x720:rate=25:duration=120"
  -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=120")
refresh_codecs=(-c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p -c:a mp2 -b:a 192k -ac 2)
generate seek_refresh.ts "${refresh_input[@]}" "${refresh_codecs[@]}" -x264-params intra-refresh=1:keyint=50
generate seek_keyed.ts "${refresh_input[@]}" "${refresh_codecs[@]}" -g 50
refresh_files=(seek_refresh.ts seek_keyed.ts)
refresh_probe_s=(30 60 110)
# 10 s at 25 and 60 pictures/s, small and large, for the slot table.
for size in 320x240 1280x720; do
  for rate in 25 60; do
    generate "slots-$size-$rate.mp4" -f lavfi -i "testsrc2=size=$size:rate=$rate:duration=10" \
      -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=10" \
      -vf "noise=alls=6:allf=t" -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2
  done
done

# ---- the commands measured; each takes the media file
out_width=1280
out_height=720
out_rate=44100
out_channels=2
# Each *_args function sets the array args for the media file $1.
# The same conversion by the ffmpeg tool, every stage on one thread, both outputs discarded.
ffmpeg_play_args() {
  args=(-nostdin -loglevel error -threads 1 -i "$1" -filter_threads 1
    -map 0:v:0 -vf "scale=$out_width:$out_height:flags=bicubic,format=bgra" -fps_mode passthrough
    -c:v rawvideo -threads 1 -f rawvideo -y /dev/null
    -map 0:a:0 -ar "$out_rate" -ac "$out_channels" -c:a pcm_s16le -threads 1 -f s16le -y /dev/null)
}
host_play_args() {
  args=(play "$1" --width "$out_width" --height "$out_height" --rate "$out_rate" --channels "$out_channels")
}
limit_args() { args=("$1" "$out_width" "$out_height" "$out_rate" "$out_channels"); }

# Every measured process runs under timer, which appends "wall user system peak-KiB" to $times.
times=$PWD/$work/times.txt
timer=(/usr/bin/time -a -o "$times" -f "%e %U %S %M")
# The parent starts a wrapper $1 in the place of the host $2, so the host's own figures are taken
# apart from the parent's.
timed_wrapper() {
  printf '#!/usr/bin/env bash\nexec %s %q "$@"\n' "${timer[*]@Q}" "$2" > "$1"
  chmod +x "$1"
}
host_wrapper=$PWD/$work/timed_host.sh
timed_wrapper "$host_wrapper" "$PWD/$host"
# The hosts of the seek cost, by name, and their wrappers.
seek_hosts=(this)
declare -A seek_wrappers=([this]=$host_wrapper)
if [ -n "$other_host" ]; then
  seek_hosts+=(other)
  seek_wrappers[other]=$PWD/$work/timed_other_host.sh
  timed_wrapper "${seek_wrappers[other]}" "$other_host"
fi

run_host_play() {
  host_play_args "$1"
  taskset -c "$play_cpus" "$parent" "${args[@]}" --host "$host_wrapper"
}
run_ffmpeg_play() {
  ffmpeg_play_args "$1"
  taskset -c "$cpu" "${timer[@]}" ffmpeg "${args[@]}"
}
run_limit() {
  limit_args "$1"
  taskset -c "$cpu" "${timer[@]}" "$limit" "${args[@]}"
}
run_host_probe() {
  taskset -c "$cpu" "$parent" probe "$1" --start 10000000 --picture "$work/host.bmp" --host "$host_wrapper"
}
# The seek rows take the file, the position in µs and the host's wrapper.
run_host_seek_probe() {
  taskset -c "$cpu" "$parent" probe "$1" --start "$2" --picture "$work/host.bmp" --host "$3"
}
run_host_seek_play() {
  host_play_args "$1"
  taskset -c "$play_cpus" "$parent" "${args[@]}" --start "$2" --host "$3"
}
# What a parent would run instead of the probe: the description, then the picture at 10 s.
run_ffmpeg_probe() {
  taskset -c "$cpu" "${timer[@]}" ffprobe -v error -show_format -show_streams "$1" > /dev/null &&
    taskset -c "$cpu" "${timer[@]}" ffmpeg -nostdin -loglevel error -threads 1 -ss 10 -i "$1" \
      -filter_threads 1 -frames:v 1 -pix_fmt bgra -threads 1 -y "$work/ffmpeg.bmp"
}

# One run of row $1 on file $3 (with the row's further arguments after it), appended to the samples
# file $2 as "wall CPU peak-MiB": the sums of the timed processes' wall and CPU seconds and the
# largest peak among them. The parent's play task probes the file first, so for host_play and
# host_seek_play only the last process, the play run, counts. The run's output is kept in
# $2.log, and appended to $2.logs.
measure() {
  local row=$1 samples=$2 file=$3 log=$work/last.log
  shift 3
  : > "$times"
  if ! HOME=$PWD/$work/home "run_$row" "$file" "$@" > "$log" 2>&1; then
    echo "failed: $row $file" >&2
    cat "$log" >&2
    exit 1
  fi
  local timed=$times
  if [ "$row" = host_play ] || [ "$row" = host_seek_play ]; then
    tail -n 1 "$times" > "$times.last"
    timed=$times.last
  fi
  awk '/^[0-9.]+ [0-9.]+ [0-9.]+ [0-9]+$/ { w += $1; c += $2 + $3; if ($4 > m) m = $4; n++ }
       END { if (n == 0) exit 1; printf "%.2f %.2f %.1f\n", w, c, m / 1024 }' "$timed" >> "$samples" ||
    { echo "no timing for $row $file" >&2; cat "$log" >&2; exit 1; }
  cp "$log" "$samples.log"
  cat "$log" >> "$samples.logs"
}

# "median (min-max)" of column $2 of the file $1, and the median alone.
summary() {
  sort -g -k "$2,$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'
}
median() {
  sort -g -k "$2,$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    printf "%.6f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
# Ratio of the medians of column $3 of rows $1 and $2 for the current file.
row_ratio() { ratio "$(median "$work/$file.$1.samples" "$3")" "$(median "$work/$file.$2.samples" "$3")"; }

rows=(host_play ffmpeg_play limit host_probe ffmpeg_probe)
seek_rows=(host_seek_probe host_seek_play)
rm -f "$work"/*.samples "$work"/*.samples.log "$work"/*.samples.logs
if [ "$measure_files" = 1 ]; then
echo "measuring $runs runs of each command per file, alternating; pinned to CPU $cpu (host play: $play_cpus)"
for file in "${files[@]}"; do
  for _ in $(seq "$runs"); do
    for row in "${rows[@]}"; do
      measure "$row" "$work/$file.$row.samples" "$media/$file"
    done
  done
done

echo
echo "Play: ${out_width}x$out_height BGRA at the source frame interval, $out_rate Hz s16, $out_channels channels;"
echo "probe: at 10 s. Median (min-max) of $runs runs; host figures are the host process's own."
printf "%-7s %-13s %-20s %-20s %-20s %s\n" file command "wall s" "CPU s" "peak RSS MiB" delivered
for file in "${files[@]}"; do
  for row in "${rows[@]}"; do
    samples=$work/$file.$row.samples
    case $row in
      limit) delivered=$(tail -n 1 "$samples.log") ;;
      host_play) delivered=$(grep -E "^  (PCM|display queue|distinct pictures):" "$samples.log" |
                               sed -e 's/^  //' -e 's/ (.*//' -e 's/,.*//' | tr '\n' ' ' || true) ;;
      *) delivered= ;;
    esac
    printf "%-7s %-13s %-20s %-20s %-20s %s\n" "$file" "$row" "$(summary "$samples" 1)" \
      "$(summary "$samples" 2)" "$(summary "$samples" 3)" "$delivered"
  done
done

echo
echo "Ratios of the medians (wall / CPU); goals: play wall host/ffmpeg <= 1, probe wall host/peer <= 0.3"
printf "%-7s %-16s %-16s %-16s\n" file host/limit host/ffmpeg "probe host/peer"
for file in "${files[@]}"; do
  printf "%-7s %-16s %-16s %-16s\n" "$file" \
    "$(row_ratio host_play limit 1) / $(row_ratio host_play limit 2)" \
    "$(row_ratio host_play ffmpeg_play 1) / $(row_ratio host_play ffmpeg_play 2)" \
    "$(row_ratio host_probe ffmpeg_probe 1) / $(row_ratio host_probe ffmpeg_probe 2)"
done

fi

# ---- the seek cost, each round running every command once with each host in turn
if [ "$measure_seeks" = 1 ]; then
echo
echo "measuring the seek cost, $runs runs of each command per host, alternating; probes pinned to CPU $cpu,"
echo "play runs to $play_cpus; load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "  this: $PWD/$host"
[ -z "$other_host" ] || echo "  other: $other_host"
for _ in $(seq "$runs"); do
  for name in "${seek_hosts[@]}"; do
    wrapper=${seek_wrappers[$name]}
    for file in "${seek_files[@]}"; do
      for row in "${seek_rows[@]}"; do
        measure "$row" "$work/$name.$file.$row.samples" "$media/$file" "$seek_us" "$wrapper"
      done
    done
    for file in "${refresh_files[@]}"; do
      for position in "${refresh_probe_s[@]}"; do
        measure host_seek_probe "$work/$name.$file.probe$position.samples" "$media/$file" "${position}000000" \
          "$wrapper"
      done
      measure host_seek_play "$work/$name.$file.play.samples" "$media/$file" "$seek_us" "$wrapper"
    done
  done
done
echo "load average after: $(cut -d ' ' -f 1-3 /proc/loadavg)"

echo
echo "Seek cost: probe at $((seek_us / 1000000)) s, play from there to the end; the same pictures with a"
echo "5 s sound track that ended long before, and without it. Median (min-max) of $runs runs, host process."
printf "%-6s %-18s %-16s %-20s %-20s\n" host file command "wall s" "CPU s"
for name in "${seek_hosts[@]}"; do
  for file in "${seek_files[@]}"; do
    for row in "${seek_rows[@]}"; do
      samples=$work/$name.$file.$row.samples
      printf "%-6s %-18s %-16s %-20s %-20s\n" "$name" "$file" "$row" "$(summary "$samples" 1)" \
        "$(summary "$samples" 2)"
    done
  done
done
for name in "${seek_hosts[@]}"; do
  for row in "${seek_rows[@]}"; do
    echo "$name $row, with sound / without: wall $(ratio "$(median "$work/$name.seek_sound.nut.$row.samples" 1)" \
      "$(median "$work/$name.seek_silent.nut.$row.samples" 1)")"
  done
done

echo
echo "Seek cost, intra refresh: 120 s of 1280x720 H.264 at 25/s in TS with MP2 sound, its only key"
echo "picture the first, beside the same pictures with a key picture every 2 s; probed at each"
echo "position, played from $((seek_us / 1000000)) s to the end. Median (min-max) of $runs runs, host process;"
echo "delivered: probes that reported seek_succeeded 1, the play runs' distinct pictures (min-max)."
refresh_commands=()
for position in "${refresh_probe_s[@]}"; do refresh_commands+=("probe$position"); done
refresh_commands+=(play)
# "probe 30 s" or "play from 110 s" for the command $1.
refresh_command_name() {
  case $1 in
    probe*) echo "probe ${1#probe} s" ;;
    play) echo "play from $((seek_us / 1000000)) s" ;;
  esac
}
# What the runs in the samples file $1 delivered, from their output.
refresh_delivered() {
  case $1 in
    *.play.samples) grep -E '^  distinct pictures:' "$1.logs" | awk '{ p = $3 + 0
                      if (NR == 1 || p < lo) lo = p; if (p > hi) hi = p } END { printf "%d-%d pictures", lo, hi }' ;;
    *) echo "$(grep -c 'seek_succeeded 1' "$1.logs")/$(wc -l < "$1") seek_succeeded" ;;
  esac
}
printf "%-6s %-16s %-18s %-20s %-20s %s\n" host file command "wall s" "CPU s" delivered
for name in "${seek_hosts[@]}"; do
  for file in "${refresh_files[@]}"; do
    for command in "${refresh_commands[@]}"; do
      samples=$work/$name.$file.$command.samples
      printf "%-6s %-16s %-18s %-20s %-20s %s\n" "$name" "$file" "$(refresh_command_name "$command")" \
        "$(summary "$samples" 1)" "$(summary "$samples" 2)" "$(refresh_delivered "$samples")"
    done
  done
done
echo "Intra refresh / key pictures, wall of the medians (goal: within about 2)"
for name in "${seek_hosts[@]}"; do
  for command in "${refresh_commands[@]}"; do
    echo "  $name $(refresh_command_name "$command"):" \
      "$(ratio "$(median "$work/$name.seek_refresh.ts.$command.samples" 1)" \
        "$(median "$work/$name.seek_keyed.ts.$command.samples" 1)")"
  done
done
if [ -n "$other_host" ]; then
  echo "Other host / this host, wall of the medians"
  for file in "${refresh_files[@]}"; do
    for command in "${refresh_commands[@]}"; do
      echo "  $file $(refresh_command_name "$command"): $(ratio "$(median "$work/other.$file.$command.samples" 1)" \
        "$(median "$work/this.$file.$command.samples" 1)")"
    done
  done
  for file in "${seek_files[@]}"; do
    for row in "${seek_rows[@]}"; do
      echo "  $file $row: $(ratio "$(median "$work/other.$file.$row.samples" 1)" \
        "$(median "$work/this.$file.$row.samples" 1)")"
    done
  done
fi
fi

# ---- pictures at every slot count. A prompt consumer copies every picture out and frees its slot
# at the picture's first entry; a paced one takes one entry per output interval and keeps the shown
# picture's slot until an entry names another. Each run appends "pictures/s empty-instants" to the
# samples file $1: the distinct pictures over the play run's time, and the output instants that
# found no entry.
slot_run() {
  local samples=$1 file=$2 slots=$3 log=$work/slots.log
  shift 3
  if ! HOME=$PWD/$work/home taskset -c "$play_cpus" "$parent" play "$media/$file" --slots "$slots" --copy "$@" \
    > "$log" 2>&1; then
    echo "failed: play $file with $slots slots $*" >&2
    cat "$log" >&2
    exit 1
  fi
  awk '/^  play run: / { s = $3 } /^  distinct pictures: / { p = $3 + 0 }
       /^  paced at / { e = $5 } END { if (s <= 0) exit 1; printf "%.1f %d\n", p / s, e }' "$log" >> "$samples" ||
    { echo "no play time for $file" >&2; cat "$log" >&2; exit 1; }
}
# The limit: the decoding and conversion alone, pictures over the wall time.
limit_rate() {
  local samples=$1 file=$2 log=$work/limit.log start end
  start=$(date +%s%N)
  taskset -c "$cpu" "$limit" "$media/$file" "${3%x*}" "${3#*x}" 48000 2 > "$log"
  end=$(date +%s%N)
  awk -v ns=$((end - start)) '{ printf "%.1f 0\n", $2 / (ns / 1e9) }' "$log" >> "$samples"
}
# "median (max)" of column $2 of the file $1.
median_max() {
  sort -g -k "$2,$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.1f (%.1f)", m, v[NR] }'
}

slot_counts=(2 4 8 16)
if [ "$measure_slots" = 1 ]; then
echo
echo "measuring $runs runs per slot count and file, alternating (play: $play_cpus, limit: CPU $cpu)"
for size in 320x240 1280x720; do
  for rate in 25 60; do
    file=slots-$size-$rate.mp4
    for _ in $(seq "$runs"); do
      for slots in "${slot_counts[@]}"; do slot_run "$work/$file.slots$slots.samples" "$file" "$slots"; done
      slot_run "$work/$file.paced.samples" "$file" 4 --paced
      limit_rate "$work/$file.limit.samples" "$file" "$size"
    done
  done
done

echo
echo "Pictures per second delivered to a prompt consumer, median (max) of $runs runs of 10 s of H.264;"
echo "the limit is bench/limit's decoding and conversion alone. Paced: 4 slots, one entry per output"
echo "interval, the instants without an entry, median (max)."
printf "%-9s %-4s %-16s %-16s %-16s %-16s %-16s %s\n" size rate "2 slots" "4 slots" "8 slots" "16 slots" limit \
  "paced empty"
for size in 320x240 1280x720; do
  for rate in 25 60; do
    file=slots-$size-$rate.mp4
    printf "%-9s %-4s" "$size" "$rate"
    for slots in "${slot_counts[@]}"; do printf " %-16s" "$(median_max "$work/$file.slots$slots.samples" 1)"; done
    printf " %-16s %s\n" "$(median_max "$work/$file.limit.samples" 1)" \
      "$(median_max "$work/$file.paced.samples" 2 | sed 's/\.0//g')"
  done
done
echo
echo "Goals: 2 slots at least 0.90 of 16; no 4-slot run slower than half its median rate; paced 0 empty"
printf "%-9s %-4s %-12s %-20s %s\n" size rate "2/16 slots" "4 slots slowest/med" "paced empty, max"
for size in 320x240 1280x720; do
  for rate in 25 60; do
    file=slots-$size-$rate.mp4
    two=$(median "$work/$file.slots2.samples" 1)
    sixteen=$(median "$work/$file.slots16.samples" 1)
    four=$(median "$work/$file.slots4.samples" 1)
    slowest=$(sort -g "$work/$file.slots4.samples" | head -n 1 | cut -d ' ' -f 1)
    empty=$(sort -g -k 2,2 "$work/$file.paced.samples" | tail -n 1 | cut -d ' ' -f 2)
    printf "%-9s %-4s %-12s %-20s %s\n" "$size" "$rate" "$(ratio "$two" "$sixteen")" "$(ratio "$slowest" "$four")" \
      "$empty"
  done
done

fi

if [ "$measure_counts" = 1 ]; then
  # ---- instruction counts for file (d): every thread of a process counted. The parent starts the
  # host under callgrind through a wrapper, so the parent itself runs natively; of the two host
  # processes of its play task (the probe, then the play run) the larger count is the play run's.
  echo
  echo "Instructions under callgrind, file d.avi, all threads of the process"
  callgrind_dir=$PWD/$work/callgrind
  rm -rf "$callgrind_dir"
  mkdir -p "$callgrind_dir"
  grind=(env "LD_PRELOAD=$shim" valgrind --tool=callgrind)
  grind_wrapper=$callgrind_dir/grind_host.sh
  printf '#!/usr/bin/env bash\nexec %s --callgrind-out-file=%q %q "$@" 2>> %q\n' "${grind[*]@Q}" \
    "$callgrind_dir/host.%p" "$PWD/$host" "$callgrind_dir/host.log" > "$grind_wrapper"
  chmod +x "$grind_wrapper"
  grind() {
    local name=$1
    shift
    "${grind[@]}" --callgrind-out-file="$callgrind_dir/$name.%p" "$@" > "$callgrind_dir/$name.log" 2>&1 ||
      { echo "callgrind failed: $*" >&2; tail -n 20 "$callgrind_dir/$name.log" >&2; exit 1; }
  }
  # The largest instruction total among the callgrind files of run $1.
  instructions() {
    local file total largest=0
    for file in "$callgrind_dir/$1".[0-9]*; do
      total=$(awk '/^summary:/ { print $2 }' "$file")
      [ "${total:-0}" -gt "$largest" ] && largest=$total
    done
    echo "$largest"
  }
  d=$media/d.avi
  host_play_args "$d"
  HOME=$PWD/$work/home "$parent" "${args[@]}" --host "$grind_wrapper" > "$callgrind_dir/parent.log" 2>&1 ||
    { echo "callgrind failed: host play" >&2; tail -n 20 "$callgrind_dir/parent.log" "$callgrind_dir/host.log" >&2; exit 1; }
  ffmpeg_play_args "$d"
  grind ffmpeg ffmpeg "${args[@]}"
  limit_args "$d"
  grind limit "$limit" "${args[@]}"
  host_ir=$(instructions host)
  ffmpeg_ir=$(instructions ffmpeg)
  limit_ir=$(instructions limit)
  printf "%-8s %16s\n" host "$host_ir" ffmpeg "$ffmpeg_ir" limit "$limit_ir"
  echo "host/limit $(ratio "$host_ir" "$limit_ir") (goal <= 1.02), host/ffmpeg $(ratio "$host_ir" "$ffmpeg_ir") (goal <= 0.85)"
fi
