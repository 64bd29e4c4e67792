#!/usr/bin/env bash
# The installer and the portable zip under Wine, in a prefix of their own:
# a silent install (/S /HEXTYPE) puts exactly the deploy folder's files and
# Uninstall.exe under Program Files, the Start-menu entry, the "Apps and
# features" entry and the .hex file type; the installed program keeps its
# settings in %APPDATA%\Corvenna, the unpacked zip beside itself; the silent
# uninstall takes every file and key away again and leaves the settings.
#
# Environment: BUILD_DIR (the Windows build).
set -euo pipefail
. "$(dirname "$0")/wine-session.sh"
# The packages as the build's programs are now (scripts/windows has made them already).
if [ ! "$BUILD_DIR/Corvenna-2.0.0.0-win64-setup.exe" -nt "$BUILD_DIR/app/corvenna.exe" ] \
    || [ ! "$BUILD_DIR/Corvenna-2.0.0.0-win64-setup.exe" -nt "$BUILD_DIR/tools/corvenna-cli.exe" ]; then
    cmake --build "$BUILD_DIR" --target windows-release >/dev/null
fi
wine_session installer-under-wine || exit $?
export WINEPREFIX=$CORVENNA_WINEPREFIX
fail() { echo "FAIL: $*"; exit 1; }
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvenna'
files() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }
settings_of_user=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Corvenna/Settings.ini
# The window (on the real platform) ends as at a logoff, which writes its settings.
run_window() {
    "$run" "$1" -platform windows &
    local program=$!
    timeout 60 xdotool search --sync --name "Bootloader v2.0.0.0" >/dev/null || fail "no window from $1"
    sleep 1
    "$run" wineboot --end-session
    wait "$program" || true
}

setup=$(ls "$BUILD_DIR"/Corvenna-*-win64-setup.exe)
"$run" "$setup" /S /HEXTYPE
wineserver -w
dir=$WINEPREFIX/drive_c/Program\ Files/Corvenna
[ -d "$dir" ] || fail "nothing under Program Files"
diff <( (files "$BUILD_DIR/deploy/Corvenna"; echo Uninstall.exe) | LC_ALL=C sort) <(files "$dir") \
    || fail "the installed files are not the deploy folder's and Uninstall.exe"
for shipped in README.txt LICENSE.txt licenses/LGPL-3.txt firmware/README.md firmware/corvenna-boot-atmega328p.hex; do
    [ -f "$dir/$shipped" ] || fail "$shipped is not installed"
done
lnk=$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/Corvenna.lnk
[ -f "$lnk" ] || fail "no Start-menu entry"
entry=$("$run" reg query "$key")
for value in 'DisplayName    REG_SZ    Corvenna' 'DisplayVersion    REG_SZ    2.0.0.0' 'UninstallString    REG_SZ    "C:\Program Files\Corvenna\Uninstall.exe"' \
    'Publisher    REG_SZ    The Corvenna developers'; do
    grep -qF "$value" <<<"$entry" || fail "the Apps-and-features entry lacks $value: $entry"
done
"$run" reg query 'HKLM\Software\Classes\Corvenna.HexFile\shell\open\command' | grep -qF '"C:\Program Files\Corvenna\corvenna.exe" "%1"' \
    || fail "no .hex file type"
"$run" reg query 'HKLM\Software\Classes\.hex' | grep -q 'Corvenna.HexFile' || fail ".hex is not tied to Corvenna"
"$run" "C:\\Program Files\\Corvenna\\corvenna-cli.exe" --version | grep -q '^corvenna-cli 2.0.0.0' || fail "the installed CLI does not run"

# An installed copy keeps its settings per user; nothing is written beside it.
run_window "C:\\Program Files\\Corvenna\\corvenna.exe"
[ -f "$settings_of_user" ] || fail "the installed window wrote no %APPDATA%\\Corvenna\\Settings.ini"
[ -e "$dir/Settings.ini" ] && fail "the installed window wrote beside itself"

# The uninstaller runs from a copy in %TEMP% (so that it can delete itself).
temp=$("$run" winepath -u "$("$run" cmd /c echo %TEMP% | tr -d '\r')" | tr -d '\r')
[ -d "$temp" ] || fail "no %TEMP% folder at $temp"
before_uninstall=$( (cd "$temp" 2>/dev/null && find . || true) | LC_ALL=C sort)
"$run" "C:\\Program Files\\Corvenna\\Uninstall.exe" /S
wineserver -w
[ -e "$dir" ] && fail "left under Program Files: $(files "$dir")"
after_uninstall=$( (cd "$temp" 2>/dev/null && find . || true) | LC_ALL=C sort)
[ "$before_uninstall" = "$after_uninstall" ] || fail "the uninstall left in %TEMP%: $(diff <(echo "$before_uninstall") <(echo "$after_uninstall") | grep '^>')"
[ -e "$lnk" ] && fail "the Start-menu entry is left"
"$run" reg query "$key" >/dev/null 2>&1 && fail "the Apps-and-features entry is left"
"$run" reg query 'HKLM\Software\Classes\Corvenna.HexFile' >/dev/null 2>&1 && fail "the file type is left"
"$run" reg query 'HKLM\Software\Classes\.hex' >/dev/null 2>&1 && fail "the .hex key is left"
[ -f "$settings_of_user" ] || fail "the uninstall took the user's settings"

# The portable zip: unpacked anywhere, it keeps its settings beside itself.
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$(ls "$BUILD_DIR"/Corvenna-*-win64.zip)")
diff <(files "$BUILD_DIR/deploy/Corvenna") <(files "$work/unpacked/Corvenna") || fail "the zip is not the deploy folder"
rm -f "$settings_of_user"
run_window "$work/unpacked/Corvenna/corvenna.exe"
[ -f "$work/unpacked/Corvenna/Settings.ini" ] || fail "the portable copy wrote no Settings.ini beside itself"
[ -e "$settings_of_user" ] && fail "the portable copy wrote to %APPDATA%"
echo "PASS: installer, uninstaller and zip under Wine"
