#!/bin/sh
# Verification of a 2 GB client (2,000 files of 1 MiB and 20,000 small ones)
# against a loopback manifest, beside openssl dgst -sha256 and sha256sum over
# the same files with a warm page cache.
set -eu
scratch="$VORN_BENCH_SCRATCH/verify"
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
"$VORN_BENCH_BIN/verify" make "$scratch"
"$VORN_BENCH_BIN/verify" run "$scratch"
