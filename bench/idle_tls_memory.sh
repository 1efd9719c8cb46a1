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
# shellcheck source-path=SCRIPTDIR source=tls_bench_home.sh
source "$root/bench/tls_bench_home.sh"
build=${1:-$root/build/release}
connections=${2:-1000}
reps=${3:-3}
level=${4:-1}
# Both ends hold one descriptor per connection, the clients in one process.
ulimit -n $((connections + 256)) 2>/dev/null || {
    echo "idle_tls_memory: cannot open $connections descriptors (ulimit -n)" >&2
    exit 2
}
tls_bench_setup "$build" idle_tls_memory "$connections"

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
    start_tls_collector "$work/collector" "$level"
    measure "$collector_pid" "$tls_port" "$collector_cert" "$work/agents"
    kill -INT "$collector_pid"
    wait "$collector_pid" || true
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
