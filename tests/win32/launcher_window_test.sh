#!/bin/sh
# The Windows launcher under wine, on a virtual display of its own when there
# is none: its 900 x 520 window titled "VORN Launcher" opens, the lock file
# lands in the roaming application data folder, a second start shows its box
# and ends with 0 once the box is answered, and the close button ends the
# first with 0.
#
#   launcher_window_test.sh LAUNCHER.EXE      (WINEPREFIX names the wine prefix)
set -eu
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x800x24" sh "$0" "$@"
fi
exe=$1
title='^VORN Launcher$'
fail() {
    echo "FAIL: $*" >&2
    [ -n "${first:-}" ] && kill "$first" 2>/dev/null
    [ -n "${second:-}" ] && kill "$second" 2>/dev/null
    exit 1
}
# Waits up to 60 s for a shown window titled "VORN Launcher" other than $1;
# prints its id. A window that exists but is not shown yet would be shown
# later on top of the box, which then never gets the click.
window_besides() {
    for _ in $(seq 120); do
        found=$(xdotool search --onlyvisible --name "$title" 2>/dev/null | grep -vx "${1:-none}" | head -n 1 || true)
        [ -n "$found" ] && { echo "$found"; return 0; }
        sleep 0.5
    done
    return 1
}
size_of() {
    eval "$(xdotool getwindowgeometry --shell "$1")"
    echo "${WIDTH}x${HEIGHT}"
}
ended() {
    state=$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null || echo gone)
    [ "$state" = Z ] || [ "$state" = gone ]
}
# Clicks at ($2, $3) of window $1 through the display's pointer, as a user
# would, once a second until process $4 ends (a window may show before it
# takes input), for up to 30 s; the exit code goes to $code (143: not ended).
# Between clicks the key $5, when given, goes to the window.
click_until_exit() {
    for _ in $(seq 30); do
        ended "$4" && break
        # Without a window manager nothing keeps the window on top: raise it.
        xdotool windowraise "$1" 2>/dev/null || true
        xdotool mousemove --window "$1" "$2" "$3" sleep 0.2 mousedown 1 sleep 0.1 mouseup 1 2>/dev/null || true
        sleep 0.5
        ended "$4" && break
        # A button that missed the click still takes its key ($5), if any.
        [ -z "${5:-}" ] || xdotool windowfocus "$1" sleep 0.1 key "$5" 2>/dev/null || true
        sleep 1
    done
    ended "$4" || kill "$4" 2>/dev/null || true
    code=0
    wait "$4" || code=$?
}

appdata=$(winepath -u "$(wine cmd /c echo %APPDATA% | tr -d '\r')")
rm -rf "$appdata/VORN"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

wine "$exe" >"$out/first.log" 2>&1 &
first=$!
main=$(window_besides) || fail "no window titled VORN Launcher within 60 s"
[ "$(size_of "$main")" = 900x520 ] || fail "the window is $(size_of "$main"), not 900x520"
[ -f "$appdata/VORN/config/launcher.lock" ] || fail "no lock file at $appdata/VORN/config/launcher.lock"

wine "$exe" >"$out/second.log" 2>&1 &
second=$!
box=$(window_besides "$main") || fail "the second start showed no box within 60 s"
[ "$(size_of "$box")" != 900x520 ] || fail "the second start opened a launcher window"
# Its one button, OK, sits centred at the foot of the box. A box clicked
# the moment it shows may not take the click yet.
sleep 2
eval "$(xdotool getwindowgeometry --shell "$box")"
click_until_exit "$box" $((WIDTH / 2)) $((HEIGHT - 22)) "$second" Return
[ "$code" = 0 ] || fail "the second start ended with $code after its box was answered (143: not within 30 s)"
second=

# The close button sits at the right end of the title bar.
click_until_exit "$main" 868 19 "$first"
[ "$code" = 0 ] || fail "the launcher ended with $code from its close button (143: not within 30 s)"
first=
echo "window 900x520 titled VORN Launcher, lock in $appdata, second start's box answered: both ended with 0"
