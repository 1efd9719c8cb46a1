#!/usr/bin/env bash
# Memory per idle TLS connection: N agents (Python's ssl module, bench/tls_load.py hold) connect to the
# collector's TLS listener, each presents its authentication line (vl_agent's, dumped by envelope_feeder) and
# waits for AUTH_SUCCESS; once all N stand, idle, the collector's VmRSS is read. The figure is the growth of
# VmRSS from before the first connection (after one warm-up connection, which leaves the collector's one-time
# allocations behind) to then, divided by N.
# Reference, same run, same clients: a Python ssl server (bench/tls_load.py server: OpenSSL through Python's
# ssl module, one non-blocking thread, an RSA 2048 certificate made for the run) that answers each first line
# with AUTH_SUCCESS and keeps the connection; measured the same way. The clients offer TLS 1.2 at most, as the
# collector's listener does, so both servers keep the same protocol's state. Both servers run REPS times, interleaved;
# the medians and the ratio are printed with the machine's load at start and end.
# The collector runs as listener_e2e.sh runs it (bench/collector_bench_home.sh: the packaged defaults, the TLS
# listener at security level 0); LEVEL sets its debug level (default 1).
#
# Usage: bench/idle_tls_memory.sh [BUILD_DIR] [CONNECTIONS] [REPS] [LEVEL]
#   (defaults: build/release 1000 3 1). Needs the release targets vl_collector_svc velmora-reg
#   envelope_feeder, python3 and openssl. The last line reads
#   "idle_tls_memory: collector X KiB/connection, reference Y KiB/connection, ratio Z".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=collector_bench_home.sh
source "$root/bench/collector_bench_home.sh"
help_asked "$@"
build=${1:-$root/build/release}
connections=${2:-1000}
reps=${3:-3}
level=${4:-1}
collector="$build/collector/service/vl_collector_svc"
reg="$build/tools/velmora-reg/velmora-reg"
feeder="$build/bench/envelope_feeder"
load="$root/bench/tls_load.py"
action=8c1f6f0e-5a3b-4d27-9e41-0d7b2c5a9f10  # the packaged text-file action
for f in "$collector" "$reg" "$feeder"; do
    [ -x "$f" ] || { echo "idle_tls_memory: $f is missing (build the release targets first)" >&2; exit 2; }
done
command -v openssl >/dev/null || { echo "idle_tls_memory: openssl is missing" >&2; exit 2; }
# Both ends hold one descriptor per connection, the clients in one process.
ulimit -n $((connections + 256)) 2>/dev/null || {
    echo "idle_tls_memory: cannot open $connections descriptors (ulimit -n)" >&2
    exit 2
}

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-idle-tls-XXXXXX")
pids=()
cleanup() {
    local p
    for p in "${pids[@]}"; do
        [ "$p" -gt 1 ] 2>/dev/null && kill "$p" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$feeder" --dump "$work/agents" 1 1 "$connections" "$action" >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$work/ref-key.pem" \
    -out "$work/ref-cert.pem" 2>/dev/null

rss_of() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# Holds N connections to PORT (trusting CERT, presenting the lines of AUTHDIR) while SERVER's VmRSS is read;
# sets result to the growth in KiB per connection.
measure() {
    local server=$1 port=$2 cert=$3 authdir=$4 before after ready="$work/ready" holder
    # One warm-up connection first: the first handshake's one-time allocations are not per connection.
    rm -f "$ready"
    python3 "$load" hold "$port" "$cert" "$authdir" 1 "$ready" --max-version=TLSv1_2 </dev/null >/dev/null
    sleep 0.5
    before=$(rss_of "$server")
    rm -f "$ready"
    exec 7> >(exec python3 "$load" hold "$port" "$cert" "$authdir" "$connections" "$ready" --max-version=TLSv1_2)
    holder=$!
    until [ -f "$ready" ]; do
        kill -0 "$holder" 2>/dev/null || { echo "idle_tls_memory: the clients failed" >&2; return 1; }
        sleep 0.05
    done
    sleep 1  # what the server does after the last answer (its logs, its timers) settles
    after=$(rss_of "$server")
    exec 7>&-
    wait "$holder" 2>/dev/null || true
    result=$(awk -v a="$after" -v b="$before" -v n="$connections" 'BEGIN { printf "%.1f", (a - b) / n }')
}

run_collector() {
    local home="$work/collector" port secure_port pid
    rm -rf "$home"
    mkdir -p "$home"
    port=$(free_port)
    secure_port=$(free_port)
    configure_bench_home "$reg" "$home" "$port" "$home/out.txt" "$secure_port"
    "$reg" add 'HKLM\Software\dorvanesoft\velmora' /v debuglevel_collector /t REG_DWORD /d "$level" /f >/dev/null
    "$collector" --nodaemon >"$home/console.txt" 2>&1 &
    pid=$!
    pids+=("$pid")
    wait_port "$secure_port"
    # The README's way of taking the collector's certificate.
    openssl s_client -connect "127.0.0.1:$secure_port" </dev/null 2>/dev/null | openssl x509 >"$home/collector.pem"
    measure "$pid" "$secure_port" "$home/collector.pem" "$work/agents"
    kill -INT "$pid"
    wait "$pid" || true
    unset VELMORA_HOME
}

run_reference() {
    local port pid
    port=$(free_port)
    rm -f "$work/listening"
    python3 "$load" server "$port" "$work/ref-cert.pem" "$work/ref-key.pem" "$work/listening" &
    pid=$!
    pids+=("$pid")
    until [ -f "$work/listening" ]; do sleep 0.05; done
    measure "$pid" "$port" "$work/ref-cert.pem" -
    kill "$pid"
    wait "$pid" 2>/dev/null || true
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "idle_tls_memory: $connections connections, $reps repetitions, collector debug level $level;" \
    "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
mine=() theirs=()
for ((r = 1; r <= reps; r++)); do
    run_collector
    c=$result
    run_reference
    p=$result
    echo "run $r: collector $c KiB/connection, reference $p KiB/connection (load $(cut -d' ' -f1 /proc/loadavg))"
    mine+=("$c")
    theirs+=("$p")
done
mc=$(printf '%s\n' "${mine[@]}" | median)
mp=$(printf '%s\n' "${theirs[@]}" | median)
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "idle_tls_memory: collector $mc KiB/connection, reference $mp KiB/connection, ratio" \
    "$(awk -v a="$mc" -v b="$mp" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
