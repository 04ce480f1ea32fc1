#!/bin/sh
# Builds digest_bench (Release) and runs it.
#   bench/run_digest_bench.sh [scratch folder]
# The scratch folder (default: a fresh folder under ${TMPDIR:-/tmp}) needs
# about 2.1 GiB of free space; the 4 GiB file of the sampled test is sparse.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VLM_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLM_BENCH=ON -DVLM_TESTS=OFF >/dev/null
ninja -C "$build" digest_bench >"$build/bench-build.log" 2>&1 || { cat "$build/bench-build.log"; exit 1; }
exec "$build/bench/digest_bench" "$@"
