#!/usr/bin/env bash
# compare_x11grab.sh: how much of its speed glxgears keeps while Vorna records it, against
# ffmpeg's x11grab recording the same screen with libx264. Run by hand on a quiet machine:
#
#   bench/compare_x11grab.sh [--build DIR] [--before DIR] [--seconds S] [--rounds N] [--quick]
#                            [--sizes "WxH ..."] [--load none|spin|build] [--load-command CMD]
#                            [--sound] [--replay N] [--glmark-rounds N] [--vkcube N]
#                            [--vkcube-wayland N]
#
# For each size it starts one Xvfb of exactly that size, lets glxgears run on it for a while
# uncounted (a fresh server and driver run slower at first), then runs rounds of four phases, one
# after the other: glxgears alone, glxgears recorded by Vorna (vorna run, F8 pressed through
# XTEST, FPS 30, default output settings into a temporary directory), glxgears recorded by
# `ffmpeg -f x11grab -framerate 30 ... -c:v libx264 -preset ultrafast -crf 23`, and glxgears
# alone again. Every other round runs x11grab before Vorna, so that a machine that drifts
# favours neither. glxgears prints "N frames in 5.0 seconds" every five seconds; a phase's frame
# rate is the median of the windows that lie wholly inside it (after a one-second settling
# margin), over all rounds. Default: 3 rounds of 60 s phases; --quick: 16 s phases.
#
# Beside the frame rates, which a machine busy with other work makes meaningless, each phase
# records figures that hold up under load, from /proc: the CPU time of glxgears (every thread),
# of its main thread, of the recorder or ffmpeg and of Xvfb; the time glxgears' main thread spent
# blocked (neither running nor waiting for a CPU: /proc/TID/schedstat) and waiting for a CPU, per
# frame drawn; the time the recorder's threads waited for a CPU; and the machine's pressure
# stall time (/proc/pressure: cpu, io, memory). Vorna's frames dropped are counted from its own
# "Vorna wrote N frames (M dropped)" line.
#
# --before DIR adds a phase to each round, vkcube's too: Vorna from another build (the one before a change),
# in turns with this build's, so that before and after are compared within one run.
#
# --load KIND runs a load beside every phase of a size, in a session of its own as a build in
# another terminal would run: `spin`, one busy loop per core; `build`, a two-job make of a C++
# project the script writes (template-heavy units compiled with -O2 -flto, then linked with
# link-time optimisation in two jobs), again and again: many short processes, gigabytes of
# memory at the link, and object files written. --load-command CMD runs CMD again and again
# instead. The report's drops are the figure to read under load (at most 2% is the goal).
#
# --sound records sound too, from a PulseAudio of the script's own (a null sink, the default):
# Vorna with AUDIO = desktop, x11grab with `-f pulse -i default -c:a libopus`. Without it,
# neither records sound (AUDIO = none).
#
# --replay N adds a fifth phase to each round: glxgears under `vorna run` with REPLAY = N (the
# replay buffer encoding from the first frame, no key pressed), then `vorna save` at its end; the
# row gives glxgears' rate, the clip's frames and bytes, and the server's memory then.
#
# Then glmark2, a third-party benchmark, at 1280x720 with its build, texture and shading scenes:
# its score alone and while Vorna records it (vorna run --record, from the first frame to its
# exit), in turns, --glmark-rounds N times each (default 3; 0 leaves it out).
# --vkcube N adds vkcube (Vulkan, on lavapipe) at 1280x720, immediate present mode: the time it
# takes for --vkcube-frames frames (default 3000) alone, recorded by Vorna (vorna run --record:
# vkcube reads its keys through XCB) and recorded by x11grab, in turns, N rounds each.
# --vkcube-wayland N: vkcube-wayland on a headless sway (wlroots' headless backend, pixman
# renderer, a 1280x720 output, run as nobody as the tests run it) beside vkcube on Xvfb, both at
# 1280x720 in mailbox present mode (Mesa's Wayland WSI offers no immediate mode), each alone and
# under `vorna run --record`, the four in turns (every other round in reverse), N rounds; each
# recording is checked with ffprobe (frames, size).
# Needs: Xvfb, glxgears (mesa-utils), glmark2 (glmark2-x11), ffmpeg and ffprobe, vkcube
# (vulkan-tools) for --vkcube, vkcube-wayland, sway and setpriv for --vkcube-wayland, and a build
# with bin/vorna and bin/vorna-xkey (default: ./build).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build="$repo/build"
seconds=60
rounds=3
before=""
load=none
load_command=""
sizes="1280x720 1920x1080"
glmark_rounds=3
glmark_size=1280x720
vkcube_rounds=0
vkcube_frames=3000
vkcube_size=1280x720
wayland_rounds=0
sound=false
replay=0
warmup=4
margin=1

args="$*"
while (($#)); do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --before) before=$(cd "$2" && pwd); shift 2 ;;
    --load) load=$2; shift 2 ;;
    --load-command) load=command load_command=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --quick) seconds=16; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --glmark-rounds) glmark_rounds=$2; shift 2 ;;
    --sound) sound=true; shift ;;
    --vkcube) vkcube_rounds=$2; shift 2 ;;
    --vkcube-frames) vkcube_frames=$2; shift 2 ;;
    --vkcube-wayland) wayland_rounds=$2; shift 2 ;;
    --replay) replay=$2; shift 2 ;;
    -h|--help) sed -n '2,60p' "$0"; exit 0 ;;
    *) echo "compare_x11grab.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

