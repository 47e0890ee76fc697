#!/bin/sh
# Unpacks about 600 MB of mixed content (text, random data, copies of
# programs, many small files) with our reader, with our reader on one thread,
# with 7zz (one thread and all cores) and bsdtar, each writing the files out.
# Two archives of the same tree: one as a server's admin makes it (7zz a
# -mx=5 with 7-Zip's default threads, whose LZMA2 streams restart their
# dictionary every few blocks) and one with a single run per stream
# (-mmt=2), which we decode on one thread. Then the same tree stored
# (-mx=0), unpacked by the launcher's own unpacking and by 7zz: there the
# copying and writing is all the work. Before that, 256 MB of random data
# packed with -mx=1, beside 7zz and our reader on one thread.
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
7zz a -bd -bso0 -bsp0 -mx=5 -mmt=2 single.7z ./tree/* >/dev/null
packed() { awk "BEGIN{printf \"%.1f\", $(stat -c %s "$1")/1e6}"; }
blocks() { 7zz l -slt "$1" | grep -m1 '^Blocks' | cut -d' ' -f3; }
echo "bench sevenz: archive of $(awk "BEGIN{printf \"%.1f\", $total/1e6}") MB in $(find tree -type f | wc -l) files, packed to $(packed archive.7z) MB ($(blocks archive.7z) blocks); single-run archive packed to $(packed single.7z) MB ($(blocks single.7z) blocks)"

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
speed() { awk "BEGIN{printf \"%.1f\", $total/1e6/$1}"; }
ratio() { awk "BEGIN{printf \"%.2f\", $1/$2}"; }

# bench_archive ARCHIVE LABEL: the machine may be busy with other work, so
# each tool gets three runs, interleaved, and keeps its fastest.
bench_archive() {
    ours_s=999999 one_s=999999 mt1_s=999999 mt_s=999999 tar_s=999999
    for round in 1 2 3; do
        ours_s=$(min "$ours_s" "$(timed "$VORN_BENCH_BIN/sevenz_unpack" "$1" out)")
        if [ "$round" -eq 1 ]; then
            rss=$("$VORN_BENCH_BIN/sevenz_unpack" "$1" out | cut -d' ' -f3)
            diff -r tree out >/dev/null || { echo "bench sevenz: our output of $1 differs from the source" >&2; exit 1; }
        fi
        one_s=$(min "$one_s" "$(timed "$VORN_BENCH_BIN/sevenz_unpack" --threads 0 "$1" out)")
        mt1_s=$(min "$mt1_s" "$(timed 7zz x -bd -y -mmt=1 -oout "$1")")
        mt_s=$(min "$mt_s" "$(timed 7zz x -bd -y -oout "$1")")
        tar_s=$(min "$tar_s" "$(timed bsdtar -xf "$1" -C out)")
    done
    rm -rf out
    ours=$(speed "$ours_s")
    echo "bench sevenz: ${2}ours $ours MB/s, 7zz-mmt1 $(speed "$mt1_s") MB/s, ratio $(ratio "$mt1_s" "$ours_s")"
    echo "bench sevenz: ${2}ours $ours MB/s, 7zz-mt $(speed "$mt_s") MB/s, ratio $(ratio "$mt_s" "$ours_s")"
    echo "bench sevenz: ${2}ours $ours MB/s, ours-1thread $(speed "$one_s") MB/s, ratio $(ratio "$one_s" "$ours_s")"
    echo "bench sevenz: ${2}ours $ours MB/s, bsdtar $(speed "$tar_s") MB/s, ratio $(ratio "$tar_s" "$ours_s")"
    echo "bench sevenz: ${2}peak-rss $rss MiB"
}
bench_archive archive.7z ""
bench_archive single.7z "single-run: "

rm -f archive.7z single.7z

# Data that does not compress (game assets that are compressed already),
# packed with -mx=1: LZMA2 stores it in chunks, which are copied, and a
# piece may begin at each of its many runs.
mkdir random-tree
python3 - random-tree/assets.bin <<'PY'
import os, sys
with open(sys.argv[1], "wb") as f:
    for _ in range(256):
        f.write(os.urandom(1024 * 1024))
PY
7zz a -bd -bso0 -bsp0 -mx=1 random.7z ./random-tree/* >/dev/null
random_total=$(du -sb random-tree | cut -f1)
random_speed() { awk "BEGIN{printf \"%.1f\", $random_total/1e6/$1}"; }
random_s=999999 random_one_s=999999 random_7zz_s=999999
for round in 1 2 3; do
    random_s=$(min "$random_s" "$(timed "$VORN_BENCH_BIN/sevenz_unpack" random.7z out)")
    if [ "$round" -eq 1 ]; then
        random_rss=$("$VORN_BENCH_BIN/sevenz_unpack" random.7z out | cut -d' ' -f3)
        diff -r random-tree out >/dev/null || { echo "bench sevenz: our output of random.7z differs from the source" >&2; exit 1; }
    fi
    random_one_s=$(min "$random_one_s" "$(timed "$VORN_BENCH_BIN/sevenz_unpack" --threads 0 random.7z out)")
    random_7zz_s=$(min "$random_7zz_s" "$(timed 7zz x -bd -y -oout random.7z)")
done
rm -rf out random-tree random.7z
echo "bench sevenz: random -mx=1: ours $(random_speed "$random_s") MB/s, 7zz-mt $(random_speed "$random_7zz_s") MB/s, ratio $(ratio "$random_7zz_s" "$random_s")"
echo "bench sevenz: random -mx=1: ours $(random_speed "$random_s") MB/s, ours-1thread $(random_speed "$random_one_s") MB/s, ratio $(ratio "$random_one_s" "$random_s")"
echo "bench sevenz: random -mx=1: peak-rss $random_rss MiB"

7zz a -bd -bso0 -bsp0 -mx=0 stored.7z ./tree/* >/dev/null
stored_s=999999 stored_7zz_s=999999
for round in 1 2 3; do
    stored_s=$(min "$stored_s" "$(timed "$VORN_BENCH_BIN/unpack_archive" stored.7z out)")
    if [ "$round" -eq 1 ]; then
        stored_rss=$("$VORN_BENCH_BIN/unpack_archive" stored.7z out | cut -d' ' -f2)
        diff -r tree out >/dev/null || { echo "bench sevenz: our stored output differs from the source" >&2; exit 1; }
    fi
    stored_7zz_s=$(min "$stored_7zz_s" "$(timed 7zz x -bd -y -oout stored.7z)")
done
rm -rf out
stored=$(speed "$stored_s")
stored_7zz=$(speed "$stored_7zz_s")
echo "bench sevenz-stored: ours $stored MB/s, 7zz $stored_7zz MB/s, ratio $(ratio "$stored" "$stored_7zz")"
echo "bench sevenz-stored: peak-rss $stored_rss MiB"
