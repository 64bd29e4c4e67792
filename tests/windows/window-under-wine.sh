#!/usr/bin/env bash
# The window of the Windows build under Wine on an X server (Xvfb with
# openbox), with the real qwindows platform: it starts with a HEX file whose
# path has a non-ASCII name, its title carries the version resource's
# version, the setup dialog lists the prefix's COM ports, a logoff writes
# Settings.ini beside the program (a portable copy), a restart restores the
# settings and the close button saves them again, a machine without serial
# ports shows no error at start. Then the window suite
# test_window_settings runs once more on this display with qwindows.
#
# Environment: BUILD_DIR (the Windows build), SHOT (where the picture of the
# window with the setup dialog's port list goes).
set -euo pipefail
. "$(dirname "$0")/wine-session.sh"
wine_session window-under-wine || exit $?
mkdir -p "$work/Corvenna"
cp "$BUILD_DIR/app/corvenna.exe" "$work/Corvenna/"
hex="$work/Jörg Иван firmware.hex"
printf ':100000000102030405060708090A0B0C0D0E0F1068\r\n:00000001FF\r\n' >"$hex"
winhex="Z:${hex//\//\\}"
ini=$work/Corvenna/Settings.ini

fail() { echo "FAIL: $*"; import -window root "$work/failure.png" || true; exit 1; }
start() {
    "$run" "$work/Corvenna/corvenna.exe" -platform windows "$@" >"$work/run.log" 2>&1 &
    program=$!
    wid=$(timeout 60 xdotool search --sync --name "Bootloader v2.0.0.0" | head -1) || fail "no window titled ... v2.0.0.0"
    sleep 1
}
# The program has ended (its window goes first, the settings file after).
finished() {
    for _ in $(seq 150); do
        kill -0 "$program" 2>/dev/null || return 0
        sleep 0.1
    done
    fail "the program still runs"
}
# Window-relative positions of the designed controls (the window's client
# area is laid out in pixels).
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; sleep 1; }

# 1. Start with the file; open the setup dialog and its port list.
start "$winhex"
click "$wid" 259 84 # Change Settings
dialog=$(timeout 20 xdotool search --sync --name "^Setup$" | head -1) || fail "no setup dialog"
xdotool windowactivate --sync "$dialog" key alt+Down # the port list opens
sleep 1
import -window root "$work/shot.png"
if [ -n "${SHOT:-}" ]; then
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    "$(command -v /usr/bin/convert || command -v convert)" "$work/shot.png" -crop "600x560+$((X - 8))+$((Y - 44))" +repage "$SHOT"
fi
xdotool key Escape
sleep 0.3
xdotool key Escape
sleep 0.5

# 2. A logoff: the settings are written beside the portable program.
"$run" wineboot --end-session
finished
[ -f "$ini" ] || fail "no Settings.ini beside the program after a logoff"
grep -q '^ComPort1_Port=COM1' "$ini" || fail "Settings.ini lacks the port: $(cat "$ini")"
grep -q '^OpenDialog1_FileName=' "$ini" || fail "Settings.ini lacks the open dialog's file"
ls "$work/Corvenna" | grep -qv -e '^corvenna.exe$' -e '^Settings.ini$' && fail "left behind: $(ls "$work/Corvenna")"

# 3. Changed settings survive a restart and are saved again by the close button.
sed -i -e 's/^ComPort1_BaudRate=.*/ComPort1_BaudRate=br57600/' -e 's/^NormPos\(([0-9x]*)\)\?=.*/NormPos\1=300,200,787,578/' \
    -e 's/^CheckBoxClose_Checked=.*/CheckBoxClose_Checked=TRUE/' "$ini"
start
eval "$(xdotool getwindowgeometry --shell "$wid")"
[ "$X" -ge 295 ] && [ "$X" -le 320 ] || fail "the window is at $X,$Y, not at the stored 300,200"
sed -i 's/^ComPort1_BaudRate=.*/ComPort1_BaudRate=br9600/' "$ini" # the close must write it again
xdotool windowactivate --sync "$wid" key alt+F4
finished
grep -q '^ComPort1_BaudRate=br57600' "$ini" || fail "the restored baud rate was not saved: $(grep BaudRate "$ini")"
grep -q '^CheckBoxClose_Checked=TRUE' "$ini" || fail "the restored option was not saved"

# 4. A machine without serial ports has no SERIALCOMM key: the window starts
# without an error box (titled "Corvenna"), its port stays as it was.
"$run" reg delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /f >/dev/null
start
sleep 2
xdotool search --name '^Corvenna$' >/dev/null 2>&1 && fail "an error box at start without a serial port key"
xdotool windowactivate --sync "$wid" key alt+F4
finished

# 5. The window suite once more, on the real platform.
(cd "$BUILD_DIR/tests/app" && "$run" --qtest "$work/test_window_settings.log" ./test_window_settings.exe -platform windows) \
    || fail "test_window_settings on qwindows"
echo "PASS: the window under Wine with qwindows"