case "$load" in
  none | spin | build | command) ;;
  *) echo "compare_x11grab.sh: --load takes none, spin or build, not $load" >&2; exit 2 ;;
esac
vorna="$build/bin/vorna"
xkey="$build/bin/vorna-xkey"
for tool in "$vorna" "$xkey" ${before:+"$before/bin/vorna"}; do
  [ -x "$tool" ] || { echo "compare_x11grab.sh: $tool is missing; build first or pass --build" >&2; exit 1; }
done
for tool in Xvfb glxgears glmark2 ffmpeg ffprobe; do
  command -v "$tool" >/dev/null || { echo "compare_x11grab.sh: $tool is not installed" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/compare-x11grab-XXXXXX)
xpid=""
gears=""
grab=""
keeper=""
sway=""
loader=""
# The load beside the phases (--load). It runs in a session of its own, as a build started in
# another terminal does, and is stopped by its process group.
write_build_load() {  # DIR: a small C++ project that is slow to build and link
  local dir=$1 unit
  mkdir -p "$dir"
  for unit in 1 2 3 4; do
    {
      printf '#include <algorithm>\n#include <functional>\n#include <map>\n#include <regex>\n'
      printf '#include <string>\n#include <tuple>\n#include <vector>\n'
      for n in $(seq 40); do
        printf 'template <int N> std::map<std::string, std::vector<std::tuple<int, double, std::string>>> f%s_%s(const std::string &s) {\n' "$unit" "$n"
        printf '  std::map<std::string, std::vector<std::tuple<int, double, std::string>>> m;\n'
        printf '  std::regex r("([a-z]+)([0-9]*)" + std::to_string(N));\n'
        printf '  for (std::sregex_iterator i(s.begin(), s.end(), r), e; i != e; ++i) m[(*i)[1]].emplace_back(N, 1.5 * N, (*i)[2]);\n'
        printf '  for (auto &kv : m) std::sort(kv.second.begin(), kv.second.end());\n'
        printf '  return m;\n}\n'
        printf 'std::function<size_t(const std::string &)> g%s_%s = [](const std::string &s) { return f%s_%s<%s>(s).size(); };\n' \
          "$unit" "$n" "$unit" "$n" "$n"
      done
      printf 'size_t unit%s(const std::string &s) { size_t t = 0;' "$unit"
      for n in $(seq 40); do printf ' t += g%s_%s(s);' "$unit" "$n"; done
      printf ' return t; }\n'
    } >"$dir/unit$unit.cpp"
  done
  printf '#include <cstdio>\n#include <string>\n' >"$dir/main.cpp"
  for unit in 1 2 3 4; do printf 'size_t unit%s(const std::string &);\n' "$unit" >>"$dir/main.cpp"; done
  printf 'int main(int argc, char **argv) { std::string s(argc > 1 ? argv[1] : "ab1 cd2");\n' >>"$dir/main.cpp"
  printf '  std::printf("%%zu\\n", unit1(s) + unit2(s) + unit3(s) + unit4(s)); }\n' >>"$dir/main.cpp"
  printf '%s\n' 'CXXFLAGS = -std=c++17 -O2 -flto' 'OBJS = main.o unit1.o unit2.o unit3.o unit4.o' \
    'heavy: $(OBJS)' '	$(CXX) $(CXXFLAGS) -flto=2 -o $@ $(OBJS)' \
    '%.o: %.cpp' '	$(CXX) $(CXXFLAGS) -c -o $@ $<' >"$dir/Makefile"
}

start_load() {
  local command
  case "$load" in
    none) return ;;
    spin) command="for i in \$(seq $(nproc)); do while :; do :; done & done; wait" ;;
    build)
      [ -f "$tmp/load/Makefile" ] || write_build_load "$tmp/load"
      command="cd '$tmp/load' && while :; do make -s -B -j2 heavy >/dev/null 2>&1; done"
      ;;
    command) command="while :; do $load_command; done" ;;
  esac
  setsid bash -c "$command" </dev/null >/dev/null 2>&1 &
  loader=$!
}

stop_load() {
  [ -n "$loader" ] || return 0
  kill -- "-$loader" 2>/dev/null || true
  wait "$loader" 2>/dev/null || true
  loader=""
}

