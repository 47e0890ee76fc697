#!/bin/sh
# bench startup: time from exec to the first frame with its final pixels, CPU
# until then and idle memory of the launcher beside a plain OpenGL window
# (bench/gl_probe.cpp), 5 rounds each, alternately, on one virtual display with
# a compositor. The launcher is the one built against the demo site, which
# answers its update check on this machine as the real site would.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${VORN_BENCH_BUILD:-build-bench}"
scratch="$VORN_BENCH_SCRATCH/startup"
rounds=${VORN_BENCH_STARTUP_ROUNDS:-5}
port=$(sed -n 's/^VORN_E2E_PORT:STRING=//p' "$build/CMakeCache.txt")
state="$build/tests/e2e-site"
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
# An installed client: the demo's own, in a folder of the bench's.
"$root/tools/demo-site" --state-dir "$state" --prepare >/dev/null
cp -r "$(find "$state" -maxdepth 3 -type d -name client | head -n 1)" "$scratch/client"

cat >"$scratch/measure.sh" <<'INNER'
#!/bin/sh
set -eu
scratch=$1 state=$2 port=$3 rounds=$4 bin=$5 launcher=$6 demo_site=$7
xcompmgr >/dev/null 2>&1 &
compositor=$!
"$demo_site" --state-dir "$state" --port "$port" >"$scratch/site.log" 2>&1 &
site=$!
i=0
until [ -f "$state/site.json" ]; do
    i=$((i + 1))
    [ "$i" -lt 200 ] || { echo "bench startup: the demo site did not start" >&2; cat "$scratch/site.log" >&2; exit 1; }
    sleep 0.05
done
status=0
"$bin/startup" "$rounds" "$scratch" "$bin/gl_probe" "$launcher" "$scratch/client" || status=$?
kill "$site" "$compositor"
wait "$site" 2>/dev/null || true
exit "$status"
INNER
xvfb-run -a -s "-screen 0 1280x800x24" sh "$scratch/measure.sh" "$scratch" "$state" "$port" "$rounds" \
    "$VORN_BENCH_BIN" "$build/tests/launcher_e2e" "$root/tools/demo-site"
