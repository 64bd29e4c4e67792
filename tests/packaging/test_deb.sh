#!/usr/bin/env bash
# cpack builds corvenna_VERSION_ARCH.deb with the control fields a Debian
# machine needs (Depends from dpkg-shlibdeps) and exactly the expected files.
set -euo pipefail
: "${BUILD_DIR:?}" "${VERSION:?}" "${EXPECTED_FILES:?}"
. "$(dirname "$0")/steps.sh" test-deb 110

step "cpack -G DEB"
(cd "$BUILD_DIR" && bounded 90 cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
arch=$(dpkg --print-architecture)
deb="$work/corvenna_${VERSION}_$arch.deb"
[ -f "$deb" ] || { fail "no $(basename "$deb"); cpack made: $(ls "$work")"; exit 1; }

step "the control fields"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = corvenna ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$VERSION" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = electronics ] || fail "Section: $(field Section)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description | sed -n 2p)" ] || fail "no long description"
depends=$(field Depends)
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6; do
    sed 's/, /\n/g' <<<"$depends" | cut -d' ' -f1,2 | grep -qxF "$lib (>=" || fail "Depends lacks a versioned $lib: $depends"
done
dpkg-deb -I "$deb" >/dev/null || fail "dpkg-deb -I"

step "the file list"
# The file list: what the install gives, nothing else; directories 755, files 644 or 755 (programs).
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' <<<"$listing" | sort)
diff <(echo "$files") <(sort "$EXPECTED_FILES") || fail "package files differ from $EXPECTED_FILES (< package, > expected)"
while read -r mode owner _ _ _ path _; do
    case "$mode" in
        d*) want=drwxr-xr-x ;;
        *) [[ "$path" == ./usr/bin/* ]] && want=-rwxr-xr-x || want=-rw-r--r-- ;;
    esac
    [ "$mode" = "$want" ] && [ "$owner" = root/root ] || fail "$path is $mode $owner"
done <<<"$listing"

step "the programs are stripped"
dpkg-deb -x "$deb" "$work/root"
for program in corvenna corvenna-cli; do
    if readelf -S "$work/root/usr/bin/$program" | grep -q '\.debug_info'; then fail "$program is not stripped"; fi
done

[ "$failures" -eq 0 ] && echo "deb: $(basename "$deb"), $(stat -c %s "$deb") bytes; Depends: $depends"
exit $((failures > 0))
