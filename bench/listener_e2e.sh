#!/usr/bin/env bash
# The ingest benchmark, end to end: the collector's throughput, CPU and memory beside rsyslog, measured in the
# same run on the same records, so that the ratio can be trusted; and, as modes of its own, the collector's
# memory while its target is blocked and a small agent's latency beside giant deflated frames.
#
# Roads (the collector's cells, each beside its reference; K = 1 and 16 connections unless said):
#   clear     records of 554 B over the clear-text listener, beside rsyslog's imptcp
#   deflated  the same records deflated as the agents' --deflate sends them, beside rsyslog getting the same
#             records in clear text (the clear road's rsyslog runs when both roads run)
#   tls       the same records over the TLS listener, beside rsyslog's imtcp on its OpenSSL stream driver
#   large     records of 4 KiB, a fifth of the records, K = 16 only, beside rsyslog's imptcp
# A record of N bytes is one whose CSV line (as the text file and rsyslog's file hold it, without the line
# end) has N bytes: bench/feeder_records.h shapes the generator's records (no binary data, which the file
# does not show, and a one-line message of the generator's words), the same on both sides.
#
# Collector: vl_collector_svc with a private VELMORA_HOME, the clear-text or TLS listener on a free loopback
# port and the packaged CSV text-file action. bench/envelope_feeder frames every envelope (EVENTS records
# each) before the clock starts, then only writes the frames from memory over K connections and checks every
# acknowledgement. Reference: Debian's rsyslogd in the foreground, tuned: imptcp into a ruleset of its own
# (its own notices stay out of the file), omfile with asyncWriting, a 256 KiB I/O buffer and flushOnTXEnd, a
# FixedArray main queue of 100000 with dequeue batches of 4096. bench/syslog_line_feeder renders the same
# records with the same CSV formatter as syslog lines before the clock starts, then only writes them from
# memory over K connections. Both feeders run the same sending code (bench/feeder_run.h), so they cost the
# same per byte; each reports the bytes it put on the wire (the application's, and the TCP payload the kernel
# counted, TLS records included). Both servers write to tmpfs.
# Over TLS the collector's own certificate (made at its first start, taken as the README says, with openssl
# s_client) is trusted by envelope_feeder --tls (vl_agent's OpenSSL client and authentication line, before
# the clock); rsyslog has an RSA 2048 certificate made for the run, anonymous clients, TLS 1.2 like the
# collector, and the same ruleset and queue. The protocol and cipher each server negotiates are printed.
#
# Figures of a run: time from the feeder's first send until the last write of the file's last record (the
# file's modification time once it holds every record); the server's CPU (utime + stime from /proc over that
# span) per 100k records, and the feeder's own likewise; the server's peak memory (VmHWM); the server's
# threads, each with its share of one CPU over the span (from /proc/PID/task/*/stat, in the order the threads
# were made: a thread near 100 % is the saturated stage). REPS repetitions, the servers interleaved; the
# tables give the medians and the ratios; the last one every goal beside its figure (PASS or short), with the
# commit and the machine's load at start and end (every run's line gives the load then too: on a loaded
# machine trust the ratios, not the rates). When bench/idle_tls_memory.sh or bench/tls_admission.sh are
# there, --check runs them too and adds their goals to the table (their last line: "NAME: collector X UNIT,
# reference Y UNIT, ratio Z").
#
# Cross-check (with --check and --quick): every run is repeated with bench/independent_sender.py (Python's
# socket and ssl modules, its own acknowledgement check) sending the same bytes, dumped by the feeders, to a
# fresh server; the script prints its records/s beside the feeder's, whether the two agree within 10 %
# (medians), and the collector / reference ratio by each sender.
# Bare loop (with --check and --quick, clear and deflated roads): after the repetitions bench/bare_loop does
# the collector's work on one core (crc32, inflate, parse, CSV line, write to tmpfs) over the collector's
# dumped K=16 streams, REPS passes, each pass's line printed; the table sets the collector's K=16 records/s
# beside the median pass (the work spread over cores against none of it spread).
#
# Usage: bench/listener_e2e.sh [--check | --quick] [BUILD_DIR] [ENVELOPES] [EVENTS] [REPS] [ROADS]
#   ROADS: a comma-separated list of clear, deflated, tls, large (plain stands for clear). Defaults:
#   build/release 100000 10 3 clear; --check: every road, 1M records (200k of 4 KiB), 3 repetitions and the
#   cross-check: 72 runs and 8 dumps of streams (4.6 GB in TMPDIR), about 15 minutes on a quiet machine of 8
#   cores (22 on a shared one at a load of 10 and more); --quick: the same with a tenth of the records and one
#   repetition (under 2 minutes), for development. RECORD_BYTES sets the line size of the clear,
#   deflated and tls roads' records (554; 0: the generator's own records, 1.45 KB a record on the wire, 850 B a
#   line), CONNECTIONS their connection counts ("1 16").
#   With REFERENCE_BUILD_DIR set (another build, say of the commit before a change), its collector runs
#   next to this build's in every cell of every repetition (after it, and before it in every other one), on
#   the same records and with the feeder only, so that the two runs of a pair meet the same state of the
#   host: each pair's ratios (this build / the other) of records/s and of CPU per record are printed, then
#   their medians. On a host whose speed swings from run to run, the pairs show a change that the medians
#   of separate runs cannot.
# Usage: bench/listener_e2e.sh --blocked [BUILD_DIR] [ENVELOPES] [EVENTS] [K] [HOLD]
#   (defaults: build/release 200000 10 4 10) The collector's memory while its text file cannot be written:
#   its folder is a plain file, so every open fails; the feeder sends over K connections. Records beyond the
#   action's queue go to its backup file; once that file is past its limit the collector holds the agents
#   back. The folder is made once the feeder has every acknowledgement, or HOLD seconds after the backup file
#   passed its limit; the script waits until the file holds every record once and prints the peak memory
#   while blocked (VmRSS samples and VmHWM), at the end, and the time the backlog took, beside the bound of
#   150 MiB (rsyslog's peak on the clear road is the yardstick).
# Usage: bench/listener_e2e.sh --giants [BUILD_DIR] [GIANTS] [RECORDS] [RECORD_BYTES]
#   (defaults: build/release 4 2000 100000) A small agent's latency while giant deflated frames are taken in:
#   bench/giant_frame_feeder sends GIANTS deflated envelopes of RECORDS records of RECORD_BYTES bytes, one per
#   connection, and meanwhile one record every 200 ms from a small agent to a second text-file action, and
#   prints its latency (from its send until the record is in its file); the script prints the collector's
#   peak memory. With REFERENCE_BUILD_DIR set (a build of the previous version) the same load runs against it
#   first and the ratios are printed.
# Needs the release targets vl_collector_svc velmora-reg envelope_feeder syslog_line_feeder (bare_loop for
# --check and --quick, giant_frame_feeder for --giants), rsyslogd with its OpenSSL stream driver (Debian's
# rsyslog-openssl) for the tls road, openssl and python3.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=collector_bench_home.sh
source "$root/bench/collector_bench_home.sh"
bench_options="--check --quick --blocked --giants"
help_asked "$@"
option=
case "${1:-}" in --check | --quick | --blocked | --giants) option=$1; shift ;; esac
build=${1:-$root/build/release}
collector="$build/collector/service/vl_collector_svc"
reg="$build/tools/velmora-reg/velmora-reg"
agent_feeder="$build/bench/envelope_feeder"
line_feeder="$build/bench/syslog_line_feeder"
independent="$root/bench/independent_sender.py"
bare_loop="$build/bench/bare_loop"
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
action=8c1f6f0e-5a3b-4d27-9e41-0d7b2c5a9f10  # the packaged text-file action
require() {
    for f in "$@"; do
        [ -x "$f" ] || { echo "listener_e2e: $f is missing (build the release targets first)" >&2; exit 2; }
    done
}
load_now() { cut -d' ' -f1-3 /proc/loadavg; }

