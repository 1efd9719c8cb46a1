#!/usr/bin/env bash
# A small agent's latency while giant deflated frames are being taken in, and the collector's peak memory.
#
# The collector (private VELMORA_HOME on tmpfs, clear-text listener, debug level 1) has two text-file
# actions: the packaged one for the giants, a second one for the small agent. bench/giant_frame_feeder sends
# GIANTS deflated envelopes of RECORDS records of RECORD_BYTES bytes, one per connection, and meanwhile one
# record every 200 ms from a small agent, and prints the small agent's latency (from its send until the record
# is in its file). The script prints the collector's peak resident memory (VmHWM).
# Reference in the same run: with REFERENCE_BUILD_DIR set (a build of the previous version), the same load
# runs against that build first and both figures are printed with their ratio.
#
# Usage: bench/giant_frames.sh [BUILD_DIR] [GIANTS] [RECORDS] [RECORD_BYTES]
#   (defaults: build/release 4 2000 100000; REFERENCE_BUILD_DIR optional)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=collector_bench_home.sh
source "$root/bench/collector_bench_home.sh"
help_asked "$@"
build=${1:-$root/build/release}
giants=${2:-4}
records=${3:-2000}
record_bytes=${4:-100000}
feeder="$build/bench/giant_frame_feeder"
giant_action=8c1f6f0e-5a3b-4d27-9e41-0d7b2c5a9f10  # the packaged text-file action
small_action=8c1f6f0e-5a3b-4d27-9e41-0d7b2c5a9f11

# Runs the load against the collector of BUILD; prints the feeder's lines and "peak <MiB>".
run_one() {
    local build=$1 collector="$1/collector/service/vl_collector_svc" reg="$1/tools/velmora-reg/velmora-reg"
    for f in "$collector" "$reg" "$feeder"; do
        [ -x "$f" ] || { echo "giant_frames: $f is missing (build the release targets first)" >&2; exit 2; }
    done
    local home pid port
    home=$(mktemp -d /dev/shm/velmora-giant-XXXXXX)
    port=$(free_port)
    configure_bench_home "$reg" "$home" "$port" "$home/giant.txt"
    cat >"$home/small.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\Small agent]
"type"=dword:00000001
"Position"=dword:00000002
"polling_interval"=dword:00000001
"enable"=dword:00000001
"use_collector"=dword:00000001
"uuid"="$small_action"
"TextFilename"="$home/small.txt"
"TextType"=dword:00000002
"FileDelimiter"=";"
REG
    "$reg" import "$home/small.reg" >/dev/null
    "$collector" --nodaemon >"$home/console.txt" 2>&1 &
    pid=$!
    wait_port "$port"
    local rc=0
    "$feeder" "$port" "$giant_action" "$home/giant.txt" "$small_action" "$home/small.txt" \
        "$giants" "$records" "$record_bytes" || rc=$?
    echo "peak $(($(peak_kib_of "$pid") / 1024))"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$home"
    return $rc
}

status=0
figure() { sed -n "s/.*$2 \([0-9.]*\).*/\1/p" <<<"$1" | head -1; }

echo "giant_frames: $giants deflated frames of $records records x $record_bytes bytes beside a small agent;" \
    "machine load $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${REFERENCE_BUILD_DIR:-}" ]; then
    ref=$(run_one "$REFERENCE_BUILD_DIR") || true
    echo "reference ($REFERENCE_BUILD_DIR):"
    sed 's/^/  /' <<<"$ref"
fi
out=$(run_one "$build") || status=$?
echo "this build ($build):"
sed 's/^/  /' <<<"$out"
if [ -n "${REFERENCE_BUILD_DIR:-}" ]; then
    awk -v a="$(figure "$ref" max)" -v b="$(figure "$out" max)" -v c="$(figure "$ref" peak)" \
        -v d="$(figure "$out" peak)" \
        'BEGIN { printf "ratio (this / reference): small agent max latency %.3f, peak memory %.3f\n", b / a, d / c }'
fi
exit $status
