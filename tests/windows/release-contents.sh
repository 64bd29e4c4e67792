#!/usr/bin/env bash
# What the portable zip carries beside the programs: README.txt (with every
# exit code corvenna-cli names), LICENSE.txt naming every DLL of the zip and
# every licence text of its licenses folder (and no other), the bootloader's
# build for each chip with its README, byte for byte as the build made them,
# and Windows' line ends in the text files.
#
# Environment: BUILD_DIR (the Windows build), SOURCE_DIR, FIRMWARE_DIR and
# CHIPS (the chips the bootloader is built for, separated by spaces).
set -euo pipefail
fail() { echo "FAIL: $*"; exit 1; }
zip=$(ls "$BUILD_DIR"/Corvenna-*-win64.zip 2>/dev/null | head -1)
# The zip as the programs and the release's sources are now.
if [ -z "$zip" ] || [ ! "$zip" -nt "$BUILD_DIR/app/corvenna.exe" ] || [ ! "$zip" -nt "$BUILD_DIR/tools/corvenna-cli.exe" ] \
    || [ -n "$(find "$SOURCE_DIR/packaging/windows" "$SOURCE_DIR/firmware" -newer "$zip" -print -quit)" ]; then
    cmake --build "$BUILD_DIR" --target windows-release >/dev/null
    zip=$(ls "$BUILD_DIR"/Corvenna-*-win64.zip | head -1)
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/release-contents.XXXXXX")
trap 'rm -rf "$work"' EXIT

listing=$(cmake -E tar tf "$zip")
expected=(Corvenna/README.txt Corvenna/LICENSE.txt Corvenna/firmware/README.md)
for chip in $CHIPS; do
    expected+=("Corvenna/firmware/corvenna-boot-$chip.hex")
done
for name in "${expected[@]}"; do
    grep -qxF "$name" <<<"$listing" || fail "the zip lacks $name"
done

(cd "$work" && cmake -E tar xf "$zip")
top=$work/Corvenna
for chip in $CHIPS; do
    cmp -s "$FIRMWARE_DIR/corvenna-boot-$chip.hex" "$top/firmware/corvenna-boot-$chip.hex" \
        || fail "firmware/corvenna-boot-$chip.hex is not the build's"
done
cmp -s "$SOURCE_DIR/firmware/README.md" "$top/firmware/README.md" || fail "firmware/README.md is not the source's"

for text in README.txt LICENSE.txt $(cd "$top" && ls licenses/*.txt); do
    [ -s "$top/$text" ] || fail "$text is empty"
    grep -q $'[^\r]$' "$top/$text" && fail "$text has a line not ended by CR LF"
    grep -q '@VERSION@' "$top/$text" && fail "$text still says @VERSION@"
done
version=$(basename "$zip" | sed -E 's/^Corvenna-(.*)-win64\.zip$/\1/')
grep -q "^Corvenna $version" "$top/README.txt" || fail "README.txt does not name version $version"
grep -q "^Corvenna $version" "$top/LICENSE.txt" || fail "LICENSE.txt does not name version $version"

# Every DLL the zip carries has its licence named.
while read -r dll; do
    grep -qF "$(basename "$dll")" "$top/LICENSE.txt" || fail "LICENSE.txt does not say whose $dll is"
done < <(cd "$top" && find . -iname '*.dll' | sed 's|^\./||')
# The licence texts it points to are there, and nothing else is.
named=$(grep -oE 'licenses\\[A-Za-z0-9.-]+\.txt' "$top/LICENSE.txt" | sed 's|^licenses\\||' | LC_ALL=C sort -u)
present=$(cd "$top/licenses" && ls | LC_ALL=C sort)
[ "$named" = "$present" ] || fail "LICENSE.txt names $(echo $named), the licenses folder holds $(echo $present)"

# Every exit code the CLI's help names is explained in README.txt.
help=$("$BUILD_DIR/wine-run" "$BUILD_DIR/tools/corvenna-cli.exe" --help 2>&1 | tr -d '\r' | tr '\n' ' ')
codes=$(grep -oE '(codes:|,) [0-9]+(/[0-9]+)*' <<<"$help" | grep -oE '[0-9]+' | LC_ALL=C sort -un)
[ "$(wc -w <<<"$codes")" -ge 10 ] || fail "the help names too few exit codes: $(echo $codes)"
for code in $codes; do
    tr -d '\r' <"$top/README.txt" | grep -qE "^  ([0-9]+, )*$code(,| )" || fail "README.txt does not explain exit code $code"
done
echo "PASS: the zip's README, licences and firmware"
