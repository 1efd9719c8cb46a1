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
# span, per 100k records; the feeder's own CPU time over the sending likewise. Peak memory: the server's
# VmHWM. K = 1 and 16; REPS repetitions, the servers interleaved; the tables give the medians and the ratios.
#
# MODE tls: the same records over TLS. The collector's TLS listener (its own certificate, made at its first
# start and taken as the README says, with openssl s_client) is fed by envelope_feeder --tls, which speaks
# through vl_agent's OpenSSL client and presents vl_agent's authentication line before the clock starts; the
# clear-text collector of the same run stands beside it. Reference: rsyslogd with imtcp on the OpenSSL stream
# driver (Debian's rsyslog-openssl; imptcp has no TLS), anonymous clients, TLS 1.2 like the collector, an RSA
# 2048 certificate made for the run, and the same ruleset and queue; syslog_line_feeder --tls on the same
# OpenSSL client code. The handshakes happen before the clock starts; the protocol and cipher each server
# negotiates are printed.
#
# Usage: bench/listener_e2e.sh [BUILD_DIR] [ENVELOPES] [EVENTS] [REPS] [MODE]
#   (defaults: build/release 100000 10 3 plain; MODE is plain or tls)
# Needs the release targets vl_collector_svc velmora-reg envelope_feeder syslog_line_feeder, and rsyslogd
# (with MODE tls also its OpenSSL stream driver and openssl).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=collector_bench_home.sh
source "$root/bench/collector_bench_home.sh"
build=${1:-$root/build/release}
envelopes=${2:-100000}
events=${3:-10}
reps=${4:-3}
mode=${5:-plain}
case $mode in plain | tls) ;; *) echo "listener_e2e: MODE is plain or tls, not $mode" >&2; exit 2 ;; esac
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
if [ "$mode" = tls ]; then
    compgen -G "/usr/lib/*/rsyslog/lmnsd_ossl.so" >/dev/null || {
        echo "listener_e2e: rsyslog's OpenSSL stream driver is missing (Debian package rsyslog-openssl)" >&2
        exit 2
    }
    command -v openssl >/dev/null || { echo "listener_e2e: openssl is missing" >&2; exit 2; }
fi