# --- --blocked: memory while the text file cannot be written --------------------------------------------
blocked_mode() {
    local envelopes=${2:-200000} events=${3:-10} k=${4:-4} hold=${5:-10} bound_mib=150
    local records=$((envelopes * events)) port feeder_pid
    require "$collector" "$reg" "$agent_feeder"
    home=$(mktemp -d /dev/shm/velmora-memory-XXXXXX)
    pid=
    trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi; rm -rf "$home"' EXIT
    port=$(free_port)
    configure_bench_home "$reg" "$home" "$port" "$home/target/out.txt"
    : >"$home/target"  # a plain file where the folder should be: the text file cannot be opened (even by root)
    "$collector" --nodaemon >"$home/console.txt" 2>&1 &
    pid=$!
    wait_port "$port"
    local peak_rss=0
    rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
    sample() {
        local r
        r=$(rss_kib)
        [ "$r" -gt "$peak_rss" ] && peak_rss=$r
        return 0
    }
    echo "listener_e2e --blocked: $records records ($envelopes envelopes x $events events) over $k connections," \
        "text file blocked; machine load $(load_now)"
    "$agent_feeder" "127.0.0.1:$port" "$envelopes" "$events" "$k" "$action" >"$home/feeder.txt" 2>&1 &
    feeder_pid=$!
    local backup="$home/temp/collector/action_backup_$action.tmp" held_since=
    backup_mib() { if [ -f "$backup" ]; then echo $(($(stat -c %s "$backup") / 1048576)); else echo 0; fi; }
    while kill -0 "$feeder_pid" 2>/dev/null; do
        sample
        if [ -z "$held_since" ] && [ "$(backup_mib)" -gt 1024 ]; then held_since=$(date +%s); fi
        [ -n "$held_since" ] && [ $(($(date +%s) - held_since)) -ge "$hold" ] && break
        sleep 0.1
    done
    sample
    local blocked_hwm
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
    local start end deadline=$(($(date +%s) + 900)) lines=0 distinct hwm
    start=$(date +%s.%N)
    while kill -0 "$feeder_pid" 2>/dev/null; do
        sample
        sleep 0.1
    done
    wait "$feeder_pid" || { cat "$home/feeder.txt" >&2; exit 1; }
    while :; do
        sample
        lines=$(if [ -f "$home/target/out.txt" ]; then wc -l <"$home/target/out.txt"; else echo 0; fi)
        [ "$lines" -ge "$records" ] && break
        [ "$(date +%s)" -lt "$deadline" ] || { echo "listener_e2e: $lines of $records records delivered" >&2; exit 1; }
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
    [ "$lines" -eq "$records" ] && [ "$distinct" -eq "$records" ] || {
        echo "listener_e2e: records lost or doubled" >&2
        exit 1
    }
}

