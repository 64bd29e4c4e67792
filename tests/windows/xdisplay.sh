# Sourced by the tests that show the window under Wine: starts an X server
# of its own (Xvfb picks a free display number) with openbox, sets DISPLAY,
# and adds both to the array `pids` for the caller's cleanup. Returns 77
# (skip) when the tools are missing.
start_display() {
    local tool
    for tool in Xvfb openbox xdotool import; do
        command -v $tool >/dev/null || { echo "SKIP: $tool is missing"; return 77; }
    done
    local xvfb display
    exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null & echo "pid $!")
    read -r _ xvfb <&3
    read -r display <&3
    pids+=("$xvfb")
    export DISPLAY=:$display
    openbox >/dev/null 2>&1 &
    pids+=($!)
}
