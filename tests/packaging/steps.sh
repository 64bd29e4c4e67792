# Sourced by the packaging tests: a work folder of the test's own, each step
# said as it starts, and waits that give up within the test's budget saying
# which step they were in (CTest's own limit would end the test silently).
#
#   . steps.sh NAME BUDGET_SECONDS

failures=0
fail() { echo "FAIL ($current_step): $*"; failures=$((failures + 1)); }

steps_start=$SECONDS
steps_budget=$2
current_step="start"
step() {
    current_step=$*
    echo "--- $current_step (at $((SECONDS - steps_start)) s)"
}

# Seconds left of the test's budget, at most $1 when given.
time_left() {
    local left=$((steps_budget - (SECONDS - steps_start)))
    [ $left -gt 1 ] || left=1
    if [ $# -gt 0 ] && [ "$1" -lt $left ]; then left=$1; fi
    echo $left
}

# bounded SECONDS COMMAND...: runs COMMAND, ending it (and failing the test)
# when it takes longer than SECONDS or than what is left of the budget.
bounded() {
    local limit
    limit=$(time_left "$1")
    shift
    local status=0
    timeout --kill-after=5 "$limit" "$@" || status=$?
    if [ $status -eq 124 ] || [ $status -eq 137 ]; then
        echo "FAIL ($current_step): gave up after $limit s: $*" >&2
        exit 1
    fi
    return $status
}

# A folder named after the test, so that a stray one says whose it is.
work=$(mktemp -d "${TMPDIR:-/tmp}/corvenna-$1.XXXXXX")
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
