#!/usr/bin/env bash
# The window's upload rate on a real X server: starts Xvfb (and openbox as
# the window manager, when installed) on a free display, runs bench_rate
# there with the xcb platform, and stops both again. Arguments go to
# bench_rate (default: 32 KiB at 115200, 5 rounds, activity panel open and
# closed). Without Xvfb it says so and does nothing.
#
#   bash bench/link/rate_on_xvfb.sh [BUILD_DIR] [bench_rate options]
#   BUILD_DIR defaults to build-test; set CORVENNA_PIN=1 to keep the
#   benchmark and the X server on separate cores (taskset).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build-test
if [[ $# -gt 0 && -d "$1" ]]; then
    build=$1
    shift
fi
bench="$build/bench/link/bench_rate"
if [[ ! -x "$bench" ]]; then
    echo "rate_on_xvfb: $bench is missing; build first (bash scripts/test, or cmake --build $build)" >&2
    exit 1
fi
if ! command -v Xvfb >/dev/null; then
    echo "rate_on_xvfb: Xvfb is not installed (apt-get install xvfb openbox): the window's rate on a real display is not measured."
    exit 0
fi

display=
for n in $(seq 90 130); do
    if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then
        display=:$n
        break
    fi
done
if [[ -z $display ]]; then
    echo "rate_on_xvfb: no free X display number between 90 and 130" >&2
    exit 1
fi

server_cpu=() bench_cpu=()
if [[ ${CORVENNA_PIN:-0} == 1 ]] && command -v taskset >/dev/null && (($(nproc) >= 4)); then
    last=$(($(nproc) - 1))
    server_cpu=(taskset -c "$last")
    bench_cpu=(taskset -c "$((last - 2)),$((last - 1))")
fi

pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}
trap cleanup EXIT

"${server_cpu[@]}" Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do
    [[ -e /tmp/.X11-unix/X${display#:} ]] && break
    sleep 0.1
done
if command -v openbox >/dev/null; then
    DISPLAY=$display openbox >/dev/null 2>&1 &
    pids+=($!)
    sleep 0.5
    echo "== Xvfb $display with openbox"
else
    echo "== Xvfb $display without a window manager (openbox not installed)"
fi

runtime=$(mktemp -d)
DISPLAY=$display QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$runtime "${bench_cpu[@]}" "$bench" "$@"
rm -rf "$runtime"
