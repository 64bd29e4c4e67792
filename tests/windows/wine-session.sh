# Sourced by the tests that show the window under Wine. `wine_session NAME`
# gives the test a fresh folder BUILD_DIR/NAME (as $work), a Wine prefix of
# its own in it (made, and ended with everything it runs when the test
# ends), and an X server of its own (Xvfb picks a free display number) with
# openbox; $run is the build's wine-run. Returns 77 (skip) when the X tools
# are missing.
wine_session() {
    local tool xvfb display
    for tool in Xvfb openbox xdotool import; do
        command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; return 77; }
    done
    work=$BUILD_DIR/$1
    rm -rf "$work"
    mkdir -p "$work"
    export CORVENNA_WINEPREFIX=$work/prefix
    # The X tools' home too is the test's own (wine-run gives Wine one in
    # the prefix).
    export HOME=$work/home
    mkdir -p "$HOME"
    run=$BUILD_DIR/wine-run
    session_pids=()
    trap 'WINEPREFIX=$CORVENNA_WINEPREFIX wineserver -k 2>/dev/null || true; kill "${session_pids[@]}" 2>/dev/null || true' EXIT
    exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null & echo "pid $!")
    read -r _ xvfb <&3
    read -r display <&3
    session_pids+=("$xvfb")
    export DISPLAY=:$display
    openbox >/dev/null 2>&1 &
    session_pids+=($!)
    "$run" --init
}
