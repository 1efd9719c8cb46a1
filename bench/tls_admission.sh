#!/usr/bin/env bash
# The cost of admitting one TLS agent: one client (Python's ssl module, bench/tls_load.py admit) runs N
# admissions one after the other on fresh connections to the collector's TLS listener: the handshake, vl_agent's
# authentication line (dumped by envelope_feeder), its AUTH_SUCCESS, the first frame and its acknowledgement.
# Reference, same run, same client code: N bare handshakes against `openssl s_server` (an RSA 2048 certificate
# made for the run), the same protocol version. The figure is the reference's median time per handshake over the
# collector's median time per admission (1.0: an admission costs no more than a bare handshake). REPS rounds,
# collector and reference interleaved; the medians of the rounds and the machine's load are printed.
# The floor, same run, same client: an admission's exchange with no work behind it, the handshake and the same
# two round trips (a line as long as the authentication line, one as long as the frame, each answered by as
# many bytes) against `openssl s_server -rev`; printed beside the figure with the floor's time over the
# collector's (1.0: the admission costs no more than its exchange alone), so that what the two round trips cost
# is not taken for the collector's.
# The collector runs with the packaged settings (debug level LEVEL, default 3 as packaged, its log and, run in
# the console, the console) and the TLS listener at security level 0 (bench/collector_bench_home.sh).
#
# Usage: bench/tls_admission.sh [BUILD_DIR] [N] [REPS] [LEVEL]   (defaults: build/release 200 3 3)
#   Needs the release targets vl_collector_svc velmora-reg envelope_feeder, python3 and openssl. The last line
#   reads "tls_admission: collector X ms/admission, s_server Y ms/handshake, ratio Z"; the line before it gives
#   the floor.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=collector_bench_home.sh
source "$root/bench/collector_bench_home.sh"
help_asked "$@"
# shellcheck source-path=SCRIPTDIR source=tls_bench_home.sh
source "$root/bench/tls_bench_home.sh"
build=${1:-$root/build/release}
n=${2:-200}
reps=${3:-3}
level=${4:-3}
tls_bench_setup "$build" tls_admission 1

# The collector, started once: every round's admissions are the same agent's, after a first one that stores
# its secret.
start_tls_collector "$work/collector" "$level"
python3 "$load" admit "$tls_port" "$collector_cert" "$work/agents" 1 >/dev/null

ref_port=$(free_port)
openssl s_server -quiet -www -accept "127.0.0.1:$ref_port" -cert "$work/ref-cert.pem" -key "$work/ref-key.pem" \
    </dev/null >/dev/null 2>&1 &
pids+=($!)
wait_port "$ref_port"
echo_port=$(free_port)
openssl s_server -quiet -rev -accept "127.0.0.1:$echo_port" -cert "$work/ref-cert.pem" -key "$work/ref-key.pem" \
    </dev/null >/dev/null 2>&1 &
pids+=($!)
wait_port "$echo_port"

echo "tls_admission: $n admissions per round, $reps rounds, collector debug level $level;" \
    "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
mine=() theirs=() floors=()
for ((r = 1; r <= reps; r++)); do
    read -r _ c _ _ _ _ version cipher < <(python3 "$load" admit "$tls_port" "$collector_cert" "$work/agents" "$n" \
        --max-version=TLSv1_2)
    read -r _ p _ _ _ _ rversion rcipher < <(python3 "$load" admit "$ref_port" "$work/ref-cert.pem" - "$n" --bare \
        --max-version=TLSv1_2)
    read -r _ f _ _ _ _ _ _ < <(python3 "$load" admit "$echo_port" "$work/ref-cert.pem" "$work/agents" "$n" --echo \
        --max-version=TLSv1_2)
    echo "round $r: collector $(awk -v s="$c" 'BEGIN { printf "%.3f", s * 1000 }') ms/admission ($version $cipher)," \
        "s_server $(awk -v s="$p" 'BEGIN { printf "%.3f", s * 1000 }') ms/handshake ($rversion $rcipher)," \
        "floor $(awk -v s="$f" 'BEGIN { printf "%.3f", s * 1000 }') ms" \
        "(load $(cut -d' ' -f1 /proc/loadavg))"
    mine+=("$c")
    theirs+=("$p")
    floors+=("$f")
done
mc=$(printf '%s\n' "${mine[@]}" | median)
mp=$(printf '%s\n' "${theirs[@]}" | median)
mf=$(printf '%s\n' "${floors[@]}" | median)
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "floor (s_server's handshake and the admission's two round trips): $(awk -v s="$mf" \
    'BEGIN { printf "%.3f", s * 1000 }') ms, ratio to the collector's admission" \
    "$(awk -v a="$mc" -v b="$mf" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')"
echo "tls_admission: collector $(awk -v s="$mc" 'BEGIN { printf "%.3f", s * 1000 }') ms/admission," \
    "reference $(awk -v s="$mp" 'BEGIN { printf "%.3f", s * 1000 }') ms/handshake of s_server, ratio" \
    "$(awk -v a="$mc" -v b="$mp" 'BEGIN { printf "%.2f", (a > 0 ? b / a : 0) }')"