cleanup() {
  stop_load
  for pid in $grab $gears $xpid $keeper $sway; do kill "$pid" 2>/dev/null || true; done
  if $sound; then pulseaudio --kill 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Every phase runs with the same environment: software GL, no wait for a vertical blank, and a
# HOME whose Vorna configuration writes into the temporary directory at 30 frames a second.
mkdir -p "$tmp/home/.vorna" "$tmp/out"
audio=none
$sound && audio=desktop
printf 'OUTPUT = file://%s/out/\nFPS = 30\nAUDIO = %s\n' "$tmp" "$audio" >"$tmp/home/.vorna/conf"
# The replay phase reads REPLAY from a profile of its own; the other phases never name it.
mkdir -p "$tmp/home/.vorna/profiles"
printf 'REPLAY = %s\n' "$replay" >"$tmp/home/.vorna/profiles/replay"
export HOME="$tmp/home" LIBGL_ALWAYS_SOFTWARE=1 vblank_mode=0
unset VORNA
grab_sound=()
if $sound; then
  for tool in pulseaudio pactl parec; do
    command -v "$tool" >/dev/null || { echo "compare_x11grab.sh: --sound needs $tool" >&2; exit 1; }
  done
  mkdir -m 0700 "$tmp/runtime"
  export XDG_RUNTIME_DIR="$tmp/runtime"
  unset PULSE_SERVER PULSE_SINK PULSE_SOURCE
  pulseaudio --daemonize=yes --exit-idle-time=-1 --system=false -n --disable-shm=yes \
    --load=module-native-protocol-unix "--load=module-null-sink sink_name=speakers" 2>"$tmp/pulse.log" ||
    { echo "compare_x11grab.sh: pulseaudio did not start" >&2; cat "$tmp/pulse.log" >&2; exit 1; }
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  pactl set-default-sink speakers
  # A null sink mixes in two-second blocks until some stream asks for less: a listener with a
  # 10 ms latency keeps it mixing as a sound card's sink does.
  parec --latency-msec=10 --device speakers.monitor --raw >/dev/null 2>&1 &
  keeper=$!
  grab_sound=(-f pulse -i default -c:a libopus -b:a 128k)
fi

now() { printf '%s\n' "$EPOCHREALTIME"; }

start_x() {  # WxH
  rm -f "$tmp/display"
  Xvfb -displayfd 3 -screen 0 "${1}x24" -nolisten tcp -noreset 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
  xpid=$!
  for _ in $(seq 200); do
    [ -s "$tmp/display" ] && break
    sleep 0.05
  done
  [ -s "$tmp/display" ] || { echo "compare_x11grab.sh: Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$tmp/display")"
}

stop_x() {
  kill "$xpid" 2>/dev/null || true
  wait "$xpid" 2>/dev/null || true
  xpid=""
}

# start_gears LOG WxH [launcher...]: glxgears at 0,0 filling the screen; each line of its output
# goes to LOG behind the time it arrived.
start_gears() {
  local log=$1 size=$2
  shift 2
  : >"$log"
  "$@" glxgears -geometry "${size}+0+0" \
    > >(while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done >>"$log") \
    2>"$log.stderr" &
  gears=$!
}

stop_gears() {
  kill "$gears" 2>/dev/null || true
  wait "$gears" 2>/dev/null || true
  gears=""
  sleep 0.2  # the time stamper drains the pipe
}

# windows LOG FROM TO NAME: adds the frame rate of every window wholly inside [FROM, TO] to
# NAME's list, one a line.
windows() {
  awk -v from="$2" -v to="$3" '
    $3 == "frames" && $4 == "in" {
      end = $1; len = $5
      if (end - len >= from && end <= to) printf "%.3f\n", $2 / len
    }' "$1" >>"$tmp/$4.windows"
}

# probe FILE: frames, duration (s) and size (bytes) of a recording, as ffprobe reads it.
probe() {
  local frames duration
  frames=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$1" | head -n1)
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$1" | head -n1)
  printf '%s %s %s\n' "${frames:-0}" "${duration:-0}" "$(stat -c %s "$1")"
}

since() {  # T: T plus the settling margin
  awk -v t="$1" -v m="$margin" 'BEGIN { printf "%.6f", t + m }'
}

clk_tck=$(getconf CLK_TCK)

# cpu_of PID: the CPU time of a process, every thread of it, in seconds (0 when it is gone).
cpu_of() {
  if [ -z "$1" ] || [ ! -r "/proc/$1/stat" ]; then echo 0; return; fi
  sed 's/.*) //' "/proc/$1/stat" | awk -v hz="$clk_tck" '{ printf "%.2f\n", ($12 + $13) / hz }'
}

# run_wait_of PID TID: the ns thread TID of PID has run, and waited for a CPU.
run_wait_of() {
  awk '{ print $1, $2; found = 1 } END { if (!found) print 0, 0 }' "/proc/$1/task/$2/schedstat" 2>/dev/null || echo "0 0"
}

# waits_of PID: the ns the threads of PID have waited for a CPU, all together.
waits_of() {
  if [ -z "$1" ] || [ ! -d "/proc/$1/task" ]; then echo 0; return; fi
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ w += $2 } END { printf "%.0f\n", w }'
}

# pressure: the machine's stall time so far (us) for cpu, io and memory (0 where the kernel
# keeps none).
pressure() {
  local r
  for r in cpu io memory; do
    awk '/^some/ { sub("total=", "", $5); v = $5 } END { printf "%.0f ", v }' "/proc/pressure/$r" 2>/dev/null || printf '0 '
  done
  echo
}

