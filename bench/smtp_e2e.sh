#!/usr/bin/env bash
# End-to-end mail throughput, CPU time and memory of the collector's e-mail action beside rsyslog's ommail,
# measured in the same run on the same records and towards the same counting mail server, each run repeated
# (SMTP_E2E_REPEAT, default 3) and the ratios taken from the medians.
#
# Mail server: aiosmtpd (tests/support/smtp_peer.py --no-record --count-records: it keeps no message files and
# adds up the records each mail's subject "Events: N" carries), the same for every run, a fresh one per
# measurement, on a free loopback port. A run ends when the server has counted every record.
# Collector: vl_collector_svc with a private VELMORA_HOME, the clear-text listener on a free port and the e-mail
# action of tests/e2e/fixtures/email.reg (plain-text style, polling_interval 0), with SmtpLimit 1 (a mail per
# record) and 100. bench/envelope_feeder frames the envelopes (EVENTS event-log records each) before the clock
# starts and sends them over one connection, checking every acknowledgement.
# Reference: Debian's rsyslogd in the foreground, imptcp into a ruleset with one ommail action (a mail per
# message: the record as the body, the subject "Events: 1") on a dedicated in-memory action queue, as
# rsyslog's documentation advises for outputs that talk to a network peer; bench/syslog_line_feeder renders
# the same records as syslog lines before the clock starts and sends them over one connection.
# Why ommail sends only about 5 mails a second: it writes every SMTP command in two or three small pieces
# ("MAIL FROM:<", the address, ">\r\n") on a socket without TCP_NODELAY, so Nagle's algorithm holds each
# later piece until the server acknowledges the first, and the server delays that acknowledgement (40 ms on
# Linux) because it has nothing to answer yet: four or five such waits a mail (HELO, MAIL, RCPT, the end of
# DATA, QUIT), about 200 ms. No ommail setting changes it; the collector writes each command whole.
# Time: from the feeder's first send until the server counted the last record (its count file's last
# write). Figures per run: records and mails per second, CPU seconds (user + system) and peak memory (VmHWM)
# of the sender (vl_collector_svc or rsyslogd) and of the mail server.
#
# Usage: bench/smtp_e2e.sh [BUILD_DIR] [ENVELOPES] [EVENTS]   (defaults: build/release 100 10)
# Environment: SMTP_E2E_RUNS picks runs (collector-1 collector-100 rsyslog), SMTP_E2E_REPEAT the repetitions
# (3), SMTP_E2E_WAIT the seconds to wait for the mails (600), SMTP_E2E_KEEP=1 keeps the work folder.
# Needs the release targets vl_collector_svc velmora-reg envelope_feeder syslog_line_feeder, rsyslogd with
# ommail, and python3-aiosmtpd.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=collector_bench_home.sh
source "$root/bench/collector_bench_home.sh"
help_asked "$@"
build=${1:-$root/build/release}
envelopes=${2:-100}
events=${3:-10}
records=$((envelopes * events))
collector="$build/collector/service/vl_collector_svc"
reg="$build/tools/velmora-reg/velmora-reg"
agent_feeder="$build/bench/envelope_feeder"
line_feeder="$build/bench/syslog_line_feeder"
rsyslogd=$(command -v rsyslogd || echo /usr/sbin/rsyslogd)
peer_script="$root/tests/support/smtp_peer.py"
action=5e1a0003-0000-4000-8000-000000000001 # the fixture's e-mail action
for f in "$collector" "$reg" "$agent_feeder" "$line_feeder" "$rsyslogd"; do
    [ -x "$f" ] || { echo "smtp_e2e: $f is missing (build the release targets first)" >&2; exit 2; }
done
compgen -G "/usr/lib/*/rsyslog/ommail.so" >/dev/null || { echo "smtp_e2e: rsyslog's ommail is missing" >&2; exit 2; }
/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || { echo "smtp_e2e: python3-aiosmtpd is missing" >&2; exit 2; }

