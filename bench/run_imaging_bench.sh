#!/bin/sh
# Builds imaging_bench and the stand-ins it runs (Release) and runs it.
#   bench/run_imaging_bench.sh [scratch folder] [rounds]
# The scratch folder (default: a fresh folder under ${TMPDIR:-/tmp}) needs
# about 1 GiB of free space.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLM_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BENCH=ON -DVLM_TESTS=OFF >/dev/null
ninja -C "$build" imaging_bench >"$build/bench-build.log" 2>&1 || { cat "$build/bench-build.log"; exit 1; }
exec "$build/bench/imaging_bench" "$@"
