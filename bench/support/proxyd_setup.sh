# Sourced by the veltproxyd benchmarks (bench/proxyd*.sh) after they set `bench_name`: the build's
# programs, the root and file checks, a work folder, the processes to end and the "veltproxy" user
# to remove on exit, loopback ports, and veltproxyd started as its socket unit starts it.
# The user is created by veltproxyd when missing; the machine-wide lock the tests take for it is
# held for the whole run, so a test suite running meanwhile never sees it vanish.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${QUILLON_BENCH_BUILD:-$here/build/release}
daemon=$build/proxyd/veltproxyd/veltproxyd
tool=$build/platform/tools/dscl/velt-dscl
verifier=$build/daemon/veltd/velt-clientcheck

for f in "$daemon" "$tool" "$verifier" "$build/signing/vendor-root.pem"; do
    [ -e "$f" ] || { echo "$bench_name: missing $f (build the release preset first)"; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "$bench_name: needs root"; exit 1; }
command -v wrk >/dev/null || { echo "$bench_name: needs wrk"; exit 1; }

exec {user_lock}>/run/lock/quillon-veltproxy-user.lock
flock -w 900 "$user_lock" || { echo "$bench_name: the veltproxy user stays locked"; exit 1; }

work=$(mktemp -d)
pids=()
user_existed=0
getent passwd veltproxy >/dev/null && user_existed=1
# Benchmarks with more to end define proxyd_bench_cleanup before they start anything.
proxyd_bench_cleanup() { :; }
cleanup() {
    proxyd_bench_cleanup
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    if [ "$user_existed" = 0 ]; then
        userdel veltproxy 2>/dev/null || true
        groupdel veltproxy 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
    for _ in $(seq 1 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "$bench_name: nothing listens on $1"
    return 1
}
rps() { awk '/^Requests\/sec:/ {print $2}'; }

# "median M (min A, p99 P, max B)" of the numbers given, with <decimals> (first argument) places.
spread() {
    local decimals=$1
    shift
    printf '%s\n' "$@" | sort -g | awk -v d="$decimals" '{v[NR] = $1} END {
        f = "%." d "f"
        printf "median " f " (min " f ", p99 " f ", max " f ")",
            v[int((NR + 1) / 2)], v[1], v[int(0.99 * (NR - 1)) + 1], v[NR]}'
}
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# The bench's verdicts: `verdict <met: 1 or 0>` prints "met" or "NOT met"; a miss is remembered in
# the file goals_missed names (verdicts are printed from command substitutions), and
# `exit_with_goals` ends the bench non-zero when any goal was missed.
goals_missed=$work/goals-missed
verdict() {
    if [ "$1" = 1 ]; then
        echo met
    else
        : >"$goals_missed"
        echo "NOT met"
    fi
}
exit_with_goals() { [ ! -e "$goals_missed" ]; }

# veltproxyd socket-activated on 127.0.0.1:<port>, with an idle time-out of <seconds> that keeps it
# up between the benchmark's connections, and the descriptor limit <nofile> (empty: inherited).
# Waits until the port listens; the activator's pid goes to `pids`.
start_veltproxyd() {
    local port=$1 timeout=$2 nofile=${3:-}
    mkdir -p "$work/root/etc/velt"
    cp "$build/signing/vendor-root.pem" "$work/root/etc/velt/platform-anchor.pem"
    (
        [ -z "$nofile" ] || ulimit -n "$nofile"
        # The verifier of the tool's signature is not beside the daemon in the build.
        VELT_ROOT=$work/root VELT_TOOL_DSCL=$tool VELT_CHECKIN_TIMEOUT=$timeout \
            VELT_TOOL_CLIENTCHECK=$verifier \
            exec systemd-socket-activate --fdname=HTTPProxy -l "127.0.0.1:$port" \
            -E VELT_ROOT -E VELT_TOOL_DSCL -E VELT_CHECKIN_TIMEOUT -E VELT_TOOL_CLIENTCHECK \
            "$daemon"
    ) >"$work/proxyd.out" 2>&1 &
    pids+=("$!")
    wait_port "$port"
}