work=$(mktemp -d /dev/shm/velmora-smtp-bench-XXXXXX)
pids=()
cleanup() {
    for p in "${pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
    [ -n "${SMTP_E2E_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

# Starts the counting mail server in DIR; sets smtp_port and peer_pid.
start_peer() {
    local dir=$1
    mkdir -p "$dir"
    /usr/bin/python3 "$peer_script" --folder "$dir" --no-record --count-records >"$dir/peer.txt" 2>&1 &
    pids+=("$!")
    peer_pid=$!
    until [ -s "$dir/port" ]; do sleep 0.02; done
    smtp_port=$(cat "$dir/port")
}
mails_of() { [ -s "$1/count" ] && cat "$1/count" || echo 0; }
records_of() { [ -s "$1/records" ] && cat "$1/records" || echo 0; }
# Waits until the server in DIR counted N records (at most SMTP_E2E_WAIT s); prints the time of the last mail.
wait_records() {
    local dir=$1 n=$2 deadline=$(($(date +%s) + ${SMTP_E2E_WAIT:-600}))
    until [ "$(records_of "$dir")" -ge "$n" ]; do
        [ "$(date +%s)" -lt "$deadline" ] || { echo "smtp_e2e: $(records_of "$dir") of $n records mailed" >&2; grep -h "Unable\|rror\|expired" "$work"/collector/logs/*.log 2>/dev/null | cut -c23- | sort | uniq -c | sort -rn | head -5 >&2; return 1; }
        sleep 0.02
    done
    stat -c %.9Y "$dir/count"
}
# CPU seconds (user + system) a process has used so far.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
# Sets the figures of a finished run: rate, mail_rate, cpu, peak (KiB), peer_cpu, peer_peak (KiB), from the
# sender's PID, the start and end times, and the server's folder.
measure() {
    local pid=$1 start=$2 end=$3 dir=$4 mails
    cpu=$(cpu_of "$pid")
    peak=$(peak_kib_of "$pid")
    peer_cpu=$(cpu_of "$peer_pid")
    peer_peak=$(peak_kib_of "$peer_pid")
    mails=$(mails_of "$dir")
    rate=$(awk -v n="$records" -v s="$start" -v e="$end" 'BEGIN { print n / (e - s) }')
    mail_rate=$(awk -v n="$mails" -v s="$start" -v e="$end" 'BEGIN { print n / (e - s) }')
}
# Starts FEEDER ARGS... writing to OUT and waits for its "start" line; sets feeder_pid and start.
start_feeder() {
    local out=$1
    shift
    "$@" >"$out" &
    feeder_pid=$!
    until grep -q '^start ' "$out" 2>/dev/null; do
        kill -0 "$feeder_pid" 2>/dev/null || { cat "$out" >&2; return 1; }
        sleep 0.01
    done
    start=$(awk '/^start / {print $2}' "$out")
}

# One collector run with SmtpLimit LIMIT; sets the figures (measure).
run_collector() {
    local limit=$1 home="$work/collector" port
    rm -rf "$home"
    mkdir -p "$home"
    start_peer "$work/peer"
    port=$(free_port)
    configure_bench_home "$reg" "$home" "$port" "$home/out.txt"
    sed -e "s/@PORT@/$(printf %08x "$smtp_port")/" -e "s/@LIMIT@/$(printf %08x "$limit")/" \
        -e "s/@STYLE@/00000000/" -e "s/@RECIPIENTS@/ann@example.test/" -e "s/@EXTRA@//" -e "s|@OUT@|$home|" \
        "$root/tests/e2e/fixtures/email.reg" >"$home/email.reg"
    "$reg" import "$home/email.reg" >/dev/null
    "$collector" --nodaemon >"$home/console.txt" 2>&1 &
    local pid=$!
    pids+=("$pid")
    wait_port "$port"
    start_feeder "$home/feeder.txt" "$agent_feeder" "127.0.0.1:$port" "$envelopes" "$events" 1 "$action"
    wait "$feeder_pid" || { cat "$home/feeder.txt" >&2; return 1; }
    local end
    end=$(wait_records "$work/peer" "$records")
    measure "$pid" "$start" "$end" "$work/peer"
    kill -INT "$pid"
    wait "$pid" || true
    kill "$peer_pid"
    wait "$peer_pid" 2>/dev/null || true
    unset VELMORA_HOME
    rm -rf "$home" "$work/peer"
}

run_rsyslog() {
    local dir="$work/rsyslog" port
    rm -rf "$dir"
    mkdir -p "$dir"
    start_peer "$work/peer"
    port=$(free_port)
    cat >"$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir" maxMessageSize="64k")
module(load="imptcp")
module(load="ommail")
template(name="subject" type="string" string="Events: 1")
template(name="body" type="string" string="%rawmsg-after-pri%")
ruleset(name="bench") {
    action(type="ommail" server="127.0.0.1" port="$smtp_port" mailfrom="collector@example.test"
           mailto="ann@example.test" subject.template="subject" template="body" body.enable="on"
           queue.type="LinkedList")
}
input(type="imptcp" port="$port" address="127.0.0.1" ruleset="bench")
CONF
    "$rsyslogd" -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >"$dir/console.txt" 2>&1 &
    local pid=$!
    pids+=("$pid")
    wait_port "$port"
    start_feeder "$dir/feeder.txt" "$line_feeder" "127.0.0.1:$port" "$envelopes" "$events" 1 ";"
    wait "$feeder_pid" || { cat "$dir/feeder.txt" >&2; return 1; }
    local end
    end=$(wait_records "$work/peer" "$records")
    measure "$pid" "$start" "$end" "$work/peer"
    kill "$pid"
    wait "$pid" || true
    kill "$peer_pid"
    wait "$peer_pid" 2>/dev/null || true
    rm -rf "$dir" "$work/peer"
}

repeat=${SMTP_E2E_REPEAT:-3}
echo "smtp_e2e: $records records ($envelopes envelopes x $events events), $repeat runs each; machine load" \
    "$(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
printf '%-26s | %9s | %9s | %8s | %8s | %9s | %9s\n' sender rec/s mails/s "CPU s" "peak MiB" "srv CPU s" "srv MiB"
declare -A rates_of cpus_of
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for run in ${SMTP_E2E_RUNS:-collector-1 collector-100 rsyslog}; do
    name=$run
    case $run in collector-*) name="collector SmtpLimit ${run#collector-}" ;; rsyslog) name="rsyslog ommail" ;; esac
    for ((i = 1; i <= repeat; i++)); do
        case $run in
            collector-*) run_collector "${run#collector-}" ;;
            rsyslog) run_rsyslog ;;
        esac
        rates_of[$run]+="$rate "
        cpus_of[$run]+="$cpu "
        awk -v n="$name #$i" -v r="$rate" -v m="$mail_rate" -v c="$cpu" -v p="$peak" -v sc="$peer_cpu" -v sp="$peer_peak" \
            'BEGIN { printf "%-26s | %9.1f | %9.1f | %8.2f | %8.1f | %9.2f | %9.1f\n", n, r, m, c, p / 1024, sc, sp / 1024 }'
    done
done
[ -n "${rates_of[rsyslog]:-}" ] || exit 0
r=$(echo "${rates_of[rsyslog]}" | median)
rc=$(echo "${cpus_of[rsyslog]}" | median)
for run in collector-1 collector-100; do
    [ -n "${rates_of[$run]:-}" ] || continue
    awk -v n="$run" -v a="$(echo "${rates_of[$run]}" | median)" -v r="$r" -v c="$(echo "${cpus_of[$run]}" | median)" -v rc="$rc" 'BEGIN {
        printf "median ratios beside rsyslog ommail, %s: rec/s %.2f, CPU s %.2f\n", n, a / r, (rc > 0 ? c / rc : 0) }'
done
