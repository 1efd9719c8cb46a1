#!/usr/bin/env bash
# Memory of the collector while its text-file target cannot be written, and delivery once it can again.
#
# The collector (private VELMORA_HOME on tmpfs, clear-text listener, the packaged CSV text-file action) gets
# RECORDS records from bench/envelope_feeder over K connections while the text file's folder is a plain file,
# so every open fails. Its resident memory is sampled all along. Records beyond the action's queue go to its
# backup file; once that file is past its size limit the collector holds the agents back (it stops reading
# until the action takes items again). The folder is made when the feeder has every acknowledgement, or
# HOLD seconds after the backup file passed its limit (the feeder then waits for its acknowledgements and
# finishes once the target takes records). The script waits until the file holds every record once, and
# prints the peak memory while blocked (VmRSS samples and VmHWM), the memory at the end, and the time the
# backlog took.
# Reference in the same run: rsyslog's peak in bench/listener_e2e.sh is the yardstick the goal names (150 MiB
# for the collector); this script prints the bound beside the figure.
#
# Usage: bench/memory_bound.sh [BUILD_DIR] [ENVELOPES] [EVENTS] [K] [HOLD]
#   (defaults: build/release 200000 10 4 10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=collector_bench_home.sh
source "$root/bench/collector_bench_home.sh"
help_asked "$@"
build=${1:-$root/build/release}
envelopes=${2:-200000}
events=${3:-10}
k=${4:-4}
hold=${5:-10}
records=$((envelopes * events))
bound_mib=150
collector="$build/collector/service/vl_collector_svc"
reg="$build/tools/velmora-reg/velmora-reg"
feeder="$build/bench/envelope_feeder"
action=8c1f6f0e-5a3b-4d27-9e41-0d7b2c5a9f10  # the packaged text-file action
for f in "$collector" "$reg" "$feeder"; do
    [ -x "$f" ] || { echo "memory_bound: $f is missing (build the release targets first)" >&2; exit 2; }
done
home=$(mktemp -d /dev/shm/velmora-memory-XXXXXX)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    rm -rf "$home"
}
trap cleanup EXIT
port=$(free_port)
configure_bench_home "$reg" "$home" "$port" "$home/target/out.txt"
: >"$home/target"  # a plain file where the folder should be: the text file cannot be opened (even by root)
"$collector" --nodaemon >"$home/console.txt" 2>&1 &
pid=$!
until (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; do sleep 0.05; done

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
peak_rss=0
sample() {
    local r
    r=$(rss_kib)
    [ "$r" -gt "$peak_rss" ] && peak_rss=$r
    return 0
}
echo "memory_bound: $records records ($envelopes envelopes x $events events) over $k connections, text file" \
    "blocked; machine load $(cut -d' ' -f1-3 /proc/loadavg)"
"$feeder" "127.0.0.1:$port" "$envelopes" "$events" "$k" "$action" >"$home/feeder.txt" 2>&1 &
feeder_pid=$!
backup="$home/temp/collector/action_backup_$action.tmp"
backup_mib() { if [ -f "$backup" ]; then echo $(($(stat -c %s "$backup") / 1048576)); else echo 0; fi; }
held_since=
while kill -0 "$feeder_pid" 2>/dev/null; do
    sample
    if [ -z "$held_since" ] && [ "$(backup_mib)" -gt 1024 ]; then held_since=$(date +%s); fi
    [ -n "$held_since" ] && [ $(($(date +%s) - held_since)) -ge "$hold" ] && break
    sleep 0.1
done
sample
blocked_hwm=$(peak_kib_of "$pid")
if kill -0 "$feeder_pid" 2>/dev/null; then
    echo "backup file at $(backup_mib) MiB (past its 1024 MiB limit): the agents held back for $hold s;" \
        "peak VmRSS $((peak_rss / 1024)) MiB, VmHWM $((blocked_hwm / 1024)) MiB (bound $bound_mib MiB)"
else
    wait "$feeder_pid" || { cat "$home/feeder.txt" >&2; exit 1; }
    echo "every record acknowledged while blocked (backup file $(backup_mib) MiB): peak VmRSS" \
        "$((peak_rss / 1024)) MiB, VmHWM $((blocked_hwm / 1024)) MiB (bound $bound_mib MiB)"
fi

rm -f "$home/target"
mkdir "$home/target"
start=$(date +%s.%N)
deadline=$(($(date +%s) + 900))
lines=0
while kill -0 "$feeder_pid" 2>/dev/null; do
    sample
    sleep 0.1
done
wait "$feeder_pid" || { cat "$home/feeder.txt" >&2; exit 1; }
while :; do
    sample
    lines=$(if [ -f "$home/target/out.txt" ]; then wc -l <"$home/target/out.txt"; else echo 0; fi)
    [ "$lines" -ge "$records" ] && break
    [ "$(date +%s)" -lt "$deadline" ] || { echo "memory_bound: $lines of $records records delivered" >&2; exit 1; }
    sleep 0.5
done
end=$(date +%s.%N)
sleep 2
lines=$(wc -l <"$home/target/out.txt")
distinct=$(cut -d';' -f1,9 "$home/target/out.txt" | sort -u | wc -l)
hwm=$(peak_kib_of "$pid")
echo "delivered after the target came back: $lines lines ($distinct distinct number;computer pairs) in" \
    "$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", e - s }') s; VmRSS now $(($(rss_kib) / 1024)) MiB," \
    "peak VmRSS $((peak_rss / 1024)) MiB, VmHWM $((hwm / 1024)) MiB (bound $bound_mib MiB)"
kill -INT "$pid"
wait "$pid" || true
pid=
[ "$lines" -eq "$records" ] && [ "$distinct" -eq "$records" ] || { echo "memory_bound: records lost or doubled" >&2; exit 1; }
