#!/usr/bin/env bash
# End-to-end throughput, CPU and memory of the collector beside rsyslog, measured in the same run on the same
# records, so that the ratio can be trusted.
#
# Collector: vl_collector_svc with a private VELMORA_HOME, the clear-text listener on a free loopback port and
# the packaged CSV text-file action. bench/envelope_feeder frames every envelope (EVENTS event-log records
# each) before the clock starts, then only writes the frames from memory over K connections and checks every
# acknowledgement.
# Reference: Debian's rsyslogd in the foreground, tuned: imptcp into a ruleset of its own (its own notices
# stay out of the file), omfile with asyncWriting, a 256 KiB I/O buffer and flushOnTXEnd, a FixedArray main
# queue of 100000 with dequeue batches of 4096. bench/syslog_line_feeder renders the same records with the same
# CSV formatter as syslog lines before the clock starts, then only writes them from memory over K
# connections. Both feeders run the same sending code (bench/feeder_run.h), so they cost the same per byte;
# each reports the bytes it put on the wire (the application's, and the TCP payload the kernel counted, TLS
# records included). Both servers write to tmpfs. Time: from the feeder's first send until the last write of the file's last record (the
# file's modification time once it holds every record). CPU: the server's utime+stime from /proc over that
# span, per 100k records; the feeder's own CPU time over the sending likewise. Peak memory: the server's
# VmHWM. K = 1 and 16; REPS repetitions, the servers interleaved; the tables give the medians and the ratios,
# the last one everything the closing figures need, with the commit and the machine's load at start and end
# (every run's line gives the load then too: on a loaded machine trust the ratios, not the rates).
#
# --check: every run is repeated with bench/independent_sender.py (Python's socket and ssl modules, its own
# acknowledgement check) sending the same bytes, dumped by the feeders, to a fresh server; the script prints
# its records/s beside the feeder's and whether the two agree within 15 % (medians), and the collector /
# rsyslog ratio by each sender.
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
# Usage: bench/listener_e2e.sh [--check] [BUILD_DIR] [ENVELOPES] [EVENTS] [REPS] [MODE]
#   (defaults: build/release 100000 10 3 plain; MODE is plain or tls)
# Needs the release targets vl_collector_svc velmora-reg envelope_feeder syslog_line_feeder, and rsyslogd
# (with MODE tls also its OpenSSL stream driver and openssl).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
check=0
if [ "${1:-}" = --check ]; then
    check=1
    shift