# --- --giants: a small agent beside giant deflated frames -------------------------------------------------
# Runs the load against the collector of BUILD; prints the feeder's lines and "peak <MiB>".
giants_run() {
    local build=$1 giants=$2 records=$3 record_bytes=$4 home pid port rc=0
    local collector="$1/collector/service/vl_collector_svc" reg="$1/tools/velmora-reg/velmora-reg"
    local feeder="$build/bench/giant_frame_feeder" small_action=8c1f6f0e-5a3b-4d27-9e41-0d7b2c5a9f11
    require "$collector" "$reg" "$feeder"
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
    "$feeder" "$port" "$action" "$home/giant.txt" "$small_action" "$home/small.txt" \
        "$giants" "$records" "$record_bytes" || rc=$?
    echo "peak $(($(peak_kib_of "$pid") / 1024))"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$home"
    return $rc
}

giants_mode() {
    local giants=${2:-4} records=${3:-2000} record_bytes=${4:-100000} status=0 out ref=
    figure() { sed -n "s/.*$2 \([0-9.]*\).*/\1/p" <<<"$1" | head -1; }
    echo "listener_e2e --giants: $giants deflated frames of $records records x $record_bytes bytes beside a" \
        "small agent; machine load $(load_now)"
    if [ -n "${REFERENCE_BUILD_DIR:-}" ]; then
        ref=$(giants_run "$REFERENCE_BUILD_DIR" "$giants" "$records" "$record_bytes") || true
        echo "reference ($REFERENCE_BUILD_DIR):"
        sed 's/^/  /' <<<"$ref"
    fi
    out=$(giants_run "$build" "$giants" "$records" "$record_bytes") || status=$?
    echo "this build ($build):"
    sed 's/^/  /' <<<"$out"
    if [ -n "$ref" ]; then
        awk -v a="$(figure "$ref" max)" -v b="$(figure "$out" max)" -v c="$(figure "$ref" peak)" \
            -v d="$(figure "$out" peak)" \
            'BEGIN { printf "ratio (this / reference): small agent max latency %.3f, peak memory %.3f\n", b / a, d / c }'
    fi
    exit $status
}

case $option in
    --blocked) blocked_mode "$@"; exit 0 ;;
    --giants) giants_mode "$@" ;;
esac

# --- The roads ----------------------------------------------------------------------------------------------
check=0
envelopes=${2:-100000}
events=${3:-10}
reps=${4:-3}
roads=${5:-clear}
if [ -n "$option" ]; then
    check=1
    roads=${5:-clear,deflated,tls,large}
    [ "$option" = --quick ] && envelopes=${2:-10000} && reps=${4:-1}
fi
declare -A in_roads=()
for road in ${roads//,/ }; do
    case $road in
        plain) in_roads[clear]=1 ;;
        clear | deflated | tls | large) in_roads[$road]=1 ;;
        *) echo "listener_e2e: a road is clear, deflated, tls or large, not $road" >&2; exit 2 ;;
    esac
done
require "$collector" "$reg" "$agent_feeder" "$line_feeder" "$rsyslogd"
[ "$check" = 0 ] || require "$bare_loop"
previous_collector=
if [ -n "${REFERENCE_BUILD_DIR:-}" ]; then
    previous_collector="$REFERENCE_BUILD_DIR/collector/service/vl_collector_svc"
    require "$previous_collector"
fi
if [ -n "${in_roads[tls]:-}" ]; then
    compgen -G "/usr/lib/*/rsyslog/lmnsd_ossl.so" >/dev/null || {
        echo "listener_e2e: rsyslog's OpenSSL stream driver is missing (Debian package rsyslog-openssl)" >&2
        exit 2
    }
    command -v openssl >/dev/null || { echo "listener_e2e: openssl is missing" >&2; exit 2; }
fi
# Per road: the line size of its records, its envelopes, the connection counts and the envelope feeder's
# options. The deflated road's reference is rsyslog on the clear road when that one runs too.
line=${RECORD_BYTES:-554}
declare -A road_bytes=([clear]=$line [deflated]=$line [tls]=$line [large]=4096)
declare -A road_envelopes=([clear]=$envelopes [deflated]=$envelopes [tls]=$envelopes [large]=$((envelopes / 5)))
ks=${CONNECTIONS:-1 16}
declare -A road_ks=([clear]=$ks [deflated]=$ks [tls]=$ks [large]=16)
declare -A road_agent_options=([clear]="" [deflated]=--deflate [tls]="" [large]="")
declare -A reference_road=([clear]=clear [deflated]=clear [tls]=tls [large]=large)
[ -n "${in_roads[clear]:-}" ] || reference_road[deflated]=deflated
road_order=()
for road in clear deflated tls large; do [ -z "${in_roads[$road]:-}" ] || road_order+=("$road"); done

tmpfs=/dev/shm
[ "$(stat -f -c %T "$tmpfs" 2>/dev/null)" = tmpfs ] || { echo "listener_e2e: $tmpfs is not tmpfs" >&2; exit 2; }
work=$(mktemp -d "$tmpfs/velmora-bench-XXXXXX")
# The streams dumped for the independent sender are as large as the output: on disk, not in memory.
dumps=$(mktemp -d "${TMPDIR:-/tmp}/velmora-bench-streams-XXXXXX")
server_pid=  # the server running now, to be stopped if the script ends early
cleanup() {
    if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
    rm -rf "$work" "$dumps"
}
trap cleanup EXIT

