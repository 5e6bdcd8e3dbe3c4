#!/usr/bin/env bash
# veltproxyd's blocked page against nginx (one worker process) serving the same page with the same
# status, both on loopback, both closing the connection after each answer; then veltproxyd's
# resident memory under that load. Goals: at least half of nginx's requests per second; under
# 8 MiB resident. Before anything is timed, one answer of each is checked: the same status code
# and the same page bytes. Every answer under load must then be that status (wrk counts them as
# non-2xx), with no socket errors. Rounds alternate which of the two runs first; the spread over
# rounds is printed beside each figure. Exits non-zero when a goal is missed. Needs root
# (veltproxyd switches to its system user, creating it when missing) and wrk + nginx.
set -euo pipefail
bench_name="proxyd bench"
source "$(dirname "${BASH_SOURCE[0]}")/support/proxyd_setup.sh"
command -v nginx >/dev/null || { echo "$bench_name: needs nginx"; exit 1; }
duration=${QUILLON_BENCH_SECONDS:-3}
rounds=${QUILLON_BENCH_ROUNDS:-5}
connections=32

# veltproxyd, socket-activated; a time-out keeps it up between the benchmark's connections.
pport=$(free_port)
start_veltproxyd "$pport" 30
ppid=${pids[-1]}
curl -s -o "$work/page.html" "http://127.0.0.1:$pport/"   # starts the daemon; the page for nginx
[ -s "$work/page.html" ] || { echo "proxyd bench: no page from veltproxyd"; cat "$work/proxyd.out"; exit 1; }

# nginx: one worker, the same page with status 503, no keep-alive. Its worker runs as an
# unprivileged user, so the page and the folders above it must be readable by others.
nport=$(free_port)
mkdir -p "$work/nginx/html"
cp "$work/page.html" "$work/nginx/html/page.html"
chmod 0755 "$work" "$work/nginx" "$work/nginx/html"
chmod 0644 "$work/nginx/html/page.html"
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

# The same status and the same page from both before anything is timed.
check_answer() {
    local name=$1 port=$2 status
    status=$(curl -s -o "$work/$name.body" -w '%{http_code}' "http://127.0.0.1:$port/")
    head -c 200 <(curl -s -i "http://127.0.0.1:$port/") | head -1 | tr -d '\r' |
        sed "s/^/$name status line: /"
    if [ "$status" != 503 ] || ! cmp -s "$work/$name.body" "$work/page.html"; then
        echo "proxyd bench: $name answers $status with $(wc -c <"$work/$name.body") bytes, not the 503 page"
        exit 1
    fi
}
check_answer nginx "$nport"
check_answer veltproxyd "$pport"
echo "both answer 503 with the same $(wc -c <"$work/page.html")-byte page"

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

# One wrk round against `port`: prints its requests per second; fails unless every answer was a
# 503 (wrk's non-2xx count equals its request count) and no socket error happened.
wrk_round() {
    local name=$1 port=$2 out total non2xx
    out=$(wrk -t2 -c$connections -d${duration}s "http://127.0.0.1:$port/")
    total=$(echo "$out" | awk '/requests in/ {print $1}')
    non2xx=$(echo "$out" | awk '/Non-2xx or 3xx responses:/ {print $NF}')
    if [ -z "$total" ] || [ "${non2xx:-0}" != "$total" ] || echo "$out" | grep -q "Socket errors"; then
        echo "proxyd bench: $name did not answer every request with the page:" >&2
        echo "$out" >&2
        return 1
    fi
    echo "$out" | awk '/^Requests\/sec:/ {print $2}'
}
nginx_rps=()
proxy_rps=()
ratios=()
for r in $(seq 1 "$rounds"); do
    if [ $((r % 2)) = 1 ]; then
        nginx_rps+=("$(wrk_round nginx "$nport")")
        proxy_rps+=("$(wrk_round veltproxyd "$pport")")
    else
        proxy_rps+=("$(wrk_round veltproxyd "$pport")")
        nginx_rps+=("$(wrk_round nginx "$nport")")
    fi
    ratios+=("$(awk -v a="${proxy_rps[-1]}" -v b="${nginx_rps[-1]}" 'BEGIN {printf "%.3f", (b > 0 ? a / b : 0)}')")
done
kill "$sampler" 2>/dev/null || true

n=$(median "${nginx_rps[@]}")
p=$(median "${proxy_rps[@]}")
rss_kib=$(cat "$work/rss" 2>/dev/null || echo 0)
echo "blocked page, requests/s over $rounds rounds of ${duration}s, every answer the 503 page:"
echo "  nginx (1 worker): $(spread 0 "${nginx_rps[@]}")"
echo "  veltproxyd:       $(spread 0 "${proxy_rps[@]}")"
echo "  per-round ratio:  $(spread 2 "${ratios[@]}")"
printf 'ratio of medians veltproxyd/nginx %s (goal >= 0.5) %s\n' \
    "$(awk -v a="$p" -v b="$n" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')" \
    "$(verdict "$(awk -v a="$p" -v b="$n" 'BEGIN {print (b > 0 && a / b >= 0.5) ? 1 : 0}')")"
printf 'veltproxyd resident memory under load (peak of samples): %.1f MiB (goal < 8 MiB) %s\n' \
    "$(awk -v k="$rss_kib" 'BEGIN {print k / 1024}')" \
    "$(verdict "$(awk -v k="$rss_kib" 'BEGIN {print (k > 0 && k < 8192) ? 1 : 0}')")"
exit_with_goals