fi
# shellcheck source-path=SCRIPTDIR source=collector_bench_home.sh
source "$root/bench/collector_bench_home.sh"
help_asked "$@"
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
independent="$root/bench/independent_sender.py"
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
# The streams dumped for the independent sender (--check) are as large as the output: on disk, not in memory.
dumps=$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench-streams-XXXXXX")
pids=()
cleanup() {
    for p in "${pids[@]:-}"; do if [ -n "$p" ]; then kill "$p" 2>/dev/null || true; fi; done
    rm -rf "$work" "$dumps"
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
# Sets app and wire: the application bytes and TCP payload bytes the feeder reported (after it ended).
feeder_wire() { read -r app wire _ < <(awk '/^wire / { print $2, $3, $4 }' "$1"); }
# The directory of the streams SIDE's feeder (collector or rsyslog) sends over K connections, dumped once.
dumped_streams() {
    local side=$1 k=$2 dir="$dumps/$1-$2"
    if [ ! -d "$dir" ]; then
        if [ "$side" = collector ]; then
            "$agent_feeder" --dump "$dir" "$envelopes" "$events" "$k" "$action" >&2
        else
            "$line_feeder" --dump "$dir" "$envelopes" "$events" "$k" ";" >&2
        fi
    fi
    echo "$dir"
}
# The command that sends SIDE's records over K connections to PORT: its feeder, or with SENDER independent
# the independent sender. TLS_ARGS... (--tls CERT or nothing) follow.
sender_command() {
    local sender=$1 side=$2 k=$3 port=$4
    shift 4
    if [ "$sender" = independent ]; then
        local acks=()
        [ "$side" = collector ] && acks=(--acks)
        sender_cmd=(python3 "$independent" "$@" "${acks[@]}" "127.0.0.1:$port" "$(dumped_streams "$side" "$k")")
    elif [ "$side" = collector ]; then
        sender_cmd=("$agent_feeder" "$@" "127.0.0.1:$port" "$envelopes" "$events" "$k" "$action")
    else
        sender_cmd=("$line_feeder" "$@" "127.0.0.1:$port" "$envelopes" "$events" "$k" ";")
    fi
}
# "Protocol, cipher" a TLS server on PORT negotiates with OpenSSL's client.
tls_summary() {
    openssl s_client -connect "127.0.0.1:$1" -brief </dev/null 2>&1 |
        awk -F': ' '/^Protocol version/ { p = $2 } /^Ciphersuite/ { c = $2 } END { print p ", " c }'
}
# Expected bytes of the files (text_bytes[K], filled below): every line the syslog feeder renders, plus LF
# (rsyslog) or CR LF (collector).

# Sets rate, cpu (seconds per 100k records), gen (the feeder's CPU, likewise), peak (KiB), app and wire
# (bytes). TRANSPORT is plain or tls; SENDER feeder or independent.
run_collector() {
    local k=$1 transport=$2 sender=$3 home="$work/collector" port secure_port="" listen tls_args=()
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
    sender_command "$sender" collector "$k" "$listen" "${tls_args[@]}"
    start_feeder "$pid" "$home/feeder.txt" "${sender_cmd[@]}"
    local end
    end=$(wait_file "$home/out.txt" "$records" $((text_bytes[$k] + 2 * records)))
    wait "$feeder_pid" || { cat "$home/feeder.txt" >&2; return 1; }
    cpu=$(awk -v a="$cpu0" -v b="$(cpu_of "$pid")" -v n="$records" 'BEGIN { print (b - a) * 100000 / n }')
    gen=$(feeder_cpu "$home/feeder.txt")
    feeder_wire "$home/feeder.txt"
    peak=$(peak_kib_of "$pid")
    kill -INT "$pid"
    wait "$pid" || true
    unset VELMORA_HOME
    rate=$(awk -v n="$records" -v s="$start" -v e="$end" 'BEGIN { print n / (e - s) }')
    rm -rf "$home"
}

run_rsyslog() {
    local k=$1 transport=$2 sender=$3 dir="$work/rsyslog" port tls_args=() driver="" input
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
    sender_command "$sender" rsyslog "$k" "$port" "${tls_args[@]}"
    start_feeder "$pid" "$dir/feeder.txt" "${sender_cmd[@]}"
    local end
    end=$(wait_file "$dir/out.txt" "$records" $((text_bytes[$k] + records)))
    wait "$feeder_pid" || { cat "$dir/feeder.txt" "$dir/console.txt" >&2; return 1; }
    cpu=$(awk -v a="$cpu0" -v b="$(cpu_of "$pid")" -v n="$records" 'BEGIN { print (b - a) * 100000 / n }')
    gen=$(feeder_cpu "$dir/feeder.txt")
    feeder_wire "$dir/feeder.txt"
    peak=$(peak_kib_of "$pid")
    kill "$pid"
    wait "$pid" || true
    rate=$(awk -v n="$records" -v s="$start" -v e="$end" 'BEGIN { print n / (e - s) }')
    rm -rf "$dir"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
load_now() { cut -d' ' -f1-3 /proc/loadavg; }

commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
load_start=$(load_now)
echo "listener_e2e: $records records ($envelopes envelopes x $events events), K = 1 and 16, $reps repetitions," \
    "mode $mode, output on $tmpfs; commit $commit; machine load $load_start, $(nproc) CPUs"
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
senders=(feeder)
[ "$check" = 0 ] || senders+=(independent)
names=([collector-plain]=collector [collector-tls]="collector TLS" [rsyslog-plain]=rsyslog [rsyslog-tls]="rsyslog TLS")
metrics=(rate cpu gen peak app wire)
for rep in $(seq 1 "$reps"); do
    for k in 1 16; do
        for server in "${servers[@]}"; do
            for sender in "${senders[@]}"; do
                "run_${server%-*}" "$k" "${server#*-}" "$sender"
                for m in "${metrics[@]}"; do results[$server-$sender-$m-$k]+=" ${!m}"; done
                printf 'rep %d K=%-2d %-13s %-11s %9.0f rec/s %6.3f CPU s/100k (sender %6.3f) %8d KiB;' "$rep" \
                    "$k" "${names[$server]}" "$sender" "$rate" "$cpu" "$gen" "$peak"
                printf ' wire %8.1f MB (application %8.1f MB); load %s\n' "$(awk -v b="$wire" 'BEGIN { print b / 1e6 }')" \
                    "$(awk -v b="$app" 'BEGIN { print b / 1e6 }')" "$(load_now)"
            done
        done
    done
done
load_end=$(load_now)
for key in "${!results[@]}"; do
    # shellcheck disable=SC2086
    median_of[$key]=$(median ${results[$key]})
done
# The median of METRIC at K of SERVER fed by SENDER.
med() { echo "${median_of[$1-$2-$3-$4]}"; }

[ "$mode" = plain ] || echo "negotiated: collector ${tls_seen[collector]}; rsyslog ${tls_seen[rsyslog]}"
echo "medians of $reps (CPU: CPU seconds per 100k records of the server, and of its feeder; wire: TCP payload):"
printf '%-3s %-13s | %10s | %10s %10s | %9s | %9s\n' K server rec/s CPU "feeder CPU" MiB "wire MB"
for k in 1 16; do
    for server in "${servers[@]}"; do
        awk -v k="$k" -v n="${names[$server]}" -v r="$(med "$server" feeder rate "$k")" \
            -v c="$(med "$server" feeder cpu "$k")" -v g="$(med "$server" feeder gen "$k")" \
            -v p="$(med "$server" feeder peak "$k")" -v w="$(med "$server" feeder wire "$k")" \
            'BEGIN { printf "%-3s %-13s | %10.0f | %10.3f %10.3f | %9.1f | %9.1f\n", k, n, r, c, g, p / 1024, w / 1e6 }'
    done
done
# Ratios A / B of rec/s, server CPU and peak memory, fed by SENDER.
ratio_line() {
    local a=$1 b=$2 k=$3 sender=${4:-feeder}
    awk -v k="$k" -v a="${names[$a]}" -v b="${names[$b]}" \
        -v ra="$(med "$a" "$sender" rate "$k")" -v rb="$(med "$b" "$sender" rate "$k")" \
        -v ca="$(med "$a" "$sender" cpu "$k")" -v cb="$(med "$b" "$sender" cpu "$k")" \
        -v pa="$(med "$a" "$sender" peak "$k")" -v pb="$(med "$b" "$sender" peak "$k")" 'BEGIN {
        printf "K=%-2s %s / %s: rec/s %.2f, CPU %.2f, peak %.2f\n", k, a, b, ra / rb, (cb > 0 ? ca / cb : 0),
            pa / pb }'
}
echo "ratios (goal: rec/s >= 1.5, CPU <= 0.75 beside rsyslog; collector peak <= 100 MiB):"
if [ "$mode" = tls ]; then
    pairs=("collector-tls rsyslog-tls" "collector-tls collector-plain")
else
    pairs=("collector-plain rsyslog-plain")
fi
for k in 1 16; do
    for pair in "${pairs[@]}"; do
        # shellcheck disable=SC2086
        ratio_line $pair "$k"
    done
done

if [ "$check" = 1 ]; then
    echo "cross-check: the same bytes from bench/independent_sender.py, medians of $reps (agree: within 15 %):"
    for k in 1 16; do
        for server in "${servers[@]}"; do
            awk -v k="$k" -v n="${names[$server]}" -v f="$(med "$server" feeder rate "$k")" \
                -v i="$(med "$server" independent rate "$k")" -v gf="$(med "$server" feeder gen "$k")" \
                -v gi="$(med "$server" independent gen "$k")" 'BEGIN {
                printf "K=%-2s %-13s rec/s: feeder %9.0f, independent %9.0f, ratio %.2f (%s); sender CPU s/100k %.3f, %.3f\n",
                    k, n, f, i, i / f, (i / f >= 0.85 && i / f <= 1.15) ? "agree" : "DISAGREE", gf, gi }'
        done
        # shellcheck disable=SC2086
        set -- ${pairs[0]}
        awk -v k="$k" -v a="${names[$1]}" -v b="${names[$2]}" \
            -v fa="$(med "$1" feeder rate "$k")" -v fb="$(med "$2" feeder rate "$k")" \
            -v ia="$(med "$1" independent rate "$k")" -v ib="$(med "$2" independent rate "$k")" 'BEGIN {
            printf "K=%-2s %s / %s rec/s: %.2f by the feeders, %.2f by the independent sender\n", k, a, b,
                fa / fb, ia / ib }'
    done
