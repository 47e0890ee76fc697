#!/bin/sh
# bench idle: the CPU time the open, idle launcher window costs over 10 s.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
exec "$root/bench/window_cpu" idle "$root/${VORN_BENCH_BUILD:-build-bench}/src/launcher"