# recorder_of BUILD: the recording server of this script's HOME started from BUILD, if any.
recorder_of() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = vorna-recorder ] || continue
    case "$(readlink "$p/exe" 2>/dev/null)" in "$1"/*) ;; *) continue ;; esac
    grep -qz "^HOME=$HOME\$" "$p/environ" 2>/dev/null || continue
    echo "${p#/proc/}"
    return
  done
}

# snap RECORDER: one line of figures that add up over time: wall clock, glxgears' CPU, its main
# thread's run and wait ns, the recorder's (or ffmpeg's) CPU and wait ns, Xvfb's CPU, pressure.
snap() {
  echo "$(now) $(cpu_of "$gears") $(run_wait_of "$gears" "$gears") $(cpu_of "$1") $(waits_of "$1") $(cpu_of "$xpid") $(pressure)"
}

# account NAME LOG T0 T1 BEFORE AFTER: the differences of two snaps, with the frames glxgears
# drew meanwhile (the mean rate of its windows inside [T0, T1] times the seconds), as one line of
# NAME's figures: seconds, frames, glxgears CPU s, main thread CPU s, blocked s and CPU-wait s,
# recorder CPU s and CPU-wait s, Xvfb CPU s, pressure s (cpu, io, memory).
account() {
  local fps
  fps=$(awk -v from="$(since "$3")" -v to="$4" '
    $3 == "frames" && $4 == "in" && $1 - $5 >= from && $1 <= to { f += $2; s += $5 }
    END { printf "%.3f", (s > 0 ? f / s : 0) }' "$2")
  echo "$5 $6" | awk -v fps="$fps" '{
    wall = $11 - $1
    run = ($13 - $3) / 1e9; wait = ($14 - $4) / 1e9
    blocked = wall - run - wait
    printf "%.3f %.0f %.2f %.3f %.3f %.3f %.2f %.3f %.2f %.3f %.3f %.3f\n", wall, fps * wall, $12 - $2, run, blocked, wait,
      $15 - $5, ($16 - $6) / 1e9, $17 - $7, ($18 - $8) / 1e6, ($19 - $9) / 1e6, ($20 - $10) / 1e6
  }' >>"$tmp/$1.cpu"
}

phase_alone() {  # NAME SIZE
  local log="$tmp/$1.log" t0 t1 a b
  start_gears "$log" "$2"
  sleep "$warmup"
  a=$(snap "")
  t0=$(now)
  sleep "$seconds"
  t1=$(now)
  b=$(snap "")
  stop_gears
  windows "$log" "$(since "$t0")" "$t1" "$1"
  account "$1" "$log" "$t0" "$t1" "$a" "$b"
}

phase_vorna() {  # NAME BUILD SIZE: glxgears recorded by the Vorna of BUILD
  local name=$1 dir=$2 log="$tmp/$1.log" t0 t1 a b file recorder
  rm -f "$tmp"/out/*
  start_gears "$log" "$3" "$dir/bin/vorna" run --
  sleep "$warmup"
  "$dir/bin/vorna-xkey" --window-name glxgears F8
  sleep 0.5
  recorder=$(recorder_of "$dir")
  a=$(snap "$recorder")
  t0=$(now)
  sleep "$seconds"
  t1=$(now)
  b=$(snap "$recorder")
  "$dir/bin/vorna-xkey" --window-name glxgears F8
  # The client finishes the file when the second press reaches it, before the next frame.
  for _ in $(seq 100); do
    grep -q 'dropped' "$log.stderr" && break
    sleep 0.1
  done
  stop_gears
  windows "$log" "$(since "$t0")" "$t1" "$name"
  account "$name" "$log" "$t0" "$t1" "$a" "$b"
  file=$(ls "$tmp"/out/* 2>/dev/null | head -n1 || true)
  if [ -z "$file" ]; then
    echo "compare_x11grab.sh: $name: Vorna wrote no file; its messages:" >&2
    cat "$log.stderr" >&2
    return
  fi
  echo "$(probe "$file") $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')" >>"$tmp/$name.files"
  sed -nE 's/.*Vorna wrote ([0-9]+) frames \(([0-9]+) dropped\).*/\1 \2/p' "$log.stderr" | tail -n1 >>"$tmp/$name.drops"
  grep -hE 'dropped|idle CPU|CPU seconds' "$log.stderr" | sed "s/^/$name: /" >>"$tmp/vorna.messages" || true
}

phase_x11grab() {  # SIZE
  local log="$tmp/x11grab.log" t0 t1 a b file="$tmp/x11grab.mkv"
  rm -f "$file"
  start_gears "$log" "$1"
  sleep "$warmup"
  t0=$(now)
  ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -framerate 30 -video_size "$1" \
    -i "$DISPLAY" "${grab_sound[@]}" -c:v libx264 -preset ultrafast -crf 23 "$file" &
  grab=$!
  a=$(snap "$grab")
  sleep "$seconds"
  t1=$(now)
  b=$(snap "$grab")
  # ffmpeg ends a recording on SIGINT and finishes the file.
  kill -INT "$grab"
  wait "$grab" || true
  grab=""
  stop_gears
  windows "$log" "$(since "$t0")" "$t1" x11grab
  account x11grab "$log" "$t0" "$t1" "$a" "$b"
  echo "$(probe "$file") $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')" >>"$tmp/x11grab.files"
}

# server_rss: the resident memory of this script's recording server (it carries our HOME).
server_rss() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = vorna-recorder ] || continue
    grep -qz "^HOME=$HOME\$" "$p/environ" 2>/dev/null || continue
    awk '/^VmRSS:/ { printf "%.0f MiB\n", $2 / 1024 }' "$p/status"
    return
  done
  echo "unknown"
}