lines_of() { [ -f "$1" ] && wc -l <"$1" || echo 0; }
# CPU seconds (utime + stime) of a process so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$1/stat"; }
# "TID TICKS NAME" of every thread of a process (utime + stime in clock ticks; NAME may hold spaces).
thread_ticks() {
    awk '{ s = $0; at = 0
           for (i = length(s); i > 0; i--) if (substr(s, i, 1) == ")") { at = i; break }
           name = substr(s, index(s, "(") + 1, at - index(s, "(") - 1)
           split(substr(s, at + 2), f, " ")
           print $1, f[12] + f[13], name }' /proc/"$1"/task/*/stat 2>/dev/null || true
}
# The threads' shares of one CPU between two thread_ticks snapshots SECONDS apart, in the order the threads
# were made, those at 1 % or more: "name 97%", the name left out where it is the process's own.
thread_shares() {
    local before=$1 after=$2 seconds=$3 process=$4
    awk -v hz="$(getconf CLK_TCK)" -v s="$seconds" -v process="$process" '
        FNR == NR { t0[$1] = $2; next }
        { tid = $1; ticks = $2; $1 = ""; $2 = ""; name = substr($0, 3)
          share = (ticks - t0[tid]) / hz / s * 100
          order[++n] = tid; shares[tid] = share; names[tid] = (name == process ? "" : name " ") }
        END { for (i = 1; i <= n; i++)
                  for (j = i + 1; j <= n; j++)
                      if (order[j] + 0 < order[i] + 0) { t = order[i]; order[i] = order[j]; order[j] = t }
              out = ""
              for (i = 1; i <= n; i++) { t = order[i]; if (shares[t] >= 1) out = out (out == "" ? "" : ", ") names[t] sprintf("%.0f%%", shares[t]) }
              print (out == "" ? "-" : out) }' "$before" "$after"
}
# The largest share in a thread_shares line.
busiest_of() { { grep -o '[0-9]*%' <<<"$1" || true; } | tr -d % | sort -n | awk '{ b = $1 } END { print b + 0 }'; }
# Waits until FILE has N lines (at most 600 s) and sets end to the time of its last write; fails at once
# when the sender (feeder_pid) failed. Cheap while it waits: the size is looked at every 20 ms, the lines
# counted only once the size could hold them (BYTES) or once the file has not grown for a second.
wait_file() {
    local file=$1 n=$2 bytes=$3 deadline=$(($(date +%s) + 600)) size last_size=-1 still=0
    end=
    while :; do
        size=$(stat -c %s "$file" 2>/dev/null || echo 0)
        # Counting reads the whole file: a count while the server writes takes memory bandwidth and cache
        # from the server under test, and more of a short run than of a long one.
        if [ "$size" = "$last_size" ]; then still=$((still + 1)); else still=0 last_size=$size; fi
        if [ "$size" -ge "$bytes" ] || [ "$still" -ge 50 ]; then
            still=0
            [ "$(lines_of "$file")" -ge "$n" ] && break
        fi
        if [ -z "$feeder_status" ] && ! kill -0 "$feeder_pid" 2>/dev/null; then
            feeder_status=0
            wait "$feeder_pid" || feeder_status=$?
            [ "$feeder_status" = 0 ] || return 1
        fi
        [ "$EPOCHSECONDS" -lt "$deadline" ] || {
            echo "listener_e2e: $file has $(lines_of "$file") of $n lines" >&2
            return 1
        }
        sleep 0.02
    done
    end=$(stat -c %.9Y "$file")
}
# After wait_file: waits for the sender; fails (with OUT and the server's CONSOLE) unless it succeeded.
sender_done() {
    local out=$1 console=$2
    if [ -z "$feeder_status" ]; then
        feeder_status=0
        wait "$feeder_pid" || feeder_status=$?
    fi
    [ "$feeder_status" = 0 ] || {
        echo "listener_e2e: the sender failed (exit status $feeder_status):" >&2
        cat "$out" "$console" >&2
        return 1
    }
}
# Starts FEEDER ARGS... in the background writing to OUT, waits for its "start" line, and sets feeder_pid,
# start (the epoch it printed), cpu0 (SERVER's CPU seconds then) and the server's thread snapshot.
start_feeder() {
    local server=$1 out=$2
    shift 2
    "$@" >"$out" &
    feeder_pid=$!
    feeder_status=
    until grep -q '^start ' "$out" 2>/dev/null; do
        kill -0 "$feeder_pid" 2>/dev/null || { cat "$out" >&2; return 1; }
        sleep 0.01
    done
    cpu0=$(cpu_of "$server")
    thread_ticks "$server" >"$work/threads-before"
    threads_at=$EPOCHREALTIME
    start=$(awk '/^start / {print $2}' "$out")
}
# After the file is complete: sets cpu, gen, app, wire, peak, threads and rate of SERVER's run.
finish_run() {
    local server=$1 out=$2 end=$3 name
    thread_ticks "$server" >"$work/threads-after"
    name=$(cat "/proc/$server/comm")
    threads=$(thread_shares "$work/threads-before" "$work/threads-after" \
        "$(awk -v a="$threads_at" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')" "$name")
    # shellcheck disable=SC2034  # busiest and app are read by name (${!m}) with the other figures
    busiest=$(busiest_of "$threads")
    cpu=$(awk -v a="$cpu0" -v b="$(cpu_of "$server")" -v n="$records" 'BEGIN { print (b - a) * 100000 / n }')
    gen=$(awk -v n="$records" '/^cpu / { print $2 * 100000 / n }' "$out")
    # shellcheck disable=SC2034
    read -r app wire _ < <(awk '/^wire / { print $2, $3, $4 }' "$out")
    peak=$(peak_kib_of "$server")
    rate=$(awk -v n="$records" -v s="$start" -v e="$end" 'BEGIN { print n / (e - s) }')
}
# Sets records, line_bytes, shape_options (the feeders' option for it), road_envelopes_now and text_bytes
# (the lines' bytes without their ends) for ROAD.
road_shape() {
    line_bytes=${road_bytes[$1]}
    road_envelopes_now=${road_envelopes[$1]}
    records=$((road_envelopes_now * events))
    shape_options=(--record-bytes "$line_bytes")
    text_bytes=$((records * line_bytes))
    if [ "$line_bytes" = 0 ]; then
        shape_options=()
        [ -n "${measured[$road_envelopes_now]:-}" ] || measured[$road_envelopes_now]=$("$line_feeder" --measure \
            "$road_envelopes_now" "$events" 1 ";" | awk '/^bytes / {print $2}')
        text_bytes=${measured[$road_envelopes_now]}
    fi
}
# The directory of the streams SIDE's feeder (collector or rsyslog) sends on ROAD over K connections, dumped
# once (the tls road sends the clear road's bytes).
dumped_streams() {
    local side=$1 road=$2 k=$3 shape
    shape=$road
    [ "$road" = tls ] && shape=clear
    [ "$side" = rsyslog ] && [ "$road" = deflated ] && shape=clear
    local dir="$dumps/$side-$shape-$k"
    if [ ! -d "$dir" ]; then
        if [ "$side" = collector ]; then
            # shellcheck disable=SC2086
            "$agent_feeder" ${road_agent_options[$road]} "${shape_options[@]}" --dump "$dir" \
                "$road_envelopes_now" "$events" "$k" "$action" >&2
        else
            "$line_feeder" "${shape_options[@]}" --dump "$dir" "$road_envelopes_now" "$events" "$k" ";" >&2
        fi
    fi
    echo "$dir"
}
# The command that sends SIDE's records of ROAD over K connections to PORT: its feeder, or with SENDER
# independent the independent sender. TLS_ARGS... (--tls CERT or nothing) follow.
sender_command() {
    local sender=$1 side=$2 road=$3 k=$4 port=$5
    shift 5
    if [ "$sender" = independent ]; then
        local acks=()
        [ "$side" = collector ] && acks=(--acks)
        sender_cmd=(python3 "$independent" "$@" "${acks[@]}" "127.0.0.1:$port" "$(dumped_streams "$side" "$road" "$k")")
    elif [ "$side" = collector ]; then
        # shellcheck disable=SC2206
        sender_cmd=("$agent_feeder" "$@" ${road_agent_options[$road]} "${shape_options[@]}"
            "127.0.0.1:$port" "$road_envelopes_now" "$events" "$k" "$action")
    else
        sender_cmd=("$line_feeder" "$@" "${shape_options[@]}" "127.0.0.1:$port" "$road_envelopes_now"
            "$events" "$k" ";")
    fi
}
# "Protocol, cipher" a TLS server on PORT negotiates with OpenSSL's client.
tls_summary() {
    openssl s_client -connect "127.0.0.1:$1" -brief </dev/null 2>&1 |
        awk -F': ' '/^Protocol version/ { p = $2 } /^Ciphersuite/ { c = $2 } END { print p ", " c }'
}