tmpfs=/dev/shm
[ "$(stat -f -c %T "$tmpfs" 2>/dev/null)" = tmpfs ] || { echo "listener_e2e: $tmpfs is not tmpfs" >&2; exit 2; }
work=$(mktemp -d "$tmpfs/velmora-bench-XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

lines_of() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
# CPU seconds (utime + stime) of a process so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"; }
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
# The feeder's CPU seconds per 100k records, from its "cpu" line (after it ended).
feeder_cpu() { awk -v n="$records" '/^cpu / { print $2 * 100000 / n }' "$1"; }
# "Protocol, cipher" a TLS server on PORT negotiates with OpenSSL's client.
tls_summary() {
    openssl s_client -connect "127.0.0.1:$1" -brief </dev/null 2>&1 |
        awk -F': ' '/^Protocol version/ { p = $2 } /^Ciphersuite/ { c = $2 } END { print p ", " c }'
}
# Expected bytes of the files (text_bytes[K], filled below): every line the syslog feeder renders, plus LF
# (rsyslog) or CR LF (collector).

# Sets rate, cpu (seconds per 100k records), gen (the feeder's CPU, likewise) and peak (KiB). TRANSPORT is
# plain or tls.
run_collector() {
    local k=$1 transport=$2 home="$work/collector" port secure_port="" listen tls_args=()
    rm -rf "$home"
    port=$(free_port)
    listen=$port
    mkdir -p "$home"
    if [ "$transport" = tls ]; then
        secure_port=$(free_port)
        listen=$secure_port
    fi
    configure_bench_home "$reg" "$home" "$port" "$home/out.txt" "$secure_port"
    "$collector" --nodaemon >"$home/console.txt" 2>&1 &
    local pid=$!
    pids+=("$pid")
    wait_port "$listen"
    if [ "$transport" = tls ]; then
        # The README's way of taking the collector's certificate.
        openssl s_client -connect "127.0.0.1:$listen" </dev/null 2>/dev/null | openssl x509 >"$home/collector.pem"
        tls_args=(--tls "$home/collector.pem")
        [ -n "${tls_seen[collector]:-}" ] || tls_seen[collector]="$(tls_summary "$listen")"
    fi
    start_feeder "$pid" "$home/feeder.txt" "$agent_feeder" "${tls_args[@]}" "127.0.0.1:$listen" "$envelopes" \
        "$events" "$k" "$action"
    local end
    end=$(wait_file "$home/out.txt" "$records" $((text_bytes[$k] + 2 * records)))
    wait "$feeder_pid" || { cat "$home/feeder.txt" >&2; return 1; }
    cpu=$(awk -v a="$cpu0" -v b="$(cpu_of "$pid")" -v n="$records" 'BEGIN { print (b - a) * 100000 / n }')
    gen=$(feeder_cpu "$home/feeder.txt")
    peak=$(peak_kib_of "$pid")
    kill -INT "$pid"
    wait "$pid" || true
    unset VELMORA_HOME
    rate=$(awk -v n="$records" -v s="$start" -v e="$end" 'BEGIN { print n / (e - s) }')
    rm -rf "$home"
}

run_rsyslog() {
    local k=$1 transport=$2 dir="$work/rsyslog" port tls_args=() driver="" input
    rm -rf "$dir"
    port=$(free_port)
    mkdir -p "$dir"
    if [ "$transport" = tls ]; then
        tls_args=(--tls "$work/rsyslog-cert.pem")
        driver="defaultNetstreamDriver=\"ossl\" defaultNetstreamDriverCAFile=\"$work/rsyslog-cert.pem\""
        driver+=" defaultNetstreamDriverCertFile=\"$work/rsyslog-cert.pem\""
        driver+=" defaultNetstreamDriverKeyFile=\"$work/rsyslog-key.pem\""
        input='module(load="imtcp" streamDriver.name="ossl" streamDriver.mode="1" streamDriver.authMode="anon")'
        input+=$'\n'"input(type=\"imtcp\" port=\"$port\" address=\"127.0.0.1\" ruleset=\"bench\""
        input+=' gnutlsPriorityString="Protocol=-ALL,TLSv1.2")'
    else
        input='module(load="imptcp")'$'\n'
        input+="input(type=\"imptcp\" port=\"$port\" address=\"127.0.0.1\" ruleset=\"bench\")"
    fi
    cat >"$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir" maxMessageSize="64k" $driver)
main_queue(queue.type="FixedArray" queue.size="100000" queue.dequeueBatchSize="4096")
template(name="line" type="string" string="%rawmsg-after-pri%\n")
ruleset(name="bench") {
    action(type="omfile" file="$dir/out.txt" template="line" asyncWriting="on" ioBufferSize="256k"
           flushOnTXEnd="on")
}
$input
CONF
    "$rsyslogd" -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >"$dir/console.txt" 2>&1 &
    local pid=$!
    pids+=("$pid")
    wait_port "$port"
    if [ "$transport" = tls ] && [ -z "${tls_seen[rsyslog]:-}" ]; then tls_seen[rsyslog]="$(tls_summary "$port")"; fi
    start_feeder "$pid" "$dir/feeder.txt" "$line_feeder" "${tls_args[@]}" "127.0.0.1:$port" "$envelopes" \
        "$events" "$k" ";"
    local end
    end=$(wait_file "$dir/out.txt" "$records" $((text_bytes[$k] + records)))
    wait "$feeder_pid" || { cat "$dir/feeder.txt" "$dir/console.txt" >&2; return 1; }
    cpu=$(awk -v a="$cpu0" -v b="$(cpu_of "$pid")" -v n="$records" 'BEGIN { print (b - a) * 100000 / n }')
    gen=$(feeder_cpu "$dir/feeder.txt")
    peak=$(peak_kib_of "$pid")
    kill "$pid"
    wait "$pid" || true
    rate=$(awk -v n="$records" -v s="$start" -v e="$end" 'BEGIN { print n / (e - s) }')
    rm -rf "$dir"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "listener_e2e: $records records ($envelopes envelopes x $events events), K = 1 and 16, $reps repetitions," \
    "mode $mode, output on $tmpfs; machine load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
declare -A results text_bytes tls_seen names median_of
for k in 1 16; do text_bytes[$k]=$("$line_feeder" --measure "$envelopes" "$events" "$k" ";" | awk '/^bytes / {print $2}'); done
# The servers of a run: collector or rsyslog, over plain or tls.
if [ "$mode" = tls ]; then
    servers=(collector-plain collector-tls rsyslog-tls)
    openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj /CN=127.0.0.1 \
        -keyout "$work/rsyslog-key.pem" -out "$work/rsyslog-cert.pem" 2>/dev/null
else
    servers=(collector-plain rsyslog-plain)
fi
names=([collector-plain]=collector [collector-tls]="collector TLS" [rsyslog-plain]=rsyslog [rsyslog-tls]="rsyslog TLS")
for rep in $(seq 1 "$reps"); do
    for k in 1 16; do
        for server in "${servers[@]}"; do
            "run_${server%-*}" "$k" "${server#*-}"
            results[$server-rate-$k]+=" $rate" results[$server-cpu-$k]+=" $cpu" results[$server-gen-$k]+=" $gen"
            results[$server-peak-$k]+=" $peak"
            printf 'rep %d K=%-2d %-13s %9.0f rec/s %6.3f CPU s/100k (feeder %6.3f) %8d KiB\n' "$rep" "$k" \
                "${names[$server]}" "$rate" "$cpu" "$gen" "$peak"
        done
    done
done
[ "$mode" = plain ] || echo "negotiated: collector ${tls_seen[collector]}; rsyslog ${tls_seen[rsyslog]}"
echo "medians of $reps (CPU: CPU seconds per 100k records of the server, and of its feeder):"
printf '%-3s %-13s | %10s | %10s %10s | %9s\n' K server rec/s CPU "feeder CPU" MiB
for k in 1 16; do
    for server in "${servers[@]}"; do
        for m in rate cpu gen peak; do
            # shellcheck disable=SC2086
            median_of[$server-$m-$k]=$(median ${results[$server-$m-$k]})
        done
        awk -v k="$k" -v n="${names[$server]}" -v r="${median_of[$server-rate-$k]}" \
            -v c="${median_of[$server-cpu-$k]}" -v g="${median_of[$server-gen-$k]}" \
            -v p="${median_of[$server-peak-$k]}" \
            'BEGIN { printf "%-3s %-13s | %10.0f | %10.3f %10.3f | %9.1f\n", k, n, r, c, g, p / 1024 }'
    done
done
# Ratios A / B of rec/s, server CPU and peak memory.
ratio_line() {
    local a=$1 b=$2 k=$3
    awk -v k="$k" -v a="${names[$a]}" -v b="${names[$b]}" \
        -v ra="${median_of[$a-rate-$k]}" -v rb="${median_of[$b-rate-$k]}" \
        -v ca="${median_of[$a-cpu-$k]}" -v cb="${median_of[$b-cpu-$k]}" \
        -v pa="${median_of[$a-peak-$k]}" -v pb="${median_of[$b-peak-$k]}" 'BEGIN {
        printf "K=%-2s %s / %s: rec/s %.2f, CPU %.2f, peak %.2f\n", k, a, b, ra / rb, (cb > 0 ? ca / cb : 0),
            pa / pb }'
}
echo "ratios (goal: rec/s >= 1.0, CPU <= 1.0 beside rsyslog; collector peak <= 150 MiB):"
for k in 1 16; do
    if [ "$mode" = tls ]; then
        ratio_line collector-tls rsyslog-tls "$k"
        ratio_line collector-tls collector-plain "$k"
    else
        ratio_line collector-plain rsyslog-plain "$k"
    fi
done
