# Sourced by the benchmark scripts: a private collector home with the packaged defaults, the clear-text
# listener on PORT, quiet debug logging (level 1, so the log costs nothing measurable) and the packaged
# text-file action writing to TEXTFILE.
# Usage: configure_bench_home VELMORA_REG HOME PORT TEXTFILE   (exports VELMORA_HOME=HOME)
configure_bench_home() {
    local reg=$1 home=$2 port=$3 textfile=$4
    export VELMORA_HOME="$home"
    "$reg" import "$root/packaging/default.reg" >/dev/null
    cat >"$home/bench.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora]
"debuglevel_collector"=dword:00000001

[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\collector]
"plain_port"=dword:$(printf %08x "$port")

[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\Events to file]
"TextFilename"="$textfile"
REG
    "$reg" import "$home/bench.reg" >/dev/null
}
