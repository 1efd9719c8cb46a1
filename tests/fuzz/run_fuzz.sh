#!/usr/bin/env bash
# Builds one libFuzzer target with clang (AddressSanitizer on) in its own tree and runs it for a fixed number of
# inputs (3000) from a fixed seed, at most 55 s. Usage: run_fuzz.sh SOURCE_DIR BUILD_DIR [TARGET] (default
# ingest_fuzz)
set -euo pipefail
src=$1
build=$2
target=${3:-ingest_fuzz}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON \
    -DVELMORA_TESTS=OFF -DVELMORA_BENCHMARKS=OFF "${launcher[@]}" \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer" \
    "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address" >/dev/null
cmake --build "$build" --target "$target" --parallel "$(nproc)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/tests/fuzz/$target" -seed=1 -runs=3000 -max_total_time=55 -max_len=2048 -len_control=0 -rss_limit_mb=2048 \
    -print_final_stats=1