# One run of the collector on ROAD over K connections fed by SENDER (feeder or independent); sets the figures
# (finish_run).
run_collector() {
    local road=$1 k=$2 sender=$3 home="$work/collector" port secure_port="" listen tls_args=()
    rm -rf "$home"
    port=$(free_port)
    listen=$port
    mkdir -p "$home"
    if [ "$road" = tls ]; then
        secure_port=$(free_port)
        listen=$secure_port
    fi
    configure_bench_home "$reg" "$home" "$port" "$home/out.txt" "$secure_port"
    "$collector" --nodaemon >"$home/console.txt" 2>&1 &
    local pid=$!
    server_pid=$pid
    wait_port "$listen" || { tail -5 "$home/console.txt" >&2; return 1; }
    if [ "$road" = tls ]; then
        # The README's way of taking the collector's certificate.
        openssl s_client -connect "127.0.0.1:$listen" </dev/null 2>/dev/null | openssl x509 >"$home/collector.pem"
        tls_args=(--tls "$home/collector.pem")
        [ -n "${tls_seen[collector]:-}" ] || tls_seen[collector]="$(tls_summary "$listen")"
    fi
    sender_command "$sender" collector "$road" "$k" "$listen" "${tls_args[@]}"
    start_feeder "$pid" "$home/feeder.txt" "${sender_cmd[@]}"
    wait_file "$home/out.txt" "$records" $((text_bytes + 2 * records)) || true
    sender_done "$home/feeder.txt" "$home/console.txt"
    [ -n "$end" ] || return 1
    finish_run "$pid" "$home/feeder.txt" "$end"
    kill -INT "$pid"
    wait "$pid" || true
    server_pid=
    unset VELMORA_HOME
    rm -rf "$home"
}

# One run of the other build's collector (REFERENCE_BUILD_DIR) likewise.
run_previous() {
    local collector=$previous_collector
    run_collector "$@"
}

