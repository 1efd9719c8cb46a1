#!/usr/bin/env bash
# The libFuzzer targets need clang, so they live in a tree of their own, configured from this source tree with
# clang++ (AddressSanitizer on; -O0 with line tables: the runs are bounded by count and take seconds, and the build
# is what takes the time, which -O0 cuts by a fifth against -O1). Two steps, so that the targets share one tree
# and every library is compiled once:
#   run_fuzz.sh build SOURCE_DIR BUILD_DIR TARGET...   configures the tree and builds the targets
#   run_fuzz.sh run BUILD_DIR TARGET                   runs one built target for a fixed number of inputs (3000)
#                                                      from a fixed seed, at most 55 s
# `run_fuzz.sh SOURCE_DIR BUILD_DIR [TARGET]` (default ingest_fuzz) does both for one target.
set -euo pipefail

build_targets() {
    local src=$1 build=$2
    shift 2
    local launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON \
        -DVELMORA_TESTS=OFF -DVELMORA_BENCHMARKS=OFF "${launcher[@]}" \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only -DNDEBUG" \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O0 -gline-tables-only -DNDEBUG" \
        "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer" \
        "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address" >/dev/null
    local targets=()
    for t in "$@"; do targets+=(--target "$t"); done
    cmake --build "$build" "${targets[@]}" --parallel "${VELMORA_JOBS:-$(nproc)}"
}

run_target() {
    local build=$1 target=$2
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    cd "$work"
    "$build/tests/fuzz/$target" -seed=1 -runs=3000 -max_total_time=55 -max_len=2048 -len_control=0 \
        -rss_limit_mb=2048 -print_final_stats=1
}

case "${1:-}" in
    build) shift; build_targets "$@" ;;
    run) shift; run_target "$@" ;;
    *)
        build_targets "$1" "$2" "${3:-ingest_fuzz}"
        run_target "$2" "${3:-ingest_fuzz}"
        ;;
esac
