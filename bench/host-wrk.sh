#!/usr/bin/env bash
# Requests per second through deckferry-host, measured with wrk: the origin
# alone, pages passed through to a browser, and pages converted for a WAP
# telephone. Everything runs on 127.0.0.1 and stops by itself.
#
#   bench/host-wrk.sh [BUILD_DIR]        (default: build)
#
# Environment: DURATION (wrk -d, default 10s), CONNECTIONS (wrk -c, default
# 16), WRK_THREADS (wrk -t, default 2), HOST_THREADS (deckferry-host
# --threads, default 2), PAGES (corpus file names, space-separated).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
host=$build/bin/deckferry-host
module=$build/bin/Deckferry.so
corpus=${CARDLOOM_SHARED_DIR:-$root/../shared}/corpus
duration=${DURATION:-10s}
connections=${CONNECTIONS:-16}
wrk_threads=${WRK_THREADS:-2}
host_threads=${HOST_THREADS:-2}
pages=${PAGES:-"gnuplot-doc__gnuplot_htmldocs_node204.html bind9-doc__bind9-doc_arm_general.html"}
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)

for tool in "$host" "$module"; do
  [ -e "$tool" ] || { echo "host-wrk: $tool is missing: build first (cmake --build $build)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "host-wrk: wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits (at most 10 s) for a line matching $2 in file $1 and prints it.
wait_line() {
  for _ in $(seq 100); do
    if grep -q "$2" "$1" 2>/dev/null; then grep -m1 "$2" "$1"; return 0; fi
    sleep 0.1
  done
  echo "host-wrk: no \"$2\" in $1:" >&2
  cat "$1" >&2
  return 1
}

"$python" "$root/tests/host/origin.py" --root "$corpus" >"$work/origin.out" 2>&1 &
pids+=($!)
origin_port=$(wait_line "$work/origin.out" "origin listening on" | awk '{print $4}')

"$host" --listen 127.0.0.1:0 --upstream "127.0.0.1:$origin_port" --filter "$module" \
  --threads "$host_threads" >"$work/host.out" 2>&1 &
pids+=($!)
host_port=$(wait_line "$work/host.out" "listening on" | sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\),.*/\1/p')

wap=(-H "Accept: text/vnd.wap.wml" -H "User-Agent: Nokia7110/1.0 (04.94)")
browser=(-H "Accept: text/html" -H "User-Agent: Mozilla/5.0")

rate() {  # wrk's requests per second, or "failed"
  local out
  out=$(wrk -t "$wrk_threads" -c "$connections" -d "$duration" "$@" 2>&1) || { echo failed; return; }
  if grep -q "Non-2xx" <<<"$out"; then echo "non-2xx"; return; fi
  awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out"
}

echo "deckferry-host benchmark: wrk -t$wrk_threads -c$connections -d$duration, host --threads $host_threads"
echo "origin: tests/host/origin.py (Python http.server), 127.0.0.1:$origin_port; host 127.0.0.1:$host_port"
printf '%-48s %9s %14s %14s %14s\n' "page" "bytes" "origin alone" "passed through" "converted"
for page in $pages; do
  path="/fixed/$page"
  # Make sure the two paths do what they are meant to before timing them.
  ctype=$(curl -s -o /dev/null -w '%{content_type}' "${wap[@]}" "http://127.0.0.1:$host_port$path")
  [ "$ctype" = "text/vnd.wap.wml" ] || { echo "host-wrk: WAP request got $ctype" >&2; exit 1; }
  cmp -s <(curl -s "${browser[@]}" "http://127.0.0.1:$host_port$path") "$corpus/$page" ||
    { echo "host-wrk: browser request did not get the page" >&2; exit 1; }

  alone=$(rate "${browser[@]}" "http://127.0.0.1:$origin_port$path")
  passed=$(rate "${browser[@]}" "http://127.0.0.1:$host_port$path")
  converted=$(rate "${wap[@]}" "http://127.0.0.1:$host_port$path")
  printf '%-48s %9s %10s r/s %10s r/s %10s r/s\n' "${page:0:48}" "$(stat -c %s "$corpus/$page")" \
    "$alone" "$passed" "$converted"
done
