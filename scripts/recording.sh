# Sourced by the capture recorders (demo/record.sh, pgo/record.sh): a throwaway redis-server on
# loopback port $port (6390), recorded by tcpdump, and the clean-up of both at exit. Needs root
# (tcpdump on lo), redis-server, redis-tools and tcpdump.
#   record_start FILE   starts the server, then the recording into FILE
#   record_stop FILE    marks the end of the traffic, waits until FILE holds it, stops the
#                       recording and reports the kernel's drops; the server keeps running
port=6390
work=$(mktemp -d)
server=
dump=
record_cleanup() {
  [[ -n "$dump" ]] && kill "$dump" 2>/dev/null || true
  [[ -n "$server" ]] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap record_cleanup EXIT

record_start() {
  local file=$1
  redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" \
    >"$work/server.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do redis-cli -p "$port" ping >/dev/null 2>&1 && break; sleep 0.05; done
  tcpdump -i lo -U -s 0 -w "$file" "tcp port $port" 2>"$work/tcpdump.log" &
  dump=$!
  for _ in $(seq 200); do grep -q "listening on" "$work/tcpdump.log" && break; sleep 0.025; done
}

record_stop() {
  local file=$1
  redis-cli -p "$port" echo capture-end >/dev/null
  for _ in $(seq 200); do grep -q capture-end "$file" 2>/dev/null && break; sleep 0.025; done
  kill -INT "$dump"
  wait "$dump" || true
  dump=
  chown --reference="$(dirname "$file")" "$file"
  grep "packets dropped by kernel" "$work/tcpdump.log"
}
