#!/bin/sh
# bench animate: the CPU time the launcher window costs over 10 s while its
# progress bar sweeps (a frame asked for in every frame).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/bench/window_cpu" animate "$root/${VORN_BENCH_BUILD:-build-bench}/bench/animate_window"
