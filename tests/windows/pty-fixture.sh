#!/bin/sh
# The pseudo-terminal behind the Wine prefix's COM12 (wine-run --init points
# COM12 at the link LINK): `pty-fixture.sh start LINK` makes it and keeps it
# for at most ten minutes; `pty-fixture.sh stop LINK` ends it.
set -eu
link=$2
case "$1" in
start)
    mkdir -p "$(dirname "$link")"
    rm -f "$link" "$link.pid"
    python3 -c '
import os, pty, sys, time
master, slave = pty.openpty()
os.symlink(os.ttyname(slave), sys.argv[1])
deadline = time.time() + 600
while time.time() < deadline:
    time.sleep(0.5)
' "$link" </dev/null >/dev/null 2>&1 &
    echo $! >"$link.pid"
    for _ in $(seq 50); do [ -L "$link" ] && exit 0; sleep 0.1; done
    exit 1 ;;
stop)
    [ -f "$link.pid" ] && kill "$(cat "$link.pid")" 2>/dev/null || true
    rm -f "$link" "$link.pid" ;;
esac
