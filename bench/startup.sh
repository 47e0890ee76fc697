#!/bin/sh
# bench startup: time from exec to the first frame with its final pixels, CPU
# until then and idle memory of the launcher beside a plain OpenGL window
# (bench/gl_probe.cpp), 5 rounds each, alternately, on one virtual display with
# a compositor. The launcher is the one built against the demo site's address
# and authority; its update check is answered there by openssl's own server
# with the current version, so that the figures are the launcher's own and
# not those of a slow or distant site. VORN_BENCH_STARTUP_LAUNCHER names
# another launcher built against the same site (an older build, to compare).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/${VORN_BENCH_BUILD:-build-bench}"
scratch="$VORN_BENCH_SCRATCH/startup"
rounds=${VORN_BENCH_STARTUP_ROUNDS:-5}
port=$(sed -n 's/^VORN_E2E_PORT:STRING=//p' "$build/CMakeCache.txt")
state="$build/tests/e2e-site"
version=$(sed -n 's/.*CURRENT_VERSION *= *"\([^"]*\)".*/\1/p' "$root/src/core/http.h")
rm -rf "$scratch"
mkdir -p "$scratch/www/api/launcher"
trap 'rm -rf "$scratch"' EXIT
# An installed client: the demo's own, in a folder of the bench's.
"$root/tools/demo-site" --state-dir "$state" --prepare >/dev/null
cp -r "$(find "$state" -maxdepth 3 -type d -name client | head -n 1)" "$scratch/client"
printf '{"version": "%s", "download_url": "https://127.0.0.1:%s/none"}' "$version" "$port" \
    >"$scratch/www/api/launcher/version"

cat >"$scratch/measure.sh" <<'INNER'
#!/bin/sh
set -eu
scratch=$1 state=$2 port=$3 rounds=$4 bin=$5 launcher=$6
xcompmgr >/dev/null 2>&1 &
compositor=$!
(cd "$scratch/www" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$port" \
    -cert "$state/ca/server.pem" -key "$state/ca/server.key") >"$scratch/site.log" 2>&1 &
site=$!
i=0
until curl -sf --cacert "$state/ca/ca.pem" "https://127.0.0.1:$port/api/launcher/version" >/dev/null; do
    i=$((i + 1))
    [ "$i" -lt 200 ] || { echo "bench startup: the version endpoint did not start" >&2; cat "$scratch/site.log" >&2; exit 1; }
    sleep 0.05
done
status=0
"$bin/startup" "$rounds" "$scratch" "$bin/gl_probe" "$launcher" "$scratch/client" || status=$?
kill "$site" "$compositor" 2>/dev/null || true
wait "$site" 2>/dev/null || true
exit "$status"
INNER
xvfb-run -a -s "-screen 0 1280x800x24" sh "$scratch/measure.sh" "$scratch" "$state" "$port" "$rounds" \
    "$VORN_BENCH_BIN" "${VORN_BENCH_STARTUP_LAUNCHER:-$build/tests/launcher_e2e}"
