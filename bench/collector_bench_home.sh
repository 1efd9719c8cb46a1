# Sourced by the benchmark scripts: the helpers they share (free_port, peak_kib_of, wait_port and help_asked, at
# the end)
# and configure_bench_home: a private collector home with the packaged defaults, quiet debug logging
# (level 1, so the log costs nothing measurable) and the packaged text-file action writing to TEXTFILE. Without
# SECURE_PORT the clear-text listener is on PORT and the TLS listener off; with it the TLS listener is on
# SECURE_PORT (security level 0: the benchmark's agents belong to no computer group) and the clear-text
# listener off. The collector makes its certificate at its first start.
# Usage: configure_bench_home VELMORA_REG HOME PORT TEXTFILE [SECURE_PORT]   (exports VELMORA_HOME=HOME)
configure_bench_home() {
    local reg=$1 home=$2 port=$3 textfile=$4 secure_port=${5:-}
    local listeners='"secure_enable"=dword:00000000'
    if [ -n "$secure_port" ]; then
        listeners=$(printf '"plain_enable"=dword:00000000\n"secure_enable"=dword:00000001\n"secure_port"=dword:%08x\n"security_level"=dword:00000000' "$secure_port")
    fi
    export VELMORA_HOME="$home"
    "$reg" import "$root/packaging/default.reg" >/dev/null
    cat >"$home/bench.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora]
"debuglevel_collector"=dword:00000001

[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]
"plain_port"=dword:$(printf %08x "$port")
$listeners

[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\Events to file]
"TextFilename"="$textfile"
REG
    "$reg" import "$home/bench.reg" >/dev/null
}

# A free loopback TCP port.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# The peak resident memory (VmHWM, KiB) of a process.
peak_kib_of() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
# Waits (at most 30 s) until something listens on loopback PORT; the message names the calling script.
wait_port() {
    local port=$1 deadline=$(($(date +%s) + 30))
    until (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; do
        [ "$(date +%s)" -lt "$deadline" ] || { echo "$(basename "$0" .sh): nothing listens on $port" >&2; return 1; }
        sleep 0.05
    done
}
# With -h or --help as the first argument: prints the calling script's opening comment (what it measures and
# its usage) and exits 0, before the script does anything. Any other argument that begins with "-" is an option
# the script does not know, unless it is the first one and bench_options (set by the script) lists it: the
# usage goes to standard error and the script exits 2, before it does anything (the arguments are otherwise
# folders and numbers, where a mistyped option would be taken for a folder).
help_asked() {
    case "${1:-}" in
        -h | --help)
            sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"
            exit 0
            ;;
    esac
    local position=0 argument
    for argument in "$@"; do
        position=$((position + 1))
        case "$argument" in
            -*)
                [ $position -eq 1 ] && [[ " ${bench_options:-} " == *" $argument "* ]] && continue
                sed -n '2,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0" >&2
                exit 2
                ;;
        esac
    done
}
