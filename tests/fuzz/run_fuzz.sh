#!/usr/bin/env bash
# Runs one libFuzzer target over its seed corpus, then over mutations of it from a fixed seed, in a temporary
# folder of its own (the targets keep their files in the current folder; what the run finds new goes there too,
# never into the corpus in the source tree). A crash, a leak or a sanitizer report fails the run.
#   run_fuzz.sh TARGET_BINARY CORPUS_DIR            the regression test: the corpus, then 1000 inputs (at most 10 s)
#   run_fuzz.sh TARGET_BINARY CORPUS_DIR SECONDS    by hand: mutations for SECONDS; new inputs are kept in the
#                                                   folder it names first (with any crash; copy good ones to the corpus,
#                                                   named "found-..." so that make_corpus.py keeps them)
# Build the targets with `scripts/build debug` (build/debug/tests/fuzz/).
set -euo pipefail
case "${1:-}" in
    -h | --help | "")
        sed -n '2,9s/^# \{0,1\}//p' "$0"
        exit 0
        ;;
esac
target=$(realpath "$1")
corpus=$(realpath "$2")
work=$(mktemp -d)
if [ -n "${3:-}" ]; then
    limits=(-runs=-1 "-max_total_time=$3")
    echo "new inputs: $work/new"
else
    limits=(-runs=1000 -max_total_time=10)
    trap 'rm -rf "$work"' EXIT
fi
mkdir "$work/new"
cd "$work"
"$target" -seed=1 "${limits[@]}" -len_control=0 -rss_limit_mb=2048 -print_final_stats=1 "$work/new" "$corpus"