# One run of rsyslog likewise (over TLS on the tls road, else in clear text).
run_rsyslog() {
    local road=$1 k=$2 sender=$3 dir="$work/rsyslog" port tls_args=() driver="" input
    rm -rf "$dir"
    port=$(free_port)
    mkdir -p "$dir"
    if [ "$road" = tls ]; then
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
    server_pid=$pid
    wait_port "$port" || { tail -5 "$dir/console.txt" >&2; return 1; }
    if [ "$road" = tls ] && [ -z "${tls_seen[rsyslog]:-}" ]; then tls_seen[rsyslog]="$(tls_summary "$port")"; fi
    sender_command "$sender" rsyslog "$road" "$k" "$port" "${tls_args[@]}"
    start_feeder "$pid" "$dir/feeder.txt" "${sender_cmd[@]}"
    wait_file "$dir/out.txt" "$records" $((text_bytes + records)) || true
    sender_done "$dir/feeder.txt" "$dir/console.txt"
    [ -n "$end" ] || return 1
    finish_run "$pid" "$dir/feeder.txt" "$end"
    kill "$pid"
    wait "$pid" || true
    server_pid=
    rm -rf "$dir"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
load_start=$(load_now)
echo "listener_e2e: roads ${road_order[*]}; $((envelopes * events)) records ($envelopes envelopes x $events" \
    "events; the large road a fifth), $reps repetitions, output on $tmpfs; commit $commit; machine load" \
    "$load_start, $(nproc) CPUs"
declare -A results=() tls_seen=() median_of=() threads_of=() measured=()
if [ -n "${in_roads[tls]:-}" ]; then
    openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2 -subj /CN=127.0.0.1 \
        -keyout "$work/rsyslog-key.pem" -out "$work/rsyslog-cert.pem" 2>/dev/null
fi
senders=(feeder)
[ "$check" = 0 ] || senders+=(independent)
# The cells of a repetition: ROAD:SERVER:K, the collector and its reference side by side. The other build
# runs next to this one, before it in every other repetition (swapped_cells).
cells=()
swapped_cells=()
for k in 1 16; do
    for road in "${road_order[@]}"; do
        [[ " ${road_ks[$road]} " == *" $k "* ]] || continue
        cells+=("$road:collector:$k")
        if [ -n "$previous_collector" ]; then
            cells+=("$road:previous:$k")
            swapped_cells+=("$road:previous:$k")
        fi
        swapped_cells+=("$road:collector:$k")
        if [ "${reference_road[$road]}" = "$road" ]; then
            cells+=("$road:rsyslog:$k")
            swapped_cells+=("$road:rsyslog:$k")
        fi
    done
done
# The independent sender's streams are dumped before the first run, and written out to the disk: a dump made
# between runs left gigabytes of dirty pages whose writing-out fell into the next run, always one of the
# independent sender's, and more into the collector's (its streams are the larger).
if [ "$check" = 1 ]; then
    for cell in "${cells[@]}"; do
        IFS=: read -r road server k <<<"$cell"
        [ "$server" != previous ] || continue
        road_shape "$road"
        dumped_streams "$server" "$road" "$k" >/dev/null
        [ "$server" = rsyslog ] || dumped_streams rsyslog "${reference_road[$road]}" "$k" >/dev/null
    done
    sync -f "$dumps"
fi
metrics=(rate cpu gen peak app wire busiest)
for rep in $(seq 1 "$reps"); do
    # The senders take turns at going first, so that neither always runs just after the other.
    order=("${senders[@]}")
    [ $((rep % 2)) = 1 ] || [ "${#senders[@]}" = 1 ] || order=(independent feeder)
    rep_cells=("${cells[@]}")
    [ $((rep % 2)) = 1 ] || rep_cells=("${swapped_cells[@]}")
    for cell in "${rep_cells[@]}"; do
        IFS=: read -r road server k <<<"$cell"
        road_shape "$road"
        for sender in "${order[@]}"; do
            # The other build is compared with this one by the feeder's runs only.
            [ "$server" != previous ] || [ "$sender" = feeder ] || continue
            "run_$server" "$road" "$k" "$sender"
            for m in "${metrics[@]}"; do results[$road-$server-$sender-$m-$k]+=" ${!m}"; done
            [ "$sender" = independent ] || threads_of[$road-$server-$k]+="rep $rep: $threads"$'\n'
            printf 'rep %d %-8s K=%-2d %-9s %-11s %9.0f rec/s %6.3f CPU s/100k (sender %6.3f) %7.1f MiB;' "$rep" \
                "$road" "$k" "$server" "$sender" "$rate" "$cpu" "$gen" "$(awk -v p="$peak" 'BEGIN { print p / 1024 }')"
            printf ' wire %6.1f B/record; load %s\n' "$(awk -v b="$wire" -v n="$records" 'BEGIN { print b / n }')" \
                "$(load_now)"
            printf '    threads (share of one CPU, in the order made): %s\n' "$threads"
        done
    done
done
# The bare one-core loop on the collector's K=16 streams of the clear and deflated roads, REPS passes.
declare -A bare_rates=()
if [ "$check" = 1 ]; then
    for road in clear deflated; do
        if [ -z "${in_roads[$road]:-}" ] || [[ " ${road_ks[$road]} " != *" 16 "* ]]; then continue; fi
        road_shape "$road"
        passes=$("$bare_loop" --repeat "$reps" "$(dumped_streams collector "$road" 16)" "$work/bare.txt") || exit 1
        rm -f "$work/bare.txt"
        while read -r pass_line; do
            read -r _ pass_records _ _ _ _ pass_rate _ <<<"$pass_line"
            [ "$pass_records" = "$records" ] || {
                echo "listener_e2e: the bare loop wrote $pass_records of $records records" >&2
                exit 1
            }
            bare_rates[$road]+=" $pass_rate"
            printf 'bare     %-8s K=16 %s; load %s\n' "$road" "$pass_line" "$(load_now)"
        done <<<"$passes"
    done
fi
load_end=$(load_now)
for key in "${!results[@]}"; do
    # shellcheck disable=SC2086
    median_of[$key]=$(median ${results[$key]})
done
# The median of METRIC at K of SERVER on ROAD fed by SENDER.
med() { echo "${median_of[$1-$2-$3-$4-$5]}"; }
# The cell that is ROAD's reference at K: "ROAD rsyslog".
reference_of() { echo "${reference_road[$1]} rsyslog"; }

[ -z "${in_roads[tls]:-}" ] || echo "negotiated: collector ${tls_seen[collector]}; rsyslog ${tls_seen[rsyslog]}"
echo
echo "medians of $reps (CPU: CPU seconds per 100k records of the server, and of its feeder; wire: TCP payload" \
    "per record; busiest: the busiest thread's share of one CPU):"
printf '%-8s %-3s %-9s | %10s | %8s %8s | %7s | %8s | %7s\n' road K server rec/s CPU "feeder" MiB "wire B" busiest
for cell in "${cells[@]}"; do
    IFS=: read -r road server k <<<"$cell"
    road_shape "$road"
    awk -v road="$road" -v k="$k" -v s="$server" -v r="$(med "$road" "$server" feeder rate "$k")" \
        -v c="$(med "$road" "$server" feeder cpu "$k")" -v g="$(med "$road" "$server" feeder gen "$k")" \
        -v p="$(med "$road" "$server" feeder peak "$k")" -v w="$(med "$road" "$server" feeder wire "$k")" \
        -v b="$(med "$road" "$server" feeder busiest "$k")" -v n="$records" \
        'BEGIN { printf "%-8s %-3s %-9s | %10.0f | %8.3f %8.3f | %7.1f | %8.1f | %6.0f%%\n", road, k, s, r, c, g, p / 1024, w / n, b }'
done
echo
echo "threads of each run (share of one CPU over the run, in the order the threads were made):"
for cell in "${cells[@]}"; do
    IFS=: read -r road server k <<<"$cell"
    printf '%s K=%s %s:\n' "$road" "$k" "$server"
    printf '%s' "${threads_of[$road-$server-$k]}" | sed 's/^/    /'
done

if [ -n "$previous_collector" ]; then
    echo
    echo "this build / the other ($REFERENCE_BUILD_DIR), pair by pair (records/s: above 1 is faster; CPU per" \
        "record: below 1 is cheaper):"
    for cell in "${cells[@]}"; do
        IFS=: read -r road server k <<<"$cell"
        [ "$server" = collector ] || continue
        awk -v road="$road" -v k="$k" -v ra="${results[$road-collector-feeder-rate-$k]}" \
            -v rb="${results[$road-previous-feeder-rate-$k]}" -v ca="${results[$road-collector-feeder-cpu-$k]}" \
            -v cb="${results[$road-previous-feeder-cpu-$k]}" '
            function median(v, n,   i, j, t) {
                for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
                return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
            }
            BEGIN {
                n = split(ra, a, " "); split(rb, b, " "); split(ca, c, " "); split(cb, d, " ")
                pairs = ""
                for (i = 1; i <= n; i++) {
                    x[i] = a[i] / b[i]; y[i] = c[i] / d[i]
                    pairs = pairs sprintf("%s%.2f %.2f", i > 1 ? ", " : "", x[i], y[i])
                }
                printf "%-8s K=%-2s records/s and CPU per record: %s; medians %.2f and %.2f\n", road, k, pairs,
                    median(x, n), median(y, n)
            }'
    done
fi

if [ "$check" = 1 ]; then
    echo
    echo "cross-check: the same bytes from bench/independent_sender.py, medians of $reps (agree: within 10 %):"
    for cell in "${cells[@]}"; do
        IFS=: read -r road server k <<<"$cell"
        [ "$server" != previous ] || continue
        awk -v road="$road" -v k="$k" -v n="$server" -v f="$(med "$road" "$server" feeder rate "$k")" \
            -v i="$(med "$road" "$server" independent rate "$k")" -v gf="$(med "$road" "$server" feeder gen "$k")" \
            -v gi="$(med "$road" "$server" independent gen "$k")" 'BEGIN {
            printf "%-8s K=%-2s %-9s rec/s: feeder %9.0f, independent %9.0f, ratio %.2f (%s); sender CPU s/100k %.3f, %.3f\n",
                road, k, n, f, i, i / f, (i / f >= 0.9 && i / f <= 1.1) ? "agree" : "DISAGREE", gf, gi }'
    done
    for cell in "${cells[@]}"; do
        IFS=: read -r road server k <<<"$cell"
        [ "$server" = collector ] || continue
        read -r ref_road _ <<<"$(reference_of "$road")"
        awk -v road="$road" -v k="$k" -v fa="$(med "$road" collector feeder rate "$k")" \
            -v fb="$(med "$ref_road" rsyslog feeder rate "$k")" -v ia="$(med "$road" collector independent rate "$k")" \
            -v ib="$(med "$ref_road" rsyslog independent rate "$k")" 'BEGIN {
            printf "%-8s K=%-2s collector / rsyslog rec/s: %.2f by the feeders, %.2f by the independent sender (%s)\n",
                road, k, fa / fb, ia / ib, (ia / ib / (fa / fb) >= 0.9 && ia / ib / (fa / fb) <= 1.1) ? "agree" : "DISAGREE" }'
    done
