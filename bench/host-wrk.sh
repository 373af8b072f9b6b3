#!/usr/bin/env bash
# deckferry-host measured with wrk against nginx as the origin, all in one run:
#
#   pass     browser pages passed through by the host, beside nginx's own
#            reverse proxy (proxy_pass with an upstream keepalive pool, as
#            many workers as the host has threads), small and large page
#   convert  pages converted for a telephone by the host, beside
#            `cardloom bench` run on as many processes as the host has threads
#   soak     mixed traffic, half of it from telephones, pages of 2, 54 and
#            127 KB: every WAP answer checked to be a deck, errors counted,
#            the host's resident memory at the start, its peak, and 30 s
#            after the load ended
#   slow     thousands of clients that never finish their request head, with
#            the host at a descriptor limit of 1,024, beside ordinary clients
#
# Everything runs on 127.0.0.1 and stops by itself.
#
#   bench/host-wrk.sh [BUILD_DIR]        (default: build)
#
# Environment: PARTS (default "pass convert soak slow"), DURATION (wrk -d of
# each rate, default 10s), ROUNDS (pairs of rates taken in turn, default 3;
# this machine is shared, so the median ratio is the figure to quote),
# CONNECTIONS (wrk -c of each rate, default 64),
# WRK_THREADS (default 2), HOST_THREADS (deckferry-host --threads and the
# proxy's workers, default 2), SOAK (seconds, default 300),
# SOAK_CONNECTIONS (default 256), BUDGET (--capture-budget, default 256 MiB),
# SLOW_CLIENTS (default 5000).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
host=$build/bin/deckferry-host
module=$build/bin/Deckferry.so
cardloom=$build/bin/cardloom
corpus=${CARDLOOM_SHARED_DIR:-$root/../shared}/corpus
parts=${PARTS:-"pass convert soak slow"}
duration=${DURATION:-10s}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
host_threads=${HOST_THREADS:-2}
soak=${SOAK:-300}
soak_connections=${SOAK_CONNECTIONS:-256}
budget=${BUDGET:-268435456}
slow_clients=${SLOW_CLIENTS:-5000}
nginx=$(command -v nginx || echo /usr/sbin/nginx)
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)

small=gnuplot-doc__gnuplot_htmldocs_node204.html  # 2 KB
middle=bind9-doc__bind9-doc_arm_general.html      # 54 KB
large=sqlite3-doc__sqlite3_compile.html           # 127 KB

