#!/usr/bin/env bash
# The desktop entry, the metainfo, the MIME package and the manual pages pass
# their validators and agree with each other and with the program.
set -euo pipefail
: "${SOURCE_DIR:?}" "${BUILD_DIR:?}" "${APP_ID:?}" "${VERSION:?}"
pkg="$SOURCE_DIR/packaging"
desktop="$pkg/$APP_ID.desktop"
metainfo="$pkg/$APP_ID.metainfo.xml"
mime="$pkg/$APP_ID.xml"
. "$(dirname "$0")/steps.sh" test-packaging-files 110
# The validators and man keep their caches in the work folder, not in a home
# another test or a desktop may hold; man writes to no pager.
export HOME="$work" XDG_CACHE_HOME="$work/cache" MANPAGER=cat PAGER=cat

step "validators: any warning fails too"
out=$(bounded 30 desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate says: $out"
out=$(bounded 30 appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
out=$(bounded 30 appstreamcli validate --no-net --pedantic "$metainfo" 2>&1) || fail "appstreamcli validate --pedantic: $out"
for page in corvenna.1 corvenna-cli.1; do
    out=$(LC_ALL=C.UTF-8 bounded 30 groff -z -wall -man -Tutf8 "$pkg/$page" 2>&1)
    [ -z "$out" ] || fail "groff -wall on $page: $out"
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 bounded 30 man --warnings -E UTF-8 -l "$pkg/$page" 2>&1 >/dev/null)
    [ -z "$out" ] || fail "man --warnings on $page: $out"
done

step "the three files name one program, one type, one version"
entry() { sed -n "s/^$1=//p" "$desktop"; }
type=$(sed -n 's/.*<mime-type type="\([^"]*\)".*/\1/p' "$mime")
[ "$type" = text/x-ihex ] || fail "MIME package defines '$type'"
[ "$(entry Exec)" = "corvenna %f" ] || fail "Exec is '$(entry Exec)'"
[ "$(entry Icon)" = "$APP_ID" ] || fail "Icon is '$(entry Icon)'"
[[ ";$(entry MimeType)" == *";$type;"* ]] || fail "MimeType '$(entry MimeType)' lacks $type"
[[ "$(entry Categories)" == *"Development;"*"Electronics;"* ]] || fail "Categories: '$(entry Categories)'"
grep -q "<id>$APP_ID</id>" "$metainfo" || fail "metainfo id is not $APP_ID"
grep -q "<launchable type=\"desktop-id\">$APP_ID.desktop</launchable>" "$metainfo" || fail "metainfo launchable"
grep -q "<mediatype>$type</mediatype>" "$metainfo" || fail "metainfo mediatype"
grep -q "<release version=\"$VERSION\"" "$metainfo" || fail "metainfo has no release $VERSION"
grep -q '<caption>' "$metainfo" || fail "metainfo screenshot has no caption"

step "the MIME database built from ours and the system's: *.hex and *.ihx are ours alone"
mkdir -p "$work/mime/packages"
cp "$mime" "$work/mime/packages/"
cp /usr/share/mime/packages/freedesktop.org.xml "$work/mime/packages/"
# Without fsync: on a busy disk a database of our own needs no durability.
XDG_DATA_DIRS="$work" PKGSYSTEM_ENABLE_FSYNC=0 bounded 30 update-mime-database "$work/mime" || fail "update-mime-database"
for glob in '*.hex' '*.ihx'; do
    owners=$(grep -F ":$glob" "$work/mime/globs2" | cut -d: -f2 | sort -u | tr '\n' ' ')
    [ "$owners" = "$type " ] || fail "$glob belongs to: $owners"
done
grep -qx "$type text/plain" "$work/mime/subclasses" || fail "$type is no sub-class of text/plain"

step "icons: the pictures have the sizes their folders say"
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8 }'; }
for size in 48 256; do
    got=$(png_size "$pkg/icons/$APP_ID-$size.png")
    [ "$got" = "${size}x$size" ] || fail "$APP_ID-$size.png is $got"
done

step "the manual page keeps up with the program: every option of --help and every exit code"
cli="$BUILD_DIR/tools/corvenna-cli"
page="$pkg/corvenna-cli.1"
help=$(bounded 30 "$cli" --help) || fail "corvenna-cli --help failed"
for option in $(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
    grep -qF -- "\\-\\${option#-}" "$page" || fail "corvenna-cli.1 lacks $option"
done
codes=$(grep -hoE 'exit[A-Za-z]+ = [0-9]+' "$SOURCE_DIR"/tools/*.h "$SOURCE_DIR"/tools/*.cpp | awk '{ print $3 }' | sort -un | tr '\n' ' ')
listed=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$page" | grep -A1 '^\.TP' | sed -n 's/^\.B \([0-9]*\)$/\1/p' | sort -un | tr '\n' ' ')
[ "$codes" = "$listed" ] || fail "exit codes of tools/: $codes; of the manual page: $listed"

[ "$failures" -eq 0 ] && echo "packaging files: all checks passed"
exit $((failures > 0))