phase_replay() {  # SIZE
  local log="$tmp/replay.log" t0 t1 file rss
  rm -f "$tmp"/out/*
  start_gears "$log" "$1" "$vorna" run --profile replay --
  sleep "$warmup"
  t0=$(now)
  sleep "$seconds"
  t1=$(now)
  rss=$(server_rss)
  file=$("$vorna" save 2>>"$log.stderr" || true)
  stop_gears
  windows "$log" "$(since "$t0")" "$t1" replay
  if [ -z "$file" ] || [ ! -f "$file" ]; then
    echo "compare_x11grab.sh: vorna save wrote no clip; its messages:" >&2
    cat "$log.stderr" >&2
    return
  fi
  local clip
  clip=$(probe "$file")
  echo "$clip $(echo "$clip" | awk '{ print $2 }')" >>"$tmp/replay.files"
  echo "the server held $rss after $seconds s of REPLAY = $replay" >>"$tmp/replay.messages"
}

# median NAME: the median of NAME's windows and how many there are.
median() {
  sort -n "$tmp/$1.windows" 2>/dev/null | awk '
    { v[n++] = $1 }
    END {
      if (n == 0) { print "nan 0"; exit }
      m = (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2
      printf "%.1f %d\n", m, n
    }'
}

report() {  # SIZE
  local p phases="alone vorna x11grab alone-again"
  [ -n "$before" ] && phases="alone vorna before x11grab alone-again"
  ((replay > 0)) && phases="$phases replay"
  for p in $phases; do
    echo "$p $(median "$p") $(awk '{ f += $1; d += $2; b += $3; w += $4 } END { printf "%d %.3f %d %.3f", f, d, b, w }' "$tmp/$p.files" 2>/dev/null || echo "0 0 0 0")" \
      "$(awk '{ w += $1; d += $2 } END { printf "%d %d", w, d }' "$tmp/$p.drops" 2>/dev/null || echo "0 0")" \
      "$(awk '{ for (i = 1; i <= NF; i++) t[i] += $i } END { for (i = 1; i <= 12; i++) printf "%s ", t[i] + 0 }' "$tmp/$p.cpu" 2>/dev/null)"
  done | awk -v size="$1" -v seconds="$seconds" -v rounds="$rounds" -v phases="$phases" -v load="$load" \
    -v summary="$tmp/summary" '
    {
      fps[$1] = $2; win[$1] = $3; fr[$1] = $4; dur[$1] = $5; bytes[$1] = $6; wall[$1] = $7
      wrote[$1] = $8; drop[$1] = $9
      cw[$1] = $10; cf[$1] = $11; gcpu[$1] = $12; mrun[$1] = $13; mblk[$1] = $14; mwait[$1] = $15
      rcpu[$1] = $16; rwait[$1] = $17; xcpu[$1] = $18; pcpu[$1] = $19; pio[$1] = $20; pmem[$1] = $21
    }
    END {
      alone = (fps["alone"] + fps["alone-again"]) / 2
      printf "\n%s, %d rounds of %d s phases, load: %s; glxgears frame rate = median of its 5 s windows\n", size, rounds, seconds, load
      printf "%-12s %9s %8s %9s %10s %9s %11s %9s\n", "phase", "gears fps", "windows", "of alone", "frames", "expected", "bytes/s", "dropped"
      count = split(phases, order, " ")
      for (i = 1; i <= count; i++) {
        p = order[i]
        if (p == "vorna" || p == "before" || p == "x11grab" || p == "replay") {
          rateb = dur[p] > 0 ? bytes[p] / dur[p] : 0
          dropped = (p == "vorna" || p == "before") ? sprintf("%d", drop[p]) : "-"
          printf "%-12s %9.1f %8d %8.0f%% %10d %9.0f %11.0f %9s\n", p, fps[p], win[p], 100 * fps[p] / alone, fr[p], 30 * wall[p], rateb, dropped
        } else {
          printf "%-12s %9.1f %8d %8.0f%% %10s %9s %11s %9s\n", p, fps[p], win[p], 100 * fps[p] / alone, "-", "-", "-", "-"
        }
      }
      # Figures a busy machine leaves meaningful: CPU per frame drawn, the main thread blocked
      # (off the CPU, not waiting for one) and waiting for a CPU per frame, the recorder CPU per
      # 10 s of recording, and the pressure stall time per 10 s.
      printf "\n%-12s %11s %11s %11s %11s %13s %13s %10s %17s\n", "phase", "gears ms/fr", "main ms/fr", "blocked/fr",
        "cpu-wait/fr", "recorder s/10", "rec wait s/10", "Xvfb s/10", "stall cpu/io/mem"
      for (i = 1; i <= count; i++) {
        p = order[i]
        if (cw[p] <= 0 || cf[p] <= 0) continue
        rec = (p == "vorna" || p == "before" || p == "x11grab") ? sprintf("%.2f", 10 * rcpu[p] / cw[p]) : "-"
        rw = (p == "vorna" || p == "before" || p == "x11grab") ? sprintf("%.2f", 10 * rwait[p] / cw[p]) : "-"
        printf "%-12s %11.2f %11.2f %11.2f %11.2f %13s %13s %10.2f %5.1f/%4.1f/%4.1f\n", p, 1000 * gcpu[p] / cf[p],
          1000 * mrun[p] / cf[p], 1000 * mblk[p] / cf[p], 1000 * mwait[p] / cf[p], rec, rw, 10 * xcpu[p] / cw[p],
          10 * pcpu[p] / cw[p], 10 * pio[p] / cw[p], 10 * pmem[p] / cw[p]
      }
      bv = dur["vorna"] > 0 ? bytes["vorna"] / dur["vorna"] : 0
      bx = dur["x11grab"] > 0 ? bytes["x11grab"] / dur["x11grab"] : 0
      # (In awk a bare ">" among print arguments would redirect the output into a file.)
      printf "Vorna / x11grab: frame rate left to glxgears %.2fx, bytes per second %.2fx\n", fps["vorna"] / fps["x11grab"], (bx > 0 ? bv / bx : 0)
      if (fps["before"] > 0)
        printf "This build / --before: frame rate left to glxgears %.2fx; glxgears CPU per frame %.2fx; recorder CPU %.2fx\n",
          fps["vorna"] / fps["before"], (gcpu["before"] > 0 ? (gcpu["vorna"] / cf["vorna"]) / (gcpu["before"] / cf["before"]) : 0),
          (rcpu["before"] > 0 ? (rcpu["vorna"] / cw["vorna"]) / (rcpu["before"] / cw["before"]) : 0)
      shown = drop["vorna"] + wrote["vorna"]
      row = sprintf("| %s | %s | %d | %.0f%% | %.0f%% | **%.2fx** | %d of %d (%.1f%%) | %.2fx |", size, load, rounds,
        100 * fps["vorna"] / alone, 100 * fps["x11grab"] / alone, fps["vorna"] / fps["x11grab"], drop["vorna"], shown,
        (shown > 0 ? 100 * drop["vorna"] / shown : 0), (bx > 0 ? bv / bx : 0))
      print row >>summary
      if (fps["before"] > 0) {
        shown = drop["before"] + wrote["before"]
        row = sprintf("| %s, --before | %s | %d | %.0f%% | %.0f%% | **%.2fx** | %d of %d (%.1f%%) | %.2fx |", size, load, rounds,
          100 * fps["before"] / alone, 100 * fps["x11grab"] / alone, fps["before"] / fps["x11grab"], drop["before"], shown,
          (shown > 0 ? 100 * drop["before"] / shown : 0), (bx > 0 && dur["before"] > 0 ? (bytes["before"] / dur["before"]) / bx : 0))
        print row >>summary
      }
    }'
  if [ -f "$tmp/vorna.messages" ]; then
    sed 's/^/Vorna: /' "$tmp/vorna.messages"
  fi
  if [ -f "$tmp/replay.messages" ]; then
    sed 's/^/Vorna replay: /' "$tmp/replay.messages"
  fi
}

# glmark_run NAME [launcher...]: one glmark2 run; its score goes to NAME's list.
glmark_run() {
  local name=$1
  shift
  local log="$tmp/glmark-$name.log"
  rm -f "$tmp"/out/*
  "$@" glmark2 --size "$glmark_size" -b build -b texture -b shading >"$log" 2>"$log.stderr" || true
  awk '/glmark2 Score:/ { print $3 }' "$log" >>"$tmp/glmark-$name.scores"
  if [ "$name" = vorna ]; then
    grep -hE 'dropped|CPU seconds' "$log.stderr" >>"$tmp/glmark.messages" || true
    local file
    file=$(ls "$tmp"/out/* 2>/dev/null | head -n1 || true)
    [ -n "$file" ] && echo "$(probe "$file")" >>"$tmp/glmark.files"
  fi
}

glmark() {
  echo "compare_x11grab.sh: glmark2 at $glmark_size: $glmark_rounds rounds, alone and recorded in turns..." >&2
  start_x "$glmark_size"
  rm -f "$tmp"/glmark-*.scores "$tmp/glmark.messages" "$tmp/glmark.files"
  glmark_run settle
  for round in $(seq "$glmark_rounds"); do
    if ((round % 2)); then
      glmark_run alone
      glmark_run vorna "$vorna" run --record --
    else
      glmark_run vorna "$vorna" run --record --
      glmark_run alone
    fi
  done
  stop_x
  local alone recorded
  alone=$(sort -n "$tmp/glmark-alone.scores" | awk '{ v[n++] = $1 } END { print (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2 }')
  recorded=$(sort -n "$tmp/glmark-vorna.scores" | awk '{ v[n++] = $1 } END { print (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2 }')
  printf '\nglmark2 %s (build, texture, shading), %d rounds: median score alone %s (%s), recorded %s (%s): %.0f%%\n' \
    "$glmark_size" "$glmark_rounds" "$alone" "$(paste -sd' ' "$tmp/glmark-alone.scores")" \
    "$recorded" "$(paste -sd' ' "$tmp/glmark-vorna.scores")" \
    "$(awk -v a="$alone" -v r="$recorded" 'BEGIN { printf "%f", (a > 0 ? 100 * r / a : 0) }')"
  [ -f "$tmp/glmark.files" ] && sed 's/^/glmark2 recording (frames, seconds, bytes): /' "$tmp/glmark.files"
  [ -f "$tmp/glmark.messages" ] && sed 's/^/Vorna: /' "$tmp/glmark.messages"
  return 0
}

# vkcube_run NAME [launcher...]: one run of vkcube_frames frames of $vkcube (vkcube or
# vkcube-wayland) in present mode $vkcube_mode; its frame rate goes to NAME's list, and for a
# recorded run the file's frames and size, as ffprobe reads them, to NAME's files.
vkcube=vkcube
vkcube_mode=0
vkcube_run() {
  local name=$1
  shift
  local w=${vkcube_size%x*} h=${vkcube_size#*x} t0 t1 file
  rm -f "$tmp"/out/*
  if [ "$name" = x11grab ]; then
    ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -framerate 30 -video_size "$vkcube_size" \
      -i "$DISPLAY" "${grab_sound[@]}" -c:v libx264 -preset ultrafast -crf 23 "$tmp/out/vkcube.mkv" &
    grab=$!
  fi
  # A fresh file: a server that finishes a recording after its program has gone writes to the
  # log it was given, and must not write into the next run's.
  rm -f "$tmp/vkcube.log"
  t0=$(now)
  "$@" "$vkcube" --c "$vkcube_frames" --width "$w" --height "$h" --present_mode "$vkcube_mode" >"$tmp/vkcube.log" 2>&1 || true
  t1=$(now)
  if [ -n "$grab" ]; then
    kill -INT "$grab"
    wait "$grab" || true
    grab=""
  fi
  awk -v n="$vkcube_frames" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f\n", n / (b - a) }' >>"$tmp/vkcube-$name.rates"
  case "$name" in
    *vorna | before)
      # The server finishes the file on its own once the program has gone.
      for _ in $(seq 100); do
        grep -qE 'Vorna wrote|was not kept|ended early' "$tmp/vkcube.log" && break
        sleep 0.1
      done
      grep -hE 'dropped|CPU seconds' "$tmp/vkcube.log" | sed "s/^/$name: /" >>"$tmp/vkcube.messages" || true
      file=$(ls "$tmp"/out/* 2>/dev/null | head -n1 || true)
      if [ -z "$file" ]; then
        echo "compare_x11grab.sh: $name: Vorna wrote no file; its messages:" >&2
        cat "$tmp/vkcube.log" >&2
        echo "no file" >>"$tmp/vkcube-$name.files"
      else
        echo "$(probe "$file" | awk '{ print $1 }') frames of $(ffprobe -v error -select_streams v:0 \
          -show_entries stream=width,height -of csv=s=x:p=0 "$file" | head -n1)" >>"$tmp/vkcube-$name.files"
      fi
      ;;
  esac
  return 0
}

# median_of FILE: the median of the numbers in FILE, one a line.
median_of() {
  sort -n "$1" | awk '{ v[n++] = $1 } END { print (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2 }'
}

vkcube_section() {
  echo "compare_x11grab.sh: vkcube at $vkcube_size: $vkcube_rounds rounds, alone, with Vorna and with x11grab..." >&2
  start_x "$vkcube_size"
  rm -f "$tmp"/vkcube-*.rates "$tmp"/vkcube-*.files "$tmp/vkcube.messages"
  vkcube=vkcube vkcube_mode=0
  vkcube_run settle
  for round in $(seq "$vkcube_rounds"); do
    vkcube_run alone
    if ((round % 2)); then
      vkcube_run vorna "$vorna" run --record --
      [ -n "$before" ] && vkcube_run before "$before/bin/vorna" run --record --
      vkcube_run x11grab
    else
      vkcube_run x11grab
      [ -n "$before" ] && vkcube_run before "$before/bin/vorna" run --record --
      vkcube_run vorna "$vorna" run --record --
    fi
  done
  stop_x
  local p
  printf '\nvkcube %s, %d frames a run, %d rounds: median frame rate\n' "$vkcube_size" "$vkcube_frames" "$vkcube_rounds"
  for p in alone vorna ${before:+before} x11grab; do
    printf '%-8s %s (%s)\n' "$p" "$(median_of "$tmp/vkcube-$p.rates")" "$(paste -sd' ' "$tmp/vkcube-$p.rates")"
  done
  [ -f "$tmp/vkcube-vorna.files" ] && echo "Vorna's recordings: $(paste -sd, "$tmp/vkcube-vorna.files" | sed 's/,/, /g')"
  [ -f "$tmp/vkcube-before.files" ] && echo "--before's recordings: $(paste -sd, "$tmp/vkcube-before.files" | sed 's/,/, /g')"
  [ -f "$tmp/vkcube.messages" ] && sed 's/^vorna: /Vorna: /' "$tmp/vkcube.messages"
  return 0
}

# start_sway WxH: a headless sway with an output of that size, as the tests start it: sway refuses
# to run as root, so it runs as nobody in a runtime folder of nobody's, and its clients (root)
# reach its socket by the absolute path in WAYLAND_DISPLAY.
start_sway() {
  local run="$tmp/wayland" socket=""
  chmod 0711 "$tmp"
  mkdir -m 0700 "$run"
  chown 65534:65534 "$run"
  printf '%s\n' "output * resolution $1" "default_border none" "default_floating_border none" \
    "xwayland disable" "focus_follows_mouse no" 'for_window [title=".*"] floating enable' >"$run/sway.conf"
  chmod 0644 "$run/sway.conf"
  env -i PATH="$PATH" HOME="$run" XDG_RUNTIME_DIR="$run" WLR_BACKENDS=headless WLR_RENDERER=pixman \
    WLR_LIBINPUT_NO_DEVICES=1 setpriv --reuid=65534 --regid=65534 --clear-groups --pdeathsig KILL \
    sway -c "$run/sway.conf" </dev/null >"$tmp/sway.log" 2>&1 &
  sway=$!
  for _ in $(seq 300); do
    socket=$(ls "$run" | grep -E '^wayland-[0-9]+$' | head -n1 || true)
    [ -n "$socket" ] && break
    kill -0 "$sway" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$socket" ] || { echo "compare_x11grab.sh: sway did not start" >&2; cat "$tmp/sway.log" >&2; exit 1; }
  wayland_display="$run/$socket"
}

stop_sway() {
  kill "$sway" 2>/dev/null || true
  wait "$sway" 2>/dev/null || true
  sway=""
  rm -rf "$tmp/wayland"
}

# One run of vkcube on X11 or of vkcube-wayland on sway, alone or recorded: x11-alone, x11-vorna,
# wl-alone, wl-vorna. The Wayland program runs without DISPLAY, so nothing of X11 is in its chain.
wayland_run() {
  case "$1" in
    x11-alone) vkcube=vkcube vkcube_run x11-alone ;;
    x11-vorna) vkcube=vkcube vkcube_run x11-vorna "$vorna" run --record -- ;;
    wl-alone) vkcube=vkcube-wayland vkcube_run wl-alone env -u DISPLAY WAYLAND_DISPLAY="$wayland_display" ;;
    wl-vorna)
      vkcube=vkcube-wayland vkcube_run wl-vorna env -u DISPLAY WAYLAND_DISPLAY="$wayland_display" "$vorna" run --record -- ;;
  esac
}

wayland_section() {
  local runs="x11-alone x11-vorna wl-alone wl-vorna" reversed="wl-vorna wl-alone x11-vorna x11-alone" run p
  echo "compare_x11grab.sh: vkcube and vkcube-wayland at $vkcube_size: $wayland_rounds rounds, alone and with Vorna..." >&2
  start_x "$vkcube_size"
  start_sway "$vkcube_size"
  rm -f "$tmp"/vkcube-*.rates "$tmp"/vkcube-*.files "$tmp/vkcube.messages"
  vkcube_mode=1
  for run in x11-alone wl-alone; do wayland_run "$run"; done
  rm -f "$tmp"/vkcube-*.rates
  for round in $(seq "$wayland_rounds"); do
    if ((round % 2)); then
      for run in $runs; do wayland_run "$run"; done
    else
      for run in $reversed; do wayland_run "$run"; done
    fi
  done
  stop_sway
  stop_x
  printf '\nvkcube on Xvfb and vkcube-wayland on sway, %s, mailbox present mode, %d frames a run, %d rounds: median frame rate\n' \
    "$vkcube_size" "$vkcube_frames" "$wayland_rounds"
  for p in x11-alone x11-vorna wl-alone wl-vorna; do
    printf '%-10s %s (%s)\n' "$p" "$(median_of "$tmp/vkcube-$p.rates")" "$(paste -sd' ' "$tmp/vkcube-$p.rates")"
  done
  for p in x11 wl; do
    awk -v p="$p" -v a="$(median_of "$tmp/vkcube-$p-alone.rates")" -v r="$(median_of "$tmp/vkcube-$p-vorna.rates")" \
      'BEGIN { printf "%s: recorded / alone %.1f%%\n", p, (a > 0 ? 100 * r / a : 0) }'
    echo "$p: Vorna's recordings: $(paste -sd, "$tmp/vkcube-$p-vorna.files" | sed 's/,/, /g')"
  done
  [ -f "$tmp/vkcube.messages" ] && sed 's/^/Vorna: /' "$tmp/vkcube.messages"
  return 0
}

echo "compare_x11grab.sh: $(nproc) cores, $(uptime | sed 's/.*load/load/'), sound: $audio"
for size in $sizes; do
  echo "compare_x11grab.sh: $size: $rounds rounds of four phases of ${seconds} s..." >&2
  start_x "$size"
  rm -f "$tmp"/*.windows "$tmp"/*.files "$tmp"/*.drops "$tmp"/*.cpu "$tmp/vorna.messages" "$tmp/replay.messages"
  start_load
  # Uncounted: a fresh X server and driver draw slower for their first seconds.
  start_gears "$tmp/settle.log" "$size"
  sleep $((warmup + seconds / 2))
  stop_gears
  for round in $(seq "$rounds"); do
    phase_alone alone "$size"
    recorded="vorna x11grab"
    [ -n "$before" ] && recorded="vorna before x11grab"
    # Every other round the other way round, so that a machine that drifts favours none.
    ((round % 2)) || recorded=$(echo "$recorded" | awk '{ for (i = NF; i > 0; i--) printf "%s ", $i }')
    for p in $recorded; do
      case "$p" in
        vorna) phase_vorna vorna "$build" "$size" ;;
        before) phase_vorna before "$before" "$size" ;;
        x11grab) phase_x11grab "$size" ;;
      esac
    done
    phase_alone alone-again "$size"
    ((replay > 0)) && phase_replay "$size"
  done
  stop_load
  stop_x
  report "$size"
done
if [ -s "$tmp/summary" ]; then
  printf '\nRows for docs/performance.md (bench/compare_x11grab.sh %s):\n' "$args"
  echo "| Size | Load | Rounds | Vorna of alone | x11grab of alone | Vorna / x11grab | Vorna frames dropped | bytes/s, Vorna / x11grab |"
  echo "|---|---|---|---|---|---|---|---|"
  cat "$tmp/summary"
fi
((glmark_rounds > 0)) && glmark
if ((vkcube_rounds > 0)); then
  command -v vkcube >/dev/null || { echo "compare_x11grab.sh: --vkcube needs vkcube (vulkan-tools)" >&2; exit 1; }
  vkcube_section
fi
if ((wayland_rounds > 0)); then
  for tool in vkcube vkcube-wayland sway setpriv; do
    command -v "$tool" >/dev/null || { echo "compare_x11grab.sh: --vkcube-wayland needs $tool" >&2; exit 1; }
  done
  ((EUID == 0)) || { echo "compare_x11grab.sh: --vkcube-wayland runs sway as nobody, which needs root" >&2; exit 1; }
  wayland_section
fi
echo "compare_x11grab.sh: load at the end: $(uptime | sed 's/.*load/load/')"
exit 0
