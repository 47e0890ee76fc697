#!/bin/sh
# Install of a ~500 MB 7z archive, packed as a server's admin packs it
# (7zz a -mx=5, 7-Zip's default threads), from a loopback HTTPS server,
# beside curl -o followed by 7zz x (one thread, all threads) from the same server;
# first two installs as the window starts them, with the process's memory
# before each, at its peak and 2 s after it.
# The program is install_archive: CMake reserves the target name "install".
set -eu
scratch="$VORN_BENCH_SCRATCH/install"
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
"$VORN_BENCH_BIN/install_archive" make "$scratch"
(cd "$scratch/tree" && 7zz a -bd -bso0 -bsp0 -mx=5 ../patch.7z . >/dev/null)
rm -rf "$scratch/tree"
"$VORN_BENCH_BIN/install_archive" run "$scratch/patch.7z" "$scratch"
