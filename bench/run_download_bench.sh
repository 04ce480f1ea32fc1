#!/bin/sh
# Builds download_bench and the engine (Release) and runs it.
#   bench/run_download_bench.sh [size in MiB (default 1024)] [scratch folder]
# The scratch folder (default: ${TMPDIR:-/tmp}) needs twice the size free:
# the engine's copy and curl's copy are on disk at the same time.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLM_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BENCH=ON -DVLM_TESTS=OFF >/dev/null
ninja -C "$build" download_bench xldl_dll >"$build/bench-build.log" 2>&1 || { cat "$build/bench-build.log"; exit 1; }
exec "$build/bench/download_bench" "$@"
