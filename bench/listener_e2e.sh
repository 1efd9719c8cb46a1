#!/usr/bin/env bash
# End-to-end throughput of the collector beside rsyslog, measured in the same run on the same records.
#
# Collector: vl_collector_svc with a private VELMORA_HOME, the clear-text listener on a free loopback port and
# the packaged CSV text-file action; vl_agent sends ENVELOPES envelopes of EVENTS event-log records each over
# K connections and checks every acknowledgement. Time: from the agent's start until the text file holds
# every record. Peak memory: the collector's VmHWM.
# Reference: Debian's rsyslogd in the foreground with imptcp on a free loopback port writing omfile; the
# feeder (bench/syslog_line_feeder) sends the same records, rendered by the same CSV formatter, as syslog
# lines over K connections. Time: from the feeder's start until the file holds every record.
#
# Usage: bench/listener_e2e.sh [BUILD_DIR] [ENVELOPES] [EVENTS]   (defaults: build/release 20000 10)
# Needs the release targets vl_collector_svc velmora-reg vl_agent syslog_line_feeder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
envelopes=${2:-20000}
events=${3:-10}
records=$((envelopes * events))
collector="$build/collector/service/vl_collector_svc"
reg="$build/tools/velmora-reg/velmora-reg"
agent="$build/tools/vl_agent/vl_agent"
feeder="$build/bench/syslog_line_feeder"
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
action=8c1f6f0e-5a3b-4d27-9e41-0d7b2c5a9f10  # the packaged text-file action
for f in "$collector" "$reg" "$agent" "$feeder" "$rsyslogd"; do
    [ -x "$f" ] || { echo "listener_e2e: $f is missing (build the release targets first)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/velmora-bench-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
lines_of() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
now() { date +%s.%N; }
# Waits until FILE has N lines (at most 600 s); prints the time it happened.
wait_lines() {
    local file=$1 n=$2 deadline=$(($(date +%s) + 600))
    while [ "$(lines_of "$file")" -lt "$n" ]; do
        [ "$(date +%s)" -lt "$deadline" ] || { echo "listener_e2e: $file has $(lines_of "$file") of $n lines" >&2; return 1; }
        sleep 0.02
    done
    now
}
wait_port() {
    local port=$1 deadline=$(($(date +%s) + 30))
    until (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; do
        [ "$(date +%s)" -lt "$deadline" ] || { echo "listener_e2e: nothing listens on $port" >&2; return 1; }
        sleep 0.05
    done
}

run_collector() {
    local k=$1 home="$work/collector-$1" port
    port=$(free_port)
    mkdir -p "$home"
    export VELMORA_HOME="$home"
    "$reg" import "$root/packaging/default.reg" >/dev/null
    cat >"$home/bench.reg" <<EOF
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora]
"debuglevel_collector"=dword:00000001

[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]
"plain_port"=dword:$(printf %08x "$port")

[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\Events to file]
"TextFilename"="$home/out.txt"
EOF
    "$reg" import "$home/bench.reg" >/dev/null
    "$collector" --nodaemon >"$home/console.txt" 2>&1 &
    local pid=$!
    pids+=("$pid")
    wait_port "$port"
    local start end
    start=$(now)
    "$agent" --connect "127.0.0.1:$port" --count "$envelopes" --events "$events" --connections "$k" \
        --action "$action" >"$home/agent.txt" || { cat "$home/agent.txt" >&2; return 1; }
    end=$(wait_lines "$home/out.txt" "$records")
    local peak
    peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
    kill -INT "$pid"
    wait "$pid" || true
    unset VELMORA_HOME
    ours=$(awk "BEGIN { print $records / ($end - $start) }")
    peak_kib=$peak
}

run_rsyslog() {
    local k=$1 dir="$work/rsyslog-$1" port
    port=$(free_port)
    mkdir -p "$dir"
    cat >"$dir/rsyslog.conf" <<EOF
global(workDirectory="$dir" maxMessageSize="64k")
module(load="imptcp")
template(name="line" type="string" string="%rawmsg-after-pri%\n")
ruleset(name="bench") { action(type="omfile" file="$dir/out.txt" template="line") }
input(type="imptcp" port="$port" address="127.0.0.1" ruleset="bench")
EOF
    "$rsyslogd" -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >"$dir/console.txt" 2>&1 &
    local pid=$!
    pids+=("$pid")
    wait_port "$port"
    local start end
    # The feeder renders every line first; the clock starts when it starts sending.
    "$feeder" "127.0.0.1:$port" "$envelopes" "$events" "$k" ";" >"$dir/feeder.txt"
    start=$(awk '/^start / {print $2}' "$dir/feeder.txt")
    end=$(wait_lines "$dir/out.txt" "$records")
    kill "$pid"
    wait "$pid" || true
    theirs=$(awk "BEGIN { print $records / ($end - $start) }")
}

echo "listener_e2e: $records records ($envelopes envelopes x $events events), machine load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %16s %16s %8s %18s\n' connections "collector rec/s" "rsyslog rec/s" ratio "collector peak KiB"
for k in 1 16; do
    run_collector "$k"
    run_rsyslog "$k"
    printf '%-12s %16.0f %16.0f %8.2f %18s\n' "$k" "$ours" "$theirs" "$(awk "BEGIN { print $ours / $theirs }")" \
        "$peak_kib"
done