fi

# The closing table: every goal beside its figure. A goal is "ratio>=X", "ratio<=X" or "mib<=X".
# A row: ROAD K LABEL METRIC GOAL, the collector's figure A and the reference's B.
goal_row() {
    local road=$1 k=$2 label=$3 metric=$4 goal=$5 a=$6 b=$7
    awk -v road="$road" -v k="$k" -v label="$label" -v metric="$metric" -v goal="$goal" -v a="$a" -v b="$b" 'BEGIN {
        scale = (metric == "peak") ? 1 / 1024 : 1
        x = a * scale; y = b * scale; r = (y > 0) ? x / y : 0
        split(goal, g, /(>=|<=)/); kind = g[1]; bound = g[2] + 0
        if (kind == "ratio" && goal ~ />=/) { ok = r >= bound; text = sprintf(">= %.1fx", bound) }
        else if (kind == "ratio") { ok = r <= bound; text = sprintf("<= %.1fx", bound) }
        else { ok = x <= bound; text = sprintf("<= %d MiB", bound) }
        fmt = (metric == "rate") ? "%10.0f %10.0f" : (metric == "peak") ? "%10.1f %10.1f" : "%10.3f %10.3f"
        printf "%-8s %-3s %-30s " fmt " %7.2fx  %-10s %s\n", road, k, label, x, y, r, text, ok ? "PASS" : "short" }'
}
# The row of METRIC at K on ROAD: the collector beside its reference.
goal_line() {
    local road=$1 k=$2 label=$3 metric=$4 goal=$5 ref_road
    read -r ref_road _ <<<"$(reference_of "$road")"
    goal_row "$road" "$k" "$label" "$metric" "$goal" "$(med "$road" collector feeder "$metric" "$k")" \
        "$(med "$ref_road" rsyslog feeder "$metric" "$k")"
}
echo
echo "summary: medians of $reps; commit $commit; load (1, 5, 15 min) at start $load_start, at end $load_end;" \
    "$(nproc) CPUs; the reference is rsyslog (on the deflated road, getting the same records in clear text)," \
    "in the bare rows bench/bare_loop on one core"
