#!/bin/sh
# bench idle: the CPU time the open, idle launcher window costs over 10 s,
# measured from /proc/PID/stat on a virtual display of its own.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
launcher="$root/${VORN_BENCH_BUILD:-build-bench}/src/launcher"
scratch="${VORN_BENCH_SCRATCH:-$root/bench/scratch}/idle"
seconds=10
rm -rf "$scratch"
mkdir -p "$scratch/home" "$scratch/config" "$scratch/data"

cat >"$scratch/measure.sh" <<'INNER'
#!/bin/sh
set -eu
scratch=$1 launcher=$2 seconds=$3
HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_DATA_HOME="$scratch/data" \
    "$launcher" >"$scratch/launcher.log" 2>&1 &
pid=$!
# Wait for the window, then let start-up settle before measuring.
i=0
until xwininfo -root -tree 2>/dev/null | grep -q '"VORN Launcher"'; do
    i=$((i + 1))
    [ "$i" -lt 200 ] || { echo "bench idle: no window" >&2; kill "$pid"; exit 1; }
    sleep 0.05
done
sleep 1
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
before=$(ticks "$pid")
sleep "$seconds"
after=$(ticks "$pid")
kill "$pid"
wait "$pid" 2>/dev/null || true
hz=$(getconf CLK_TCK)
awk -v t="$((after - before))" -v hz="$hz" -v s="$seconds" \
    'BEGIN { printf "bench idle: cpu %.2f%% over %d s\n", 100 * t / hz / s, s }'
INNER
xvfb-run -a -s "-screen 0 1280x800x24" sh "$scratch/measure.sh" "$scratch" "$launcher" "$seconds"
rm -rf "$scratch"
