#!/usr/bin/env bash
# End-to-end mail throughput and memory of the collector's e-mail action beside rsyslog's ommail, measured in
# the same run on the same records and towards the same kind of mail server.
#
# Mail server: aiosmtpd (tests/support/smtp_peer.py, keeping no message files but counting them), a fresh one
# per measurement, on a free loopback port.
# Collector: vl_collector_svc with a private VELMORA_HOME, the clear-text listener on a free port and the e-mail
# action of tests/e2e/fixtures/email.reg (plain-text style, polling_interval 0), with SmtpLimit 1 (a mail per
# record) and 100. bench/envelope_feeder frames the envelopes (EVENTS event-log records each) before the clock
# starts and sends them over one connection, checking every acknowledgement.
# Reference: Debian's rsyslogd in the foreground, imptcp into a ruleset with one ommail action (a mail per
# message: the record as the body, a fixed subject); bench/syslog_line_feeder renders the same records as
# syslog lines before the clock starts and sends them over one connection.
# Time: from the feeder's first send until the server counted the last record's mail (the count file's last
# write). Figures: records per second, mails per second, the server's peak memory (VmHWM).
#
# Usage: bench/smtp_e2e.sh [BUILD_DIR] [ENVELOPES] [EVENTS]   (defaults: build/release 100 10)
# Environment: SMTP_E2E_RUNS picks runs (collector-1 collector-100 rsyslog), SMTP_E2E_WAIT the seconds to wait
# for the mails (600), SMTP_E2E_KEEP=1 keeps the work folder.
# Needs the release targets vl_collector_svc velmora-reg envelope_feeder syslog_line_feeder, rsyslogd with
# ommail, and python3-aiosmtpd.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=collector_bench_home.sh
source "$root/bench/collector_bench_home.sh"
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

# Starts a mail server in DIR (with RECORD "record" keeping the mails); sets smtp_port.
start_peer() {
    local dir=$1 keep=()
    [ "${2:-}" = record ] || keep=(--no-record)
    mkdir -p "$dir"
    /usr/bin/python3 "$peer_script" --folder "$dir" "${keep[@]}" >"$dir/peer.txt" 2>&1 &
    pids+=("$!")
    peer_pid=$!
    until [ -s "$dir/port" ]; do sleep 0.02; done
    smtp_port=$(cat "$dir/port")
}
mails_of() { [ -s "$1/count" ] && cat "$1/count" || echo 0; }
# The records the kept mails in DIR carry, by their subjects ("Events: N").
records_of() { cat "$1"/*.eml 2>/dev/null | tr -d '\r' | awk '/^Subject: Events: / { s += $3 } END { print s + 0 }'; }
# Waits until the server in DIR counted N mails (at most 600 s); prints the time of the last one.
wait_mails() {
    local dir=$1 n=$2 deadline=$(($(date +%s) + ${SMTP_E2E_WAIT:-600}))
    until [ "$(mails_of "$dir")" -ge "$n" ]; do
        [ "$(date +%s)" -lt "$deadline" ] || { echo "smtp_e2e: $(mails_of "$dir") of $n mails" >&2; grep -h "Unable\|rror\|expired" "$work"/collector/logs/*.log | cut -c23- | sort | uniq -c | sort -rn | head -5 >&2; return 1; }
        sleep 0.02
    done
    stat -c %.9Y "$dir/count"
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

# Sets rate (records/s), mail_rate (mails/s), peak (KiB).
run_collector() {
    local limit=$1 home="$work/collector" port
    rm -rf "$home"
    mkdir -p "$home"
    start_peer "$work/peer" "$([ "$limit" -eq 1 ] || echo record)"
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
    # A mail per record with limit 1; otherwise the kept mails' subjects count the records.
    local end
    if [ "$limit" -eq 1 ]; then
        end=$(wait_mails "$work/peer" "$records")
    else
        local deadline=$(($(date +%s) + ${SMTP_E2E_WAIT:-600}))
        until [ "$(records_of "$work/peer")" -ge "$records" ]; do
            [ "$(date +%s)" -lt "$deadline" ] || { echo "smtp_e2e: $(records_of "$work/peer") of $records records mailed" >&2; return 1; }
            sleep 0.05
        done
        end=$(stat -c %.9Y "$work/peer/count")
    fi
    peak=$(peak_kib_of "$pid")
    mails=$(mails_of "$work/peer")
    kill -INT "$pid"
    wait "$pid" || true
    kill "$peer_pid"
    wait "$peer_pid" 2>/dev/null || true
    unset VELMORA_HOME
    rate=$(awk -v n="$records" -v s="$start" -v e="$end" 'BEGIN { print n / (e - s) }')
    mail_rate=$(awk -v n="$mails" -v s="$start" -v e="$end" 'BEGIN { print n / (e - s) }')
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
           mailto="ann@example.test" subject.template="subject" template="body" body.enable="on")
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
    end=$(wait_mails "$work/peer" "$records")
    peak=$(peak_kib_of "$pid")
    mails=$(mails_of "$work/peer")
    kill "$pid"
    wait "$pid" || true
    kill "$peer_pid"
    wait "$peer_pid" 2>/dev/null || true
    rate=$(awk -v n="$records" -v s="$start" -v e="$end" 'BEGIN { print n / (e - s) }')
    mail_rate=$(awk -v n="$mails" -v s="$start" -v e="$end" 'BEGIN { print n / (e - s) }')
    rm -rf "$dir" "$work/peer"
}

echo "smtp_e2e: $records records ($envelopes envelopes x $events events); machine load" \
    "$(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
printf '%-26s | %10s | %10s | %9s\n' server rec/s mails/s "peak MiB"
declare -A rate_of
for run in ${SMTP_E2E_RUNS:-collector-1 collector-100 rsyslog}; do
    case $run in
        collector-*) run_collector "${run#collector-}" ;;
        rsyslog) run_rsyslog ;;
    esac
    rate_of[$run]=$rate
    name=$run
    case $run in collector-*) name="collector SmtpLimit ${run#collector-}" ;; rsyslog) name="rsyslog ommail" ;; esac
    awk -v n="$name" -v r="$rate" -v m="$mail_rate" -v p="$peak" \
        'BEGIN { printf "%-26s | %10.1f | %10.1f | %9.1f\n", n, r, m, p / 1024 }'
done
[ -n "${rate_of[rsyslog]:-}" ] && [ -n "${rate_of[collector-1]:-}" ] && [ -n "${rate_of[collector-100]:-}" ] || exit 0
awk -v a="${rate_of[collector-1]}" -v b="${rate_of[collector-100]}" -v r="${rate_of[rsyslog]}" 'BEGIN {
    printf "ratios of rec/s beside rsyslog ommail: SmtpLimit 1 %.2f, SmtpLimit 100 %.2f\n", a / r, b / r }'
