#!/bin/sh
# Unpacks one 7z archive of about 600 MB of mixed content (text, random
# data, copies of programs, many small files) with our reader and with
# 7zz (one thread and all cores) and bsdtar, each writing the files out.
set -eu
scratch="$VORN_BENCH_SCRATCH/sevenz"
rm -rf "$scratch"
mkdir -p "$scratch/tree"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

python3 - tree <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(7)
words = ["client", "texture", "sound", "level", "system", "patch", "Lineage", "quest", "server", "item", "skill",
     "monster", "castle", "clan", "weapon", "armor", "ring", "necklace", "map", "region", "npc", "dialog"]
words += [str(n) for n in range(200)]
os.makedirs(f"{root}/text", exist_ok=True)
for i in range(8):
    with open(f"{root}/text/log{i}.txt", "w") as f:
        for _ in range(40):
            f.write(" ".join(rng.choices(words, k=100000)) + "\n")
os.makedirs(f"{root}/random", exist_ok=True)
for i in range(3):
    with open(f"{root}/random/blob{i}.bin", "wb") as f:
        f.write(os.urandom(50 * 1024 * 1024))
for d in range(40):
    os.makedirs(f"{root}/small/d{d}", exist_ok=True)
    for i in range(500):
        with open(f"{root}/small/d{d}/f{i}.ini", "w") as f:
            f.write(" ".join(rng.choices(words, k=rng.randint(20, 800))))
PY
mkdir -p tree/bin
for i in 1 2 3; do
    cp /usr/lib/x86_64-linux-gnu/libLLVM-14.so.1 "tree/bin/libllvm$i.so"
    cp /usr/bin/cmake "tree/bin/cmake$i"
done
total=$(du -sb tree | cut -f1)
7zz a -bd -bso0 -bsp0 -mx=5 archive.7z ./tree/* >/dev/null
archive_size=$(stat -c %s archive.7z)
echo "bench sevenz: archive of $(awk "BEGIN{printf \"%.1f\", $total/1e6}") MB in $(find tree -type f | wc -l) files, packed to $(awk "BEGIN{printf \"%.1f\", $archive_size/1e6}") MB ($(7zz l -slt archive.7z | grep -m1 '^Blocks' | cut -d' ' -f3) blocks)"

now() { date +%s.%N; }

# One timed unpack into a fresh folder; prints the seconds.
timed() {
    rm -rf out && mkdir out
    sync
    a=$(now)
    "$@" >/dev/null
    b=$(now)
    awk "BEGIN{printf \"%.3f\", $b-$a}"
}
min() { awk "BEGIN{print ($1 < $2) ? $1 : $2}"; }

# The machine may be busy with other work: each tool gets three runs,
# interleaved, and keeps its fastest.
ours_s=999999 mt1_s=999999 mt_s=999999 tar_s=999999
for round in 1 2 3; do
    ours_s=$(min "$ours_s" "$(timed "$VORN_BENCH_BIN/sevenz_unpack" archive.7z out)")
    if [ "$round" -eq 1 ]; then
        rss=$("$VORN_BENCH_BIN/sevenz_unpack" archive.7z out | cut -d' ' -f3)
        diff -r tree out >/dev/null || { echo "bench sevenz: our output differs from the source" >&2; exit 1; }
    fi
    mt1_s=$(min "$mt1_s" "$(timed 7zz x -bd -y -mmt=1 -oout archive.7z)")
    mt_s=$(min "$mt_s" "$(timed 7zz x -bd -y -oout archive.7z)")
    tar_s=$(min "$tar_s" "$(timed bsdtar -xf archive.7z -C out)")
done
rm -rf out
speed() { awk "BEGIN{printf \"%.1f\", $total/1e6/$1}"; }
ours=$(speed "$ours_s")
mt1=$(speed "$mt1_s")
mt=$(speed "$mt_s")
tar=$(speed "$tar_s")

ratio() { awk "BEGIN{printf \"%.2f\", $1/$2}"; }
echo "bench sevenz: ours $ours MB/s, 7zz-mmt1 $mt1 MB/s, ratio $(ratio "$ours" "$mt1")"
echo "bench sevenz: ours $ours MB/s, 7zz-mt $mt MB/s, ratio $(ratio "$ours" "$mt")"
echo "bench sevenz: ours $ours MB/s, bsdtar $tar MB/s, ratio $(ratio "$ours" "$tar")"
echo "bench sevenz: peak-rss $rss MiB"