printf '%-8s %-3s %-30s %10s %10s %8s  %-10s %s\n' road K metric collector rsyslog ratio goal verdict
for road in "${road_order[@]}"; do
    for k in ${road_ks[$road]}; do
        case $road in
            clear) goal_line "$road" "$k" "records/s" rate "ratio>=2.5"
                goal_line "$road" "$k" "CPU s per 100k records" cpu "ratio<=0.5" ;;
            deflated) goal_line "$road" "$k" "records/s" rate "ratio>=2" ;;
            tls) goal_line "$road" "$k" "records/s" rate "ratio>=2" ;;
            large) goal_line "$road" "$k" "records/s" rate "ratio>=2" ;;
        esac
        goal_line "$road" "$k" "peak RSS (VmHWM) MiB" peak "mib<=64"
        if [ "$k" = 16 ] && [ -n "${bare_rates[$road]:-}" ]; then
            # shellcheck disable=SC2086
            goal_row "$road" 16 "records/s / bare one-core loop" rate "ratio>=1.5" \
                "$(med "$road" collector feeder rate 16)" "$(median ${bare_rates[$road]})"
        fi
    done
done
if [ -n "${in_roads[clear]:-}" ] && [ -n "${in_roads[tls]:-}" ]; then
    for k in ${road_ks[tls]}; do
        awk -v k="$k" -v t="$(med tls collector feeder cpu "$k")" -v p="$(med clear collector feeder cpu "$k")" \
            'BEGIN { printf "K=%-2s collector over TLS / in clear text, CPU per record: %.2fx\n", k, (p > 0 ? t / p : 0) }'
    done
fi
# The standalone TLS tools, when present: their last line is "NAME: collector X UNIT, reference Y UNIT, ratio Z".
if [ "$check" = 1 ]; then
    for tool in idle_tls_memory tls_admission; do
        [ -x "$root/bench/$tool.sh" ] || continue
        out=$("$root/bench/$tool.sh" "$build") || { echo "listener_e2e: bench/$tool.sh failed" >&2; continue; }
        last=$(tail -1 <<<"$out")
        awk -v tool="$tool" -v line="$last" 'BEGIN {
            n = split(line, w, /[ ,]+/); x = ""; y = ""; r = ""
            for (i = 1; i < n; i++) { if (w[i] == "collector") x = w[i + 1]; if (w[i] == "reference") y = w[i + 1]; if (w[i] == "ratio") r = w[i + 1] }
            if (tool == "idle_tls_memory") { label = "idle TLS KiB/connection"; text = "<= 16 KiB"; ok = x + 0 <= 16 }
            else { label = "TLS admission / s_server"; text = ">= 0.9x"; ok = r + 0 >= 0.9 }
            printf "%-8s %-3s %-30s %10s %10s %7sx  %-10s %s\n", "tls", "", label, x, y, r, text, ok ? "PASS" : "short" }'
        # The admission's floor (the same exchange with a server that does no work), under its row.
        grep '^floor' <<<"$out" | sed 's/^/             /' || true
    done
fi
