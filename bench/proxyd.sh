#!/usr/bin/env bash
# veltproxyd's blocked page against nginx (one worker process) serving the same 503 page, both on
# loopback, both closing the connection after each answer; then veltproxyd's resident memory
# under that load. Goals: at least half of nginx's requests per second; under 8 MiB resident.
# Needs root (veltproxyd switches to its system user, creating it when missing) and wrk + nginx.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${QUILLON_BENCH_BUILD:-$here/build/release}
daemon=$build/proxyd/veltproxyd/veltproxyd
tool=$build/platform/tools/dscl/velt-dscl
duration=${QUILLON_BENCH_SECONDS:-10}
connections=32

for f in "$daemon" "$tool" "$build/signing/vendor-root.pem"; do
    [ -e "$f" ] || { echo "proxyd bench: missing $f (build the release preset first)"; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "proxyd bench: needs root"; exit 1; }

work=$(mktemp -d)
pids=()
user_existed=0
getent passwd veltproxy >/dev/null && user_existed=1
cleanup() {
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
    echo "proxyd bench: nothing listens on $1"; return 1
}
rps() { awk '/^Requests\/sec:/ {print $2}'; }

# veltproxyd, socket-activated; a time-out keeps it up between the benchmark's connections.
mkdir -p "$work/root/etc/velt"
cp "$build/signing/vendor-root.pem" "$work/root/etc/velt/platform-anchor.pem"
pport=$(free_port)
VELT_ROOT=$work/root VELT_TOOL_DSCL=$tool VELT_CHECKIN_TIMEOUT=30 \
    systemd-socket-activate --fdname=HTTPProxy -l "127.0.0.1:$pport" \
    -E VELT_ROOT -E VELT_TOOL_DSCL -E VELT_CHECKIN_TIMEOUT "$daemon" >"$work/proxyd.out" 2>&1 &
ppid=$!
pids+=("$ppid")
wait_port "$pport"
curl -s -o "$work/page.html" "http://127.0.0.1:$pport/"   # starts the daemon; the page for nginx
[ -s "$work/page.html" ] || { echo "proxyd bench: no page from veltproxyd"; cat "$work/proxyd.out"; exit 1; }

# nginx: one worker, the same page with status 503, no keep-alive.
nport=$(free_port)
mkdir -p "$work/nginx/html"
cp "$work/page.html" "$work/nginx/html/page.html"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 0;
    client_body_temp_path $work/nginx/tmp;
    proxy_temp_path $work/nginx/tmp;
    fastcgi_temp_path $work/nginx/tmp;
    uwsgi_temp_path $work/nginx/tmp;
    scgi_temp_path $work/nginx/tmp;
    default_type text/html;
    charset utf-8;
    server {
        listen 127.0.0.1:$nport;
        root $work/nginx/html;
        error_page 503 /page.html;
        location = /page.html { internal; }
        location / { return 503; }
    }
}
CONF
mkdir -p "$work/nginx/tmp"
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=("$!")
wait_port "$nport"

# Resident memory of veltproxyd, sampled while it is under load.
sample_rss() {
    local max=0 v
    while kill -0 "$ppid" 2>/dev/null; do
        v=$(awk '/^VmRSS:/ {print $2}' "/proc/$ppid/status" 2>/dev/null || echo 0)
        [ "${v:-0}" -gt "$max" ] && max=$v && echo "$max" >"$work/rss"
        sleep 0.1
    done
}
sample_rss &
sampler=$!
pids+=("$sampler")

nginx_out=$(wrk -t2 -c$connections -d${duration}s "http://127.0.0.1:$nport/")
proxy_out=$(wrk -t2 -c$connections -d${duration}s "http://127.0.0.1:$pport/")
kill "$sampler" 2>/dev/null || true

n=$(echo "$nginx_out" | rps)
p=$(echo "$proxy_out" | rps)
rss_kib=$(cat "$work/rss" 2>/dev/null || echo 0)
echo "$nginx_out" | grep -E "Non-2xx|Socket errors" | sed 's/^/nginx: /' || true
echo "$proxy_out" | grep -E "Non-2xx|Socket errors" | sed 's/^/veltproxyd: /' || true
printf 'blocked page, requests/s: nginx (1 worker) %s, veltproxyd %s, ratio %s (goal >= 0.5)\n' \
    "$n" "$p" "$(awk -v a="$p" -v b="$n" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')"
printf 'veltproxyd resident memory under load: %.1f MiB (goal < 8 MiB)\n' \
    "$(awk -v k="$rss_kib" 'BEGIN {print k / 1024}')"
