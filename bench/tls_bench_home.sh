# Sourced by the TLS crowd benchmarks (idle_tls_memory.sh, tls_admission.sh) after collector_bench_home.sh:
# tls_bench_setup BUILD_DIR NAME AGENTS checks the release targets, makes the run's folder ($work, removed at
# exit with every process in pids), dumps AGENTS agents' authentication lines and first frames to
# $work/agents (envelope_feeder: vl_agent's lines, the packaged text-file action) and makes the reference's RSA
# 2048 certificate ($work/ref-cert.pem, $work/ref-key.pem). start_tls_collector HOME LEVEL starts the collector
# with its TLS listener (collector_bench_home.sh's home, debug level LEVEL, in the console) and sets
# collector_pid, tls_port and collector_cert (taken as the README says, with openssl s_client). median reads
# numbers, one a line, and prints their median.
tls_bench_setup() {
    local build=$1 name=$2 agents=$3 f
    collector="$build/collector/service/vl_collector_svc"
    reg="$build/tools/velmora-reg/velmora-reg"
    load="$root/bench/tls_load.py"
    for f in "$collector" "$reg" "$build/bench/envelope_feeder"; do
        [ -x "$f" ] || { echo "$name: $f is missing (build the release targets first)" >&2; exit 2; }
    done
    command -v openssl >/dev/null || { echo "$name: openssl is missing" >&2; exit 2; }
    work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-$name-XXXXXX")
    pids=()
    trap tls_bench_cleanup EXIT
    "$build/bench/envelope_feeder" --dump "$work/agents" 1 1 "$agents" 8c1f6f0e-5a3b-4d27-9e41-0d7b2c5a9f10 >/dev/null
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$work/ref-key.pem" \
        -out "$work/ref-cert.pem" 2>/dev/null
}

tls_bench_cleanup() {
    local p
    for p in "${pids[@]}"; do
        [ "$p" -gt 1 ] 2>/dev/null && kill "$p" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}

start_tls_collector() {
    local home=$1 level=$2 port
    rm -rf "$home"
    mkdir -p "$home"
    port=$(free_port)
    tls_port=$(free_port)
    configure_bench_home "$reg" "$home" "$port" "$home/out.txt" "$tls_port"
    "$reg" add 'HKLM\Software\dorvanesoft\velmora' /v debuglevel_collector /t REG_DWORD /d "$level" /f >/dev/null
    "$collector" --nodaemon >"$home/console.txt" 2>&1 &
    collector_pid=$!
    pids+=("$collector_pid")
    wait_port "$tls_port"
    collector_cert="$home/collector.pem"
    openssl s_client -connect "127.0.0.1:$tls_port" </dev/null 2>/dev/null | openssl x509 >"$collector_cert"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
