#!/usr/bin/env bash
# runwithfix hands the program its arguments exactly: ones that end in a
# backslash, hold quotes after backslashes, spaces, or nothing at all.
#
# Environment: RUN (the build's wine-run), RUNWITHFIX, COMMWAITFIX, ARGECHO
# (the programs, as Linux paths).
set -euo pipefail
args=('C:\dir\' 'a\"b' 'two words\' '' 'x\\' 'q"' '\\server\share\' 'plain')
expected=$(printf '<%s>\n' "${args[@]}")
got=$("$RUN" "$RUNWITHFIX" "$COMMWAITFIX" "$ARGECHO" "${args[@]}" | tr -d '\r')
if [ "$got" != "$expected" ]; then
    echo "FAIL: the program got other arguments:"
    diff <(echo "$expected") <(echo "$got") || true
    exit 1
fi
echo "PASS: ${#args[@]} arguments through runwithfix"
