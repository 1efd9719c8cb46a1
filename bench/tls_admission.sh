#!/usr/bin/env bash
# The cost of admitting one TLS agent: one client (Python's ssl module, bench/tls_load.py admit) runs N
# admissions one after the other on fresh connections to the collector's TLS listener: the handshake, vl_agent's
# authentication line (dumped by envelope_feeder), its AUTH_SUCCESS, the first frame and its acknowledgement.
# Reference, same run, same client code: N bare handshakes against `openssl s_server` (an RSA 2048 certificate
# made for the run), the same protocol version. The figure is the reference's median time per handshake over the
# collector's median time per admission (1.0: an admission costs no more than a bare handshake). REPS rounds,
# collector and reference interleaved; the medians of the rounds and the machine's load are printed.
# The collector runs with the packaged settings (debug level LEVEL, default 3 as packaged, its log and, run in
# the console, the console) and the TLS listener at security level 0 (bench/collector_bench_home.sh).
#
# Usage: bench/tls_admission.sh [BUILD_DIR] [N] [REPS] [LEVEL]   (defaults: build/release 200 3 3)
#   Needs the release targets vl_collector_svc velmora-reg envelope_feeder, python3 and openssl. The last line
#   reads "tls_admission: collector X ms/admission, s_server Y ms/handshake, ratio Z".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=collector_bench_home.sh
source "$root/bench/collector_bench_home.sh"
help_asked "$@"
build=${1:-$root/build/release}
n=${2:-200}
reps=${3:-3}
level=${4:-3}
collector="$build/collector/service/vl_collector_svc"
reg="$build/tools/velmora-reg/velmora-reg"
feeder="$build/bench/envelope_feeder"
load="$root/bench/tls_load.py"
action=8c1f6f0e-5a3b-4d27-9e41-0d7b2c5a9f10  # the packaged text-file action
for f in "$collector" "$reg" "$feeder"; do
    [ -x "$f" ] || { echo "tls_admission: $f is missing (build the release targets first)" >&2; exit 2; }
done
command -v openssl >/dev/null || { echo "tls_admission: openssl is missing" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-admission-XXXXXX")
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

"$feeder" --dump "$work/agent" 1 1 1 "$action" >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$work/ref-key.pem" \
    -out "$work/ref-cert.pem" 2>/dev/null

# The collector, started once: every round's admissions are the same agent's, after a first one that stores
# its secret.
home="$work/collector"
mkdir -p "$home"
port=$(free_port)
secure_port=$(free_port)
configure_bench_home "$reg" "$home" "$port" "$home/out.txt" "$secure_port"
"$reg" add 'HKLM\Software\dorvanesoft\velmora' /v debuglevel_collector /t REG_DWORD /d "$level" /f >/dev/null
"$collector" --nodaemon >"$home/console.txt" 2>&1 &
pids+=($!)
wait_port "$secure_port"
openssl s_client -connect "127.0.0.1:$secure_port" </dev/null 2>/dev/null | openssl x509 >"$home/collector.pem"
python3 "$load" admit "$secure_port" "$home/collector.pem" "$work/agent" 1 >/dev/null

ref_port=$(free_port)
openssl s_server -quiet -www -accept "127.0.0.1:$ref_port" -cert "$work/ref-cert.pem" -key "$work/ref-key.pem" \
    </dev/null >/dev/null 2>&1 &
pids+=($!)
wait_port "$ref_port"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "tls_admission: $n admissions per round, $reps rounds, collector debug level $level;" \
    "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
mine=() theirs=()
for ((r = 1; r <= reps; r++)); do
    read -r _ c _ _ _ _ version cipher < <(python3 "$load" admit "$secure_port" "$home/collector.pem" "$work/agent" \
        "$n" --max-version=TLSv1_2)
    read -r _ p _ _ _ _ rversion rcipher < <(python3 "$load" admit "$ref_port" "$work/ref-cert.pem" - "$n" --bare \
        --max-version=TLSv1_2)
    echo "round $r: collector $(awk -v s="$c" 'BEGIN { printf "%.3f", s * 1000 }') ms/admission ($version $cipher)," \
        "s_server $(awk -v s="$p" 'BEGIN { printf "%.3f", s * 1000 }') ms/handshake ($rversion $rcipher)" \
        "(load $(cut -d' ' -f1 /proc/loadavg))"
    mine+=("$c")
    theirs+=("$p")
done
mc=$(printf '%s\n' "${mine[@]}" | median)
mp=$(printf '%s\n' "${theirs[@]}" | median)
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tls_admission: collector $(awk -v s="$mc" 'BEGIN { printf "%.3f", s * 1000 }') ms/admission," \
    "s_server $(awk -v s="$mp" 'BEGIN { printf "%.3f", s * 1000 }') ms/handshake, ratio" \
    "$(awk -v a="$mc" -v b="$mp" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')"
