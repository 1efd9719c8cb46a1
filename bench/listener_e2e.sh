#!/usr/bin/env bash
# End-to-end throughput, CPU and memory of the collector beside rsyslog, measured in the same run on the same
# records, so that the ratio can be trusted.
#
# Collector: vl_collector_svc with a private VELMORA_HOME, the clear-text listener on a free loopback port and
# the packaged CSV text-file action. bench/envelope_feeder frames every envelope (EVENTS event-log records
# each) before the clock starts, then sends them over K connections and checks every acknowledgement.
# Reference: Debian's rsyslogd in the foreground, tuned: imptcp into a ruleset of its own (its own notices
# stay out of the file), omfile with asyncWriting, a 256 KiB I/O buffer and flushOnTXEnd, a FixedArray main
# queue of 100000 with dequeue batches of 4096. bench/syslog_line_feeder renders the same records with the same
# CSV formatter as syslog lines before the clock starts, then sends them over K connections.
# Both write to tmpfs. Time: from the feeder's first send until the last write of the file's last record (the
# file's modification time once it holds every record). CPU: the server's utime+stime from /proc over that
# span, per 100k records. Peak memory: the server's VmHWM. K = 1 and 16; REPS repetitions, the two servers
# interleaved; the table gives the medians and the ratios collector / rsyslog.
#
# Usage: bench/listener_e2e.sh [BUILD_DIR] [ENVELOPES] [EVENTS] [REPS]   (defaults: build/release 100000 10 3)
# Needs the release targets vl_collector_svc velmora-reg envelope_feeder syslog_line_feeder, and rsyslogd.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=collector_bench_home.sh
source "$root/bench/collector_bench_home.sh"
build=${1:-$root/build/release}
envelopes=${2:-100000}
events=${3:-10}
reps=${4:-3}
records=$((envelopes * events))
collector="$build/collector/service/vl_collector_svc"
reg="$build/tools/velmora-reg/velmora-reg"
agent_feeder="$build/bench/envelope_feeder"
line_feeder="$build/bench/syslog_line_feeder"
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
action=8c1f6f0e-5a3b-4d27-9e41-0d7b2c5a9f10  # the packaged text-file action
for f in "$collector" "$reg" "$agent_feeder" "$line_feeder" "$rsyslogd"; do
    [ -x "$f" ] || { echo "listener_e2e: $f is missing (build the release targets first)" >&2; exit 2; }
done

