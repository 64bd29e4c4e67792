#!/usr/bin/env bash
# cmake --install into a DESTDIR gives exactly the expected files, and the
# installed program, started headless from its read-only tree, keeps its
# settings in the per-user folder (also as root, who could write the tree)
# and restores them. A portable copy keeps Settings.ini beside itself.
set -euo pipefail
: "${BUILD_DIR:?}" "${EXPECTED_FILES:?}"
. "$(dirname "$0")/steps.sh" test-install 110
chmod 755 "$work"

step "cmake --install into a DESTDIR"
dest="$work/dest"
DESTDIR="$dest" bounded 60 cmake --install "$BUILD_DIR" --prefix /usr >/dev/null
if ! diff <(cd "$dest" && find . ! -type d | sed 's|^\./||' | sort) <(sort "$EXPECTED_FILES"); then
    fail "installed files differ from $EXPECTED_FILES (< installed, > expected)"
fi

unprivileged=()
if [ "$(id -u)" -eq 0 ]; then
    if ! command -v setpriv >/dev/null || ! id nobody >/dev/null 2>&1; then
        echo "SKIP (part): no setpriv or no user nobody: the cases for an unprivileged user are not run"
    elif ! setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$work"; then
        echo "SKIP (part): nobody can't reach $work (set TMPDIR to a folder others may pass through)"
    else
        unprivileged=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    fi
fi

# A folder for one user's configuration, home and runtime files.
# user_home USER CASE
user_home() {
    local home="$work/home-$1-$2"
    mkdir -p "$home/runtime"
    chmod 700 "$home/runtime"
    if [ "$1" = nobody ]; then chown -R nobody:nogroup "$home"; fi
    echo "$home"
}

# True once PID has ended (also as a child not yet waited for).
ended() { [ "$(sed -n 's/^.*) \(.\).*/\1/p' /proc/$1/stat 2>/dev/null || true)" = Z ] || [ ! -e /proc/$1 ]; }

# run_closed HOME PROGRAM [RUNNER...]: starts PROGRAM headless with HOME as
# its home and configuration folder, waits until it catches SIGTERM (the
# window is up then), sends it, and expects a clean end. Nothing of a
# desktop is passed on: the program must not wait for a display or a bus.
run_closed() {
    local home=$1 program=$2
    shift 2
    "$@" env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
        HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/runtime" \
        QT_QPA_PLATFORM=offscreen "$program" 2>"$home/stderr" &
    local pid=$! caught="" until=$((SECONDS + $(time_left 30)))
    # Only once the child has become the program: until its exec the child
    # is a copy of this shell, which catches SIGTERM too and would run this
    # script's exit trap on it, removing the work folder under the test.
    while [ $SECONDS -lt $until ] && ! ended $pid; do
        if [ "$(readlink /proc/$pid/exe 2>/dev/null)" = "$(readlink -f "$program")" ]; then
            caught=$(sed -n 's/^SigCgt:\s*//p' /proc/$pid/status 2>/dev/null || true)
            [ -n "$caught" ] && (( (0x$caught >> 14) & 1 )) && break
            caught=""
        fi
        sleep 0.1
    done
    if [ -z "$caught" ]; then
        kill -KILL $pid 2>/dev/null || true
        wait $pid || true
        fail "$program never started catching SIGTERM: $(cat "$home/stderr")"
        return
    fi
    kill -TERM $pid
    until=$((SECONDS + $(time_left 20)))
    while [ $SECONDS -lt $until ] && ! ended $pid; do
        sleep 0.1
    done
    if ! ended $pid; then
        kill -KILL $pid 2>/dev/null || true
        wait $pid || true
        fail "$program did not end after SIGTERM: $(cat "$home/stderr")"
        return
    fi
    local status=0
    wait $pid || status=$?
    [ $status -eq 0 ] || fail "$program ended with status $status after SIGTERM: $(cat "$home/stderr")"
}

baud() { sed -n 's/^ComPort1_BaudRate=\([A-Za-z0-9]*\).*/\1/p' "$1" 2>/dev/null; }

# installed_case USER [RUNNER...]: the read-only installed tree.
installed_case() {
    local user=$1
    shift
    local home ini
    step "$user: the installed program, started twice"
    home=$(user_home "$user" installed)
    ini="$home/config/Corvenna/Settings.ini"
    chmod -R a-w "$dest"
    local before
    before=$(cd "$dest" && find . -printf '%p %m %s\n' | sort; find "$dest" -type f -exec md5sum {} + | sort)
    run_closed "$home" "$dest/usr/bin/corvenna" "$@"
    [ "$(baud "$ini")" = br9600 ] || fail "$user, installed: no first save in $ini"
    [ -f "$ini" ] && [ "$(stat -c %a "$(dirname "$ini")")" = 700 ] || fail "$user: per-user folder not owner-only"
    # As the user, so that the file stays the user's.
    "$@" sed -i 's/^ComPort1_BaudRate=.*/ComPort1_BaudRate=br57600\r/' "$ini" 2>/dev/null || true
    run_closed "$home" "$dest/usr/bin/corvenna" "$@"
    [ "$(baud "$ini")" = br57600 ] || fail "$user, installed: the changed baud rate was not restored (now '$(baud "$ini")')"
    local after
    after=$(cd "$dest" && find . -printf '%p %m %s\n' | sort; find "$dest" -type f -exec md5sum {} + | sort)
    [ "$before" = "$after" ] || fail "$user, installed: the installed tree changed"
    chmod -R u+w "$dest"
}

# portable_case USER MODE [RUNNER...]: a copy of the program in a folder of its own.
portable_case() {
    local user=$1 mode=$2
    shift 2
    local home copy
    step "$user: a portable copy in a folder of mode $mode"
    home=$(user_home "$user" "portable-$mode")
    copy="$work/portable-$user-$mode"
    mkdir "$copy"
    cp "$BUILD_DIR/app/corvenna" "$copy/"
    if [ "$user" = nobody ]; then chown -R nobody:nogroup "$copy"; fi
    chmod "$mode" "$copy"
    run_closed "$home" "$copy/corvenna" "$@"
    chmod 755 "$copy"
    if [ "$mode" = 755 ]; then
        [ "$(baud "$copy/Settings.ini")" = br9600 ] || fail "$user, portable: no Settings.ini beside the program"
        [ ! -e "$home/config/Corvenna" ] || fail "$user, portable: a per-user folder was made"
    else
        [ ! -e "$copy/Settings.ini" ] || fail "$user, read-only portable: Settings.ini beside the program"
        [ "$(baud "$home/config/Corvenna/Settings.ini")" = br9600 ] || fail "$user, read-only portable: no per-user file"
    fi
}

self=$(id -un)
installed_case "$self"
portable_case "$self" 755
if [ "$(id -u)" -ne 0 ]; then
    portable_case "$self" 555
elif [ ${#unprivileged[@]} -gt 0 ]; then
    installed_case nobody "${unprivileged[@]}"
    portable_case nobody 555 "${unprivileged[@]}"
fi

[ "$failures" -eq 0 ] && echo "install: all checks passed"
exit $((failures > 0))