fi

# The closing table: the collector beside rsyslog, on this mode's transport.
collector=${pairs[0]% *} reference=${pairs[0]#* }
echo
echo "summary: $records records, medians of $reps; commit $commit; load (1, 5, 15 min) at start $load_start," \
    "at end $load_end; $(nproc) CPUs"
printf '%-5s %-2s | %-27s | %-23s | %-14s | %-14s | %-14s\n' "" "" "records/s" "CPU s per 100k records" \
    "peak RSS MiB" "wire MB" "feeder CPU s/100k"
printf '%-5s %-2s | %9s %9s %7s | %7s %7s %7s | %6s %7s | %6s %7s | %6s %7s\n' mode K collector rsyslog ratio \
    coll. rsyslog ratio coll. rsyslog coll. rsyslog coll. rsyslog
for k in 1 16; do
    args=()
    for m in "${metrics[@]}"; do args+=(-v "a$m=$(med "$collector" feeder "$m" "$k")" -v "b$m=$(med "$reference" feeder "$m" "$k")"); done
    awk -v mode="$mode" -v k="$k" "${args[@]}" 'BEGIN {
        printf "%-5s %-2s | %9.0f %9.0f %6.2fx | %7.3f %7.3f %6.2fx | %6.1f %7.1f | %6.1f %7.1f | %6.3f %7.3f\n",
            mode, k, arate, brate, arate / brate, acpu, bcpu, (bcpu > 0 ? acpu / bcpu : 0), apeak / 1024,
            bpeak / 1024, awire / 1e6, bwire / 1e6, agen, bgen }'
done
if [ "$mode" = tls ]; then
    for k in 1 16; do
        awk -v k="$k" -v t="$(med collector-tls feeder cpu "$k")" -v p="$(med collector-plain feeder cpu "$k")" \
            'BEGIN { printf "K=%-2s collector TLS / its own clear text, CPU per record: %.2fx\n", k, (p > 0 ? t / p : 0) }'
    done
fi
