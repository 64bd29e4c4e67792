#!/usr/bin/env bash
# The loader gives the same bytes on both builds: `corvenna-cli image` of the
# Linux build and of the Windows build (under Wine) on every HEX file of the
# suite (the fuzz seeds, srec_cat's output in each addressing form, the AVR
# programs the suite builds), in every device family, to stdout: the same
# image bytes, the same exit code and the same summary (Windows ends its
# lines in "\r\n").
#
# Environment: LINUX_CLI, WINDOWS_BUILD (a Windows build folder with its
# wine-run), SOURCE_DIR, AVR_DIR (where the suite's AVR .hex files are).
set -euo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/same-image.XXXXXX")
trap 'rm -rf "$work"' EXIT
run=$WINDOWS_BUILD/wine-run
windows_cli=$WINDOWS_BUILD/tools/corvenna-cli.exe
[ -x "$run" ] && [ -f "$windows_cli" ] || { echo "SKIP: no Windows build in $WINDOWS_BUILD"; exit 77; }
# A prefix of its own, so this test runs beside the Windows build's suite.
export CORVENNA_WINEPREFIX=$work/prefix
"$run" --init

files=("$SOURCE_DIR"/fuzz/corpus/hexloader/*)
if command -v srec_cat >/dev/null; then
    head -c 70000 /dev/urandom >"$work/random.bin"
    srec_cat "$work/random.bin" -binary -o "$work/linear.hex" -intel -address-length=4
    srec_cat "$work/random.bin" -binary -o "$work/segment.hex" -intel -address-length=3
    srec_cat "$work/random.bin" -binary -offset 0x1F000 -o "$work/offset.hex" -intel -crlf
    srec_cat "$work/random.bin" -binary -crop 0 0x100 -o "$work/short.hex" -intel -address-length=2
    files+=("$work"/linear.hex "$work"/segment.hex "$work"/offset.hex "$work"/short.hex)
fi
for hex in "${AVR_DIR:-}"/*.hex; do
    [ -f "$hex" ] && files+=("$hex")
done

runs=0
for file in "${files[@]}"; do
    cp "$file" "$work/in.hex"
    for family in -1 0 1 2 3; do
        set +e
        "$LINUX_CLI" image --family "$family" "$work/in.hex" >"$work/linux.bin" 2>"$work/linux.err"
        linux_rc=$?
        "$run" "$windows_cli" image --family "$family" "Z:${work//\//\\}\\in.hex" >"$work/windows.bin" 2>"$work/windows.err"
        windows_rc=$?
        set -e
        runs=$((runs + 1))
        what="$(basename "$file") --family $family"
        [ "$linux_rc" = "$windows_rc" ] || { echo "FAIL: $what: exit $linux_rc on Linux, $windows_rc on Windows"; exit 1; }
        cmp -s "$work/linux.bin" "$work/windows.bin" || { echo "FAIL: $what: the images differ"; cmp "$work/linux.bin" "$work/windows.bin" || true; exit 1; }
        # The summary names the file the same way on both; only the line ends differ.
        sed -e 's/\r$//' -e 's|Z:.*in\.hex|in.hex|' -e "s|$work/in.hex|in.hex|" "$work/windows.err" >"$work/windows.txt"
        sed -e "s|$work/in.hex|in.hex|" "$work/linux.err" >"$work/linux.txt"
        diff "$work/linux.txt" "$work/windows.txt" >/dev/null || { echo "FAIL: $what: the summaries differ"; diff "$work/linux.txt" "$work/windows.txt" || true; exit 1; }
    done
done
echo "PASS: ${#files[@]} files, $runs runs of each build, the same bytes"
