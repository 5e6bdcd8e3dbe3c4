#!/usr/bin/env bash
# veltproxyd's blocked-page requests per second while one local process holds connections open,
# beside the same figure with none held, in the same run:
#   - 1,000 idle connections (never a byte), goal >= 0.9x;
#   - 4,000 trickling connections (a byte of a request head that never ends, every 10 s each,
#     spread evenly; a connection the daemon closes is opened again), goal >= 0.8x.
# Rounds alternate the two conditions of a case, and which of them runs first; each prints its
# figures, the ratio's spread is printed at the end of the case. Exits non-zero when a goal is
# missed. Both conditions run the same wrk load against the same daemon.
# veltproxyd runs with the descriptor limit of its service unit. Before timing, both conditions
# must answer the same status line and bytes. Needs root (veltproxyd switches to its system user,
# creating it when missing), wrk and python3.
set -euo pipefail
bench_name="proxyd idle bench"
source "$(dirname "${BASH_SOURCE[0]}")/support/proxyd_setup.sh"
command -v python3 >/dev/null || { echo "$bench_name: needs python3"; exit 1; }
duration=${QUILLON_BENCH_SECONDS:-5}
rounds=${QUILLON_BENCH_ROUNDS:-3}
connections=32

holder=
proxyd_bench_cleanup() { [ -z "$holder" ] || kill "$holder" 2>/dev/null || true; }

port=$(free_port)
established() { ss -Htn state established "( dport = :$port )" | wc -l; }

# veltproxyd as its unit runs it (LimitNOFILE), socket-activated; a time-out keeps it up between
# the rounds.
limit=$(awk -F= '/^LimitNOFILE=/ {print $2}' "$here/packaging/systemd/com.orvale.velt.veltproxyd.service")
start_veltproxyd "$port" 60 "$limit"

# The holding process: opens <count> connections, then, with <every> > 0, sends each one byte of
# an endless request head every <every> seconds, one connection after the other; one the daemon
# has closed (its answer or end is readable) is opened again. Touches <ready> once all are open.
cat >"$work/hold.py" <<'PY'
import socket, sys, time
port, count, every, ready = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
head = b"GET http://example.test/ HTTP/1.1\r\nX-Pad: "

def connect():
    s = socket.create_connection(("127.0.0.1", port))
    if every > 0:
        s.sendall(head)
    return s

held = [connect() for _ in range(count)]
open(ready, "w").close()
if every <= 0:
    time.sleep(3600)
    sys.exit(0)
gap = every / count
beat = time.monotonic()
while True:
    for i in range(count):
        beat += gap
        pause = beat - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        s = held[i]
        try:
            # Anything to read is the daemon's answer before it closed the connection.
            closed = s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) is not None
        except BlockingIOError:
            closed = False
        except OSError:
            closed = True
        try:
            if not closed:
                s.send(b"p")
        except OSError:
            closed = True
        if closed:
            s.close()
            held[i] = connect()
PY

# hold <count> <every>: the holding process in the background, once all its connections are open.
hold() {
    local count=$1 every=$2
    rm -f "$work/held"
    (
        ulimit -n $((count + 64))
        exec python3 "$work/hold.py" "$port" "$count" "$every" "$work/held"
    ) &
    holder=$!
    for _ in $(seq 1 600); do [ -e "$work/held" ] && break; sleep 0.05; done
    [ -e "$work/held" ] || { echo "$bench_name: could not open $count connections"; exit 1; }
}
release() {
    kill "$holder" 2>/dev/null || true
    wait "$holder" 2>/dev/null || true
    holder=
    rm -f "$work/held"
}

# bench_case <count> <every> <label> <goal>
bench_case() {
    local count=$1 every=$2 label=$3 goal=$4 quiet loaded still ratio ratios=() quiets=() loadeds=()
    # Same answer either way: status line and bytes.
    curl -s -D "$work/head.quiet" -o "$work/body.quiet" "http://127.0.0.1:$port/"
    hold "$count" "$every"
    curl -s -D "$work/head.held" -o "$work/body.held" "http://127.0.0.1:$port/"
    release
    [ -s "$work/body.quiet" ] || { echo "$bench_name: no page"; cat "$work/proxyd.out"; exit 1; }
    cmp -s "$work/body.quiet" "$work/body.held" &&
        [ "$(head -1 "$work/head.quiet")" = "$(head -1 "$work/head.held")" ] ||
        { echo "$bench_name: the answers differ with $count $label connections held"; exit 1; }
    echo "both conditions answer: $(head -1 "$work/head.quiet" | tr -d '\r'), $(wc -c <"$work/body.quiet") bytes"

    printf '%-7s %16s %28s %8s %8s\n' round "req/s (none held)" "req/s ($count $label held)" ratio "held"
    for r in $(seq 1 "$rounds"); do
        if [ $((r % 2)) = 1 ]; then
            quiet=$(wrk -t2 -c$connections -d${duration}s "http://127.0.0.1:$port/" | rps)
        fi
        hold "$count" "$every"
        loaded=$(wrk -t2 -c$connections -d${duration}s "http://127.0.0.1:$port/" | rps)
        still=$(established)
        release
        if [ $((r % 2)) = 0 ]; then
            quiet=$(wrk -t2 -c$connections -d${duration}s "http://127.0.0.1:$port/" | rps)
        fi
        quiets+=("$quiet")
        loadeds+=("$loaded")
        ratio=$(awk -v a="$loaded" -v b="$quiet" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}')
        ratios+=("$ratio")
        printf '%-7s %16s %28s %8s %8s\n' "$r" "$quiet" "$loaded" "$ratio" "$still"
        [ "$still" -ge "$count" ] || echo "  (the $label connections were not all held to the end)"
    done
    echo "  req/s, none held:         $(spread 0 "${quiets[@]}")"
    echo "  req/s, $count $label held: $(spread 0 "${loadeds[@]}")"
    printf 'ratio with %d %s connections held: %s (goal >= %s) -> %s\n' \
        "$count" "$label" "$(spread 3 "${ratios[@]}")" "$goal" \
        "$(verdict "$(awk -v m="$(median "${ratios[@]}")" -v g="$goal" 'BEGIN {print (m >= g ? 1 : 0)}')")"
}

bench_case 1000 0 idle 0.9
bench_case 4000 10 trickling 0.8
exit_with_goals
