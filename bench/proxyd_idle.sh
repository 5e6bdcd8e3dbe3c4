#!/usr/bin/env bash
# veltproxyd's blocked-page requests per second while one local process holds 1,000 idle
# connections open, beside the same figure with none held, in the same run (goal >= 0.9x). Rounds
# alternate the two; each prints its figures, the ratio's spread is printed at the end. veltproxyd
# runs with the descriptor limit of its service unit. Before timing, both conditions must answer
# the same status line and bytes. Needs root (veltproxyd switches to its system user, creating it
# when missing) and wrk.
set -euo pipefail
bench_name="proxyd idle bench"
source "$(dirname "${BASH_SOURCE[0]}")/support/proxyd_setup.sh"
duration=${QUILLON_BENCH_SECONDS:-5}
rounds=${QUILLON_BENCH_ROUNDS:-3}
idle=1000
connections=32

holder=
proxyd_bench_cleanup() { [ -z "$holder" ] || kill "$holder" 2>/dev/null || true; }

port=$(free_port)
established() { ss -Htn state established "( dport = :$port )" | wc -l; }

# veltproxyd as its unit runs it (LimitNOFILE), socket-activated; a time-out keeps it up between
# the rounds.
limit=$(awk -F= '/^LimitNOFILE=/ {print $2}' "$here/packaging/systemd/com.orvale.velt.veltproxyd.service")
start_veltproxyd "$port" 60 "$limit"

# One process holding $idle idle connections (it never sends a byte) until it is killed.
hold_idle() {
    (
        ulimit -n $((idle + 64))
        for _ in $(seq 1 "$idle"); do
            exec {fd}<>"/dev/tcp/127.0.0.1/$port" || exit 1
        done
        touch "$work/held"
        exec sleep 3600
    ) &
    holder=$!
    for _ in $(seq 1 400); do [ -e "$work/held" ] && break; sleep 0.05; done
    [ -e "$work/held" ] || { echo "proxyd idle bench: could not open $idle connections"; exit 1; }
}
release_idle() {
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    holder=
    rm -f "$work/held"
}

# Same answer either way: status line and bytes.
curl -s -D "$work/head.quiet" -o "$work/body.quiet" "http://127.0.0.1:$port/"
hold_idle
curl -s -D "$work/head.held" -o "$work/body.held" "http://127.0.0.1:$port/"
release_idle
[ -s "$work/body.quiet" ] || { echo "proxyd idle bench: no page"; cat "$work/proxyd.out"; exit 1; }
cmp -s "$work/body.quiet" "$work/body.held" &&
    [ "$(head -1 "$work/head.quiet")" = "$(head -1 "$work/head.held")" ] ||
    { echo "proxyd idle bench: the answers differ with idle connections held"; exit 1; }
echo "both conditions answer: $(head -1 "$work/head.quiet" | tr -d '\r'), $(wc -c <"$work/body.quiet") bytes"

ratios=()
printf '%-7s %16s %24s %8s %8s\n' round "req/s (none held)" "req/s ($idle idle held)" ratio "held"
for r in $(seq 1 "$rounds"); do
    quiet=$(wrk -t2 -c$connections -d${duration}s "http://127.0.0.1:$port/" | rps)
    hold_idle
    loaded=$(wrk -t2 -c$connections -d${duration}s "http://127.0.0.1:$port/" | rps)
    still=$(established)
    release_idle
    ratio=$(awk -v a="$loaded" -v b="$quiet" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}')
    ratios+=("$ratio")
    printf '%-7s %16s %24s %8s %8s\n' "$r" "$quiet" "$loaded" "$ratio" "$still"
    [ "$still" -ge "$idle" ] || echo "  (the idle connections were not all held to the end)"
done
sorted=$(printf '%s\n' "${ratios[@]}" | sort -n)
min=$(echo "$sorted" | head -1)
max=$(echo "$sorted" | tail -1)
median=$(echo "$sorted" | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}')
printf 'ratio with %d idle connections held: median %s (min %s, max %s) (goal >= 0.9) -> %s\n' \
    "$idle" "$median" "$min" "$max" \
    "$(awk -v m="$median" 'BEGIN {print (m >= 0.9 ? "met" : "NOT met")}')"
