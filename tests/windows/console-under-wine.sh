#!/usr/bin/env bash
# corvenna-cli.exe in a console of Wine's at code page 437 (the console
# Wine gives a program on a terminal; `script` makes the terminal): the
# summary's en dash and a file name in Cyrillic and CJK show as they are,
# not as "â" or "?". Into a file, each line ends with one CR LF.
#
# Environment: BUILD_DIR (the Windows build with its wine-run and prefix).
set -euo pipefail
command -v script >/dev/null || { echo "SKIP: script (util-linux) is missing"; exit 77; }
# The prefix and DLL path the build's wine-run uses.
WINEPREFIX=$(sed -n 's/^export WINEPREFIX="${CORVENNA_WINEPREFIX:-\(.*\)}"$/\1/p' "$BUILD_DIR/wine-run")
WINEPATH=$(sed -n 's/^export WINEPATH="\(.*\)"$/\1/p' "$BUILD_DIR/wine-run")
# Wine reads the terminal and the arguments in the locale's encoding.
export WINEPREFIX WINEPATH WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" LC_ALL=C.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dir=$work/Иван/測試
mkdir -p "$dir"
printf ':0400000001020304F2\r\n:00000001FF\r\n' >"$dir/fw.hex"
win() { local path="Z:$1"; echo "${path//\//\\}"; }
cli=$(win "$BUILD_DIR/tools/corvenna-cli.exe")
fail() { echo "FAIL: $*"; exit 1; }

# Wine's console draws each character between cursor switches and a space as
# "erase, one right": what it shows is left when those go.
script -qec "wine cmd /c \"chcp 437 >nul & $cli image $(win "$dir/fw.hex") -o $(win "$work/out.bin") & $cli image $(win "$dir/absent.hex")\"" \
    "$work/typescript" </dev/null >/dev/null || true # the missing file's exit code
shown=$(sed -e 's/\x1b\[?25[lh]//g' -e 's/\x1b\[K\x1b\[1C/ /g' "$work/typescript")
grep -qF "Image: 4 bytes, 0x0000–0x0003." <<<"$shown" || fail "the summary shows as: $(grep -a Image <<<"$shown")"
grep -qF "File not found: $(win "$dir/absent.hex")" <<<"$shown" || fail "the name shows as: $(grep -a found <<<"$shown")"
! grep -qF -e "â" -e "Γ" <<<"$shown" || fail "mojibake: $shown"
[ "$(od -An -tx1 "$work/out.bin" | tr -d ' \n')" = 01020304 ] || fail "the image is not the file's"

# A message of two lines (the checksum's) into a file: CR LF, once each.
printf ':0400000001020304F3\r\n' >"$dir/bad.hex"
"$BUILD_DIR/wine-run" "$BUILD_DIR/tools/corvenna-cli.exe" image "$(win "$dir/bad.hex")" 2>"$work/err.txt" && fail "a checksum failure exits 0"
expected=$(printf "CRC check failed. Invalid CRC at line 0 in file 'bad.hex'.\r\nNo data will be loaded.\r\n" | od -An -tx1)
[ "$(od -An -tx1 "$work/err.txt")" = "$expected" ] || fail "stderr in a file: $(od -c "$work/err.txt")"
echo "PASS"