for tool in "$host" "$module"; do
  [ -e "$tool" ] || { echo "host-wrk: $tool is missing: build first (cmake --build $build)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "host-wrk: wrk is not installed" >&2; exit 1; }
[ -x "$nginx" ] || { echo "host-wrk: nginx is not installed" >&2; exit 1; }
[ -d "$corpus" ] || { echo "host-wrk: no sample pages at $corpus" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  "$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits (at most 10 s) until something accepts on 127.0.0.1:$1.
wait_port() {
  for _ in $(seq 200); do
    if "$python" -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "host-wrk: nothing listens on port $1" >&2
  return 1
}

# Starts nginx with a configuration of its own in $work/$1: $2 worker
# processes, then the lines of the http block.
start_nginx() {
  local dir=$work/$1 workers=$2 http=$3
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<EOF
user $(id -un) $(id -gn);
worker_processes $workers;
worker_rlimit_nofile 20000;
error_log $dir/error.log warn;
pid $dir/nginx.pid;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  types { text/html html htm; }
  default_type application/octet-stream;
  keepalive_requests 100000;
$http
}
EOF
  "$nginx" -e "$dir/error.log" -p "$dir/" -c "$dir/nginx.conf" -g "daemon off;" >"$dir/out" 2>&1 &
  pids+=($!)
}

# Starts deckferry-host against the origin with extra options; sets
# host_port and host_pid. $1 is a command to run it under (or empty).
start_host() {
  local prefix=$1
  shift
  $prefix "$host" --listen 127.0.0.1:0 --upstream "127.0.0.1:$origin_port" --filter "$module" \
    --threads "$host_threads" "$@" >"$work/host.out" 2>"$work/host.err" &
  host_pid=$!
  pids+=($host_pid)
  for _ in $(seq 100); do
    host_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$work/host.out")
    [ -n "$host_port" ] && return 0
    sleep 0.1
  done
  echo "host-wrk: the host did not come up" >&2
  cat "$work/host.out" "$work/host.err" >&2
  return 1
}

stop_host() {
  kill -TERM "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
}

rss_mb() {  # resident memory of a process, in MB
  awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status" 2>/dev/null || echo 0
}

wap=(-H "Accept: text/vnd.wap.wml" -H "User-Agent: Nokia7110/1.0 (04.94)")
browser=(-H "Accept: text/html" -H "User-Agent: Mozilla/5.0")

# wrk's requests per second; errors are reported on standard error.
rate() {
  local out
  out=$(wrk -t "$wrk_threads" -c "$connections" -d "$duration" "$@" 2>&1) || { echo failed; return; }
  if grep -qE "Non-2xx|Socket errors" <<<"$out"; then grep -E "Non-2xx|Socket errors" <<<"$out" >&2; fi
  awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {print (NR ? v[int((NR + 1) / 2)] : "-")}'; }

# The origin: nginx serving the sample pages with as many workers as
# there are processors.
origin_port=$(free_port)
start_nginx origin auto "  server { listen 127.0.0.1:$origin_port; root $corpus; }"
wait_port "$origin_port"
echo "deckferry-host benchmark: origin nginx on 127.0.0.1:$origin_port, host --threads $host_threads, $(nproc) processors"

if [[ " $parts " == *" pass "* || " $parts " == *" convert "* ]]; then
  proxy_port=$(free_port)
  start_nginx proxy "$host_threads" "  upstream origin { server 127.0.0.1:$origin_port; keepalive 64; }
  server {
    listen 127.0.0.1:$proxy_port;
    location / { proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection \"\"; }
  }"
  wait_port "$proxy_port"
  start_host ""
  # Make sure the two paths do what they are meant to before timing them.
  ctype=$(curl -s -o /dev/null -w '%{content_type}' "${wap[@]}" "http://127.0.0.1:$host_port/$middle")
  [ "$ctype" = "text/vnd.wap.wml" ] || { echo "host-wrk: WAP request got $ctype" >&2; exit 1; }
  cmp -s <(curl -s "${browser[@]}" "http://127.0.0.1:$host_port/$middle") "$corpus/$middle" ||
    { echo "host-wrk: browser request did not get the page" >&2; exit 1; }
fi

if [[ " $parts " == *" pass "* ]]; then
  echo
  echo "== browser pages passed through: wrk -t$wrk_threads -c$connections -d$duration, $rounds rounds" \
    "of nginx's proxy then the host; medians, and the median of the rounds' ratios"
  printf '%-48s %9s %12s %12s %12s %7s\n' "page" "bytes" "origin" "nginx proxy" "host" "ratio"
  for page in $small $large; do
    alone=$(rate "${browser[@]}" "http://127.0.0.1:$origin_port/$page")
    proxied=() passed=() ratios=()
    for _ in $(seq "$rounds"); do
      p=$(rate "${browser[@]}" "http://127.0.0.1:$proxy_port/$page")
      h=$(rate "${browser[@]}" "http://127.0.0.1:$host_port/$page")
      proxied+=("$p") passed+=("$h") ratios+=("$(ratio "$h" "$p")")
    done
    printf '%-48s %9s %8s r/s %8s r/s %8s r/s %7s   (rounds: %s)\n' "${page:0:48}" \
      "$(stat -c %s "$corpus/$page")" "$alone" "$(echo "${proxied[*]}" | median)" \
      "$(echo "${passed[*]}" | median)" "$(echo "${ratios[*]}" | median)" "${ratios[*]}"
  done
fi

if [[ " $parts " == *" convert "* ]]; then
  echo
  echo "== pages converted for a telephone: wrk -t$wrk_threads -c$connections -d$duration;" \
    "cardloom bench on $host_threads processes, $rounds rounds in turn"
  printf '%-48s %9s %14s %12s %7s\n' "page" "bytes" "cardloom bench" "host" "ratio"
  for page in $small $middle $large; do
    benches=() converted=() ratios=()
    for _ in $(seq "$rounds"); do
      bench=0
      if [ -x "$cardloom" ]; then
        # Enough conversions for about as long as wrk runs, on every process.
        probe=$("$cardloom" bench -n 20 "$corpus/$page" | awk '/\/sec$/ {print $1}')
        seconds=${duration%s}
        count=$(awk -v r="$probe" -v s="$seconds" 'BEGIN { n = int(r * s); print (n < 20 ? 20 : n) }')
        bench_out=$(for _ in $(seq "$host_threads"); do "$cardloom" bench -n "$count" "$corpus/$page" & done; wait)
        bench=$(awk '/\/sec$/ {sum += $1} END {printf "%.0f", sum}' <<<"$bench_out")
      fi
      h=$(rate "${wap[@]}" "http://127.0.0.1:$host_port/$page")
      benches+=("$bench") converted+=("$h") ratios+=("$(ratio "$h" "$bench")")
    done
    printf '%-48s %9s %10s c/s %8s r/s %7s   (rounds: %s)\n' "${page:0:48}" "$(stat -c %s "$corpus/$page")" \
      "$(echo "${benches[*]}" | median)" "$(echo "${converted[*]}" | median)" "$(echo "${ratios[*]}" | median)" \
      "${ratios[*]}"
  done
fi

if [[ " $parts " == *" pass "* || " $parts " == *" convert "* ]]; then stop_host; fi

if [[ " $parts " == *" soak "* && "$soak" != 0 ]]; then
  # Two wrk processes at once, half the connections each: telephones and
  # browsers, each going round the three pages. The telephones' script
  # counts every answer that is not a deck.
  cat >"$work/soak.lua" <<EOF
pages = {"/$small", "/$middle", "/$large"}
n = 0
answers = 0
wrong = 0
wapClient = os.getenv("SOAK_WAP") == "1"
threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  if wapClient then
    wrk.headers["Accept"] = "text/vnd.wap.wml"
    wrk.headers["User-Agent"] = "Nokia7110/1.0 (04.94)"
  else
    wrk.headers["Accept"] = "text/html"
    wrk.headers["User-Agent"] = "Mozilla/5.0"
  end
end
function request()
  n = n + 1
  return wrk.format("GET", pages[(n % 3) + 1])
end
function response(status, headers, body)
  answers = answers + 1
  local deck = status == 200 and headers["Content-Type"] == "text/vnd.wap.wml"
  if wapClient ~= deck or status ~= 200 then wrong = wrong + 1 end
end
function done(summary, latency, requests)
  local a, w = 0, 0
  for _, t in ipairs(threads) do a = a + t:get("answers"); w = w + t:get("wrong") end
  io.write(string.format("answers %d wrong %d\n", a, w))
end
EOF
  start_host "" --capture-budget "$budget"
  sleep 1
  start_rss=$(rss_mb "$host_pid")
  : >"$work/rss"
  (while kill -0 "$host_pid" 2>/dev/null; do echo "$(date +%s) $(rss_mb "$host_pid")" >>"$work/rss"; sleep 1; done) &
  sampler=$!
  pids+=($sampler)
  half=$((soak_connections / 2))
  echo
  echo "== soak: ${soak}s, $soak_connections connections (half WAP), pages of 2, 54 and 127 KB," \
    "--capture-budget $budget"
  SOAK_WAP=1 wrk -t "$wrk_threads" -c "$half" -d "${soak}s" --timeout 30s -s "$work/soak.lua" \
    "http://127.0.0.1:$host_port/" >"$work/soak-wap" 2>&1 &
  wap_wrk=$!
  SOAK_WAP=0 wrk -t "$wrk_threads" -c "$half" -d "${soak}s" --timeout 30s -s "$work/soak.lua" \
    "http://127.0.0.1:$host_port/" >"$work/soak-browser" 2>&1 &
  browser_wrk=$!
  wait "$wap_wrk" "$browser_wrk" || true
  end_rss=$(rss_mb "$host_pid")
  sleep 30
  after_rss=$(rss_mb "$host_pid")
  kill "$sampler" 2>/dev/null || true
  peak_rss=$(awk 'BEGIN {m = 0} {if ($2 > m) m = $2} END {print m}' "$work/rss")
  for kind in wap browser; do
    printf '%-8s %s r/s, %s; errors: %s\n' "$kind" \
      "$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$work/soak-$kind")" \
      "$(grep '^answers' "$work/soak-$kind" || echo 'no count')" \
      "$(grep -E 'Non-2xx|Socket errors' "$work/soak-$kind" | tr '\n' ' ' || true)"
  done
  echo "host memory (MB): start $start_rss, peak $peak_rss, at the end of the load $end_rss," \
    "30 s later $after_rss (budget $((budget / 1048576)) MB)"
  stop_host
  grep '^deckferry-host: filter:' "$work/host.err" || true
fi

if [[ " $parts " == *" slow "* && "$slow_clients" != 0 ]]; then
  # Clients that open a connection, send part of a request head and then a
  # byte every few seconds, opening a new connection whenever one is closed.
  cat >"$work/slow.py" <<'EOF'
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
def open_one():
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1)
        s.setblocking(False)
        s.send(b"GET / HTTP/1.1\r\nHost: slow\r\nX-Slow: ")
        return s
    except OSError:
        return None
socks, opened, closed = [], 0, 0
end = time.time() + seconds
while len(socks) < count and time.time() < end:
    s = open_one()
    if s:
        socks.append(s)
        opened += 1
print("open %d" % len(socks), flush=True)
while time.time() < end:
    for i, s in enumerate(socks):
        try:
            if s is None or s.send(b"a") != 1:
                raise OSError
        except OSError:
            closed += 1
            if s:
                s.close()
            socks[i] = open_one()
            opened += socks[i] is not None
    time.sleep(2)
print("opened %d, closed by the host %d" % (opened, closed), flush=True)
EOF
  start_host "prlimit --nofile=1024:1024"
  echo
  echo "== slow clients: $slow_clients of them, host at a descriptor limit of 1,024:" \
    "$(sed -n 's/.*\(at most [0-9]* connections\).*/\1/p' "$work/host.out")"
  "$python" "$work/slow.py" "$host_port" "$slow_clients" 60 >"$work/slow.out" 2>&1 &
  slow_pid=$!
  pids+=($slow_pid)
  for _ in $(seq 300); do grep -q '^open' "$work/slow.out" && break; sleep 0.2; done
  sleep 3
  ok=0
  total=0
  : >"$work/ordinary"
  for _ in $(seq 50); do
    total=$((total + 1))
    curl -s -o /dev/null -m 10 -w '%{http_code} %{time_total}\n' "${browser[@]}" \
      "http://127.0.0.1:$host_port/$small" >>"$work/ordinary" || echo "000 10" >>"$work/ordinary"
  done
  ok=$(awk '$1 == 200' "$work/ordinary" | wc -l)
  slowest=$(awk 'BEGIN {m = 0} {if ($2 > m) m = $2} END {print m}' "$work/ordinary")
  median=$(sort -n -k2 "$work/ordinary" | awk '{a[NR] = $2} END {print a[int((NR + 1) / 2)]}')
  wrk_out=$(wrk -t 1 -c 8 -d 10s "${browser[@]}" "http://127.0.0.1:$host_port/$small" 2>&1 || true)
  echo "slow clients: $(head -1 "$work/slow.out")"
  echo "ordinary clients meanwhile: $ok of $total curl requests answered 200 (median ${median}s," \
    "slowest ${slowest}s); wrk -c8: $(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$wrk_out") r/s" \
    "$(grep -E 'Non-2xx|Socket errors' <<<"$wrk_out" | tr '\n' ' ' || true)"
  wait "$slow_pid" 2>/dev/null || true
  echo "slow clients: $(tail -1 "$work/slow.out")"
  stop_host
fi