tmpfs=/dev/shm
[ "$(stat -f -c %T "$tmpfs" 2>/dev/null)" = tmpfs ] || { echo "listener_e2e: $tmpfs is not tmpfs" >&2; exit 2; }
work=$(mktemp -d "$tmpfs/velmora-bench-XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
lines_of() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
# CPU seconds (utime + stime) of a process so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"; }
peak_kib_of() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
# Waits until FILE has N lines (at most 600 s) and prints the time of its last write. Cheap while it waits:
# the size is looked at every 20 ms, the lines counted only once the size could hold them (BYTES) or once a
# second.
wait_file() {
    local file=$1 n=$2 bytes=$3 deadline=$(($(date +%s) + 600)) last_count=0 size
    while :; do
        size=$(stat -c %s "$file" 2>/dev/null || echo 0)
        if [ "$size" -ge "$bytes" ] || [ "$EPOCHSECONDS" -gt "$last_count" ]; then
            last_count=$EPOCHSECONDS
            [ "$(lines_of "$file")" -ge "$n" ] && break
        fi
        [ "$EPOCHSECONDS" -lt "$deadline" ] || {
            echo "listener_e2e: $file has $(lines_of "$file") of $n lines" >&2
            return 1
        }
        sleep 0.02
    done
    stat -c %.9Y "$file"
}
wait_port() {
    local port=$1 deadline=$(($(date +%s) + 30))
    until (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; do
        [ "$(date +%s)" -lt "$deadline" ] || { echo "listener_e2e: nothing listens on $port" >&2; return 1; }
        sleep 0.05
    done
}
# Starts FEEDER ARGS... in the background writing to OUT, waits for its "start" line, and sets feeder_pid,
# start (the epoch it printed) and cpu0 (SERVER's CPU seconds then).
start_feeder() {
    local server=$1 out=$2
    shift 2
    "$@" >"$out" &
    feeder_pid=$!
    until grep -q '^start ' "$out" 2>/dev/null; do
        kill -0 "$feeder_pid" 2>/dev/null || { cat "$out" >&2; return 1; }
        sleep 0.01
    done
    cpu0=$(cpu_of "$server")
    start=$(awk '/^start / {print $2}' "$out")
}
# Expected bytes of the files (text_bytes[K], filled below): every line the syslog feeder renders, plus LF
# (rsyslog) or CR LF (collector).

# Sets rate, cpu (seconds per 100k records) and peak (KiB).
run_collector() {
    local k=$1 home="$work/collector" port
    rm -rf "$home"
    port=$(free_port)
    mkdir -p "$home"
    configure_bench_home "$reg" "$home" "$port" "$home/out.txt"
    "$collector" --nodaemon >"$home/console.txt" 2>&1 &
    local pid=$!
    pids+=("$pid")
    wait_port "$port"
    start_feeder "$pid" "$home/feeder.txt" "$agent_feeder" "127.0.0.1:$port" "$envelopes" "$events" "$k" "$action"
    local end
    end=$(wait_file "$home/out.txt" "$records" $((text_bytes[$k] + 2 * records)))
    wait "$feeder_pid" || { cat "$home/feeder.txt" >&2; return 1; }
    cpu=$(awk -v a="$cpu0" -v b="$(cpu_of "$pid")" -v n="$records" 'BEGIN { print (b - a) * 100000 / n }')
    peak=$(peak_kib_of "$pid")
    kill -INT "$pid"
    wait "$pid" || true
    unset VELMORA_HOME
    rate=$(awk -v n="$records" -v s="$start" -v e="$end" 'BEGIN { print n / (e - s) }')
    rm -rf "$home"
}

run_rsyslog() {
    local k=$1 dir="$work/rsyslog" port
    rm -rf "$dir"
    port=$(free_port)
    mkdir -p "$dir"
    cat >"$dir/rsyslog.conf" <<EOF
global(workDirectory="$dir" maxMessageSize="64k")
main_queue(queue.type="FixedArray" queue.size="100000" queue.dequeueBatchSize="4096")
module(load="imptcp")
template(name="line" type="string" string="%rawmsg-after-pri%\n")
ruleset(name="bench") {
    action(type="omfile" file="$dir/out.txt" template="line" asyncWriting="on" ioBufferSize="256k"
           flushOnTXEnd="on")
}
input(type="imptcp" port="$port" address="127.0.0.1" ruleset="bench")
EOF
    "$rsyslogd" -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >"$dir/console.txt" 2>&1 &
    local pid=$!
    pids+=("$pid")
    wait_port "$port"
    start_feeder "$pid" "$dir/feeder.txt" "$line_feeder" "127.0.0.1:$port" "$envelopes" "$events" "$k" ";"
    local end
    end=$(wait_file "$dir/out.txt" "$records" $((text_bytes[$k] + records)))
    wait "$feeder_pid" || { cat "$dir/feeder.txt" >&2; return 1; }
    cpu=$(awk -v a="$cpu0" -v b="$(cpu_of "$pid")" -v n="$records" 'BEGIN { print (b - a) * 100000 / n }')
    peak=$(peak_kib_of "$pid")
    kill "$pid"
    wait "$pid" || true
    rate=$(awk -v n="$records" -v s="$start" -v e="$end" 'BEGIN { print n / (e - s) }')
    rm -rf "$dir"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "listener_e2e: $records records ($envelopes envelopes x $events events), K = 1 and 16, $reps repetitions," \
    "output on $tmpfs; machine load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
declare -A results text_bytes
for k in 1 16; do text_bytes[$k]=$("$line_feeder" --measure "$envelopes" "$events" "$k" ";" | awk '/^bytes / {print $2}'); done
for rep in $(seq 1 "$reps"); do
    for k in 1 16; do
        run_collector "$k"
        results[c-rate-$k]+=" $rate" results[c-cpu-$k]+=" $cpu" results[c-peak-$k]+=" $peak"
        printf 'rep %d K=%-2d collector %9.0f rec/s %6.3f CPU s/100k %8d KiB' "$rep" "$k" "$rate" "$cpu" "$peak"
        run_rsyslog "$k"
        results[r-rate-$k]+=" $rate" results[r-cpu-$k]+=" $cpu" results[r-peak-$k]+=" $peak"
        printf ' | rsyslog %9.0f rec/s %6.3f CPU s/100k %8d KiB\n' "$rate" "$cpu" "$peak"
    done
done
echo "medians of $reps (ratio = collector / rsyslog; goal: rec/s >= 1.0, CPU <= 1.0, collector peak <= 150 MiB):"
printf '%-3s | %12s %12s %6s | %10s %10s %6s | %10s %10s %6s\n' K "coll. rec/s" "rsys. rec/s" ratio \
    "coll. CPU" "rsys. CPU" ratio "coll. MiB" "rsys. MiB" ratio
for k in 1 16; do
    # shellcheck disable=SC2086
    {
        cr=$(median ${results[c-rate-$k]}) rr=$(median ${results[r-rate-$k]})
        cc=$(median ${results[c-cpu-$k]}) rc=$(median ${results[r-cpu-$k]})
        cp=$(median ${results[c-peak-$k]}) rp=$(median ${results[r-peak-$k]})
    }
    awk -v k="$k" -v cr="$cr" -v rr="$rr" -v cc="$cc" -v rc="$rc" -v cp="$cp" -v rp="$rp" 'BEGIN {
        printf "%-3s | %12.0f %12.0f %6.2f | %10.3f %10.3f %6.2f | %10.1f %10.1f %6.2f\n",
            k, cr, rr, cr / rr, cc, rc, (rc > 0 ? cc / rc : 0), cp / 1024, rp / 1024, cp / rp }'
done
echo "(CPU: server CPU seconds per 100k records)"
