#!/bin/sh
# bench manifest: our manifest reader against Python's json module on the same
# 50,000-entry document, both timed on parsing alone (best of several rounds).
set -eu
scratch="$VORN_BENCH_SCRATCH/manifest"
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
doc="$scratch/manifest.json"
python3 - "$doc" <<'PY'
import hashlib, json, sys
files = {}
for i in range(50000):
    path = "system/data%02d/textures/file_%06d.utx" % (i % 37, i)
    files[path] = {"size": (i * 7919) % 50000000, "sha256": hashlib.sha256(path.encode()).hexdigest()}
doc = {"version": 12, "total_files": len(files), "total_size": sum(f["size"] for f in files.values()), "files": files}
with open(sys.argv[1], "w") as out:
    json.dump(doc, out, indent=2)
PY
ours=$("$VORN_BENCH_BIN/manifest" "$doc")
ours_rate=${ours%% *}
python_rate=$(python3 - "$doc" <<'PY'
import json, sys, time
data = open(sys.argv[1], "rb").read()
best = 1e9
for _ in range(7):
    start = time.perf_counter()
    json.loads(data)
    best = min(best, time.perf_counter() - start)
print("%.1f" % (len(data) / best / 1e6))
PY
)
ratio=$(python3 -c "print('%.2f' % ($ours_rate / $python_rate))")
echo "bench manifest: ours $ours_rate MB/s, python $python_rate MB/s, ratio $ratio"
