# Shared by scripts/sandbox and the benchmark scripts: starts redis-server, the
# platform stub and the gateway simulator on free loopback ports in $work, and
# writes a fennick configuration pointing at them. Every process started is
# added to the array `pids`, which the caller stops.

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Waits until a server has printed "listening on HOST:PORT" into `file`, then
# prints HOST:PORT.
wait_listening() {
  local file=$1 name=$2
  for _ in $(seq 100); do
    if grep -q "^listening on " "$file" 2>/dev/null; then
      sed -n 's/^listening on //p' "$file" | head -n 1
      return 0
    fi
    sleep 0.1
  done
  echo "$name did not start; see $file" >&2
  return 1
}

# start_redis PROJECT...: redis-server with a password made for this run, holding
# one access token per project. Sets redis_port, redis_password, access_token.
start_redis() {
  redis_port=$(free_port)
  redis_password=$(openssl rand -hex 16)
  cat >"$work/redis.conf" <<CONF
port $redis_port
bind 127.0.0.1
save ""
appendonly no
dir $work
requirepass $redis_password
CONF
  redis-server "$work/redis.conf" >"$work/redis.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    REDISCLI_AUTH=$redis_password redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  access_token=$(openssl rand -hex 16)
  local expires=$(($(date +%s) + 86400))
  local project
  for project in "$@"; do
    REDISCLI_AUTH=$redis_password redis-cli -p "$redis_port" HSET authToken "$project" \
      "{\"tokenType\":\"Bearer\",\"expiresAt\":$expires,\"accessToken\":\"$access_token\"}" >/dev/null
  done
}

# start_platform SEED_FILE: the platform stub accepting $access_token. Sets api_host.
start_platform() {
  python3 - "$1" "$work/platform.json" "$access_token" <<'PY'
import json, sys
seed = json.load(open(sys.argv[1]))
seed["tokens"] = ["Bearer " + sys.argv[3]]
json.dump(seed, open(sys.argv[2], "w"))
PY
  # The request log (a JSON line per request) unless platform_log=0.
  local log=(--log "$work/platform-requests.jsonl")
  [ "${platform_log:-1}" = 0 ] && log=()
  build/tools/platform-stub/platform-stub --port 0 --seed "$work/platform.json" "${log[@]}" \
    >"$work/platform.out" 2>&1 &
  pids+=($!)
  api_host=$(wait_listening "$work/platform.out" "platform stub")
}

# start_gateway ARGS...: the gateway simulator with the given job flags. Sets gateway.
start_gateway() {
  build/tools/gateway-sim/gateway-sim --port 0 --record "$work/gateway-calls.jsonl" "$@" \
    >"$work/gateway.out" 2>&1 &
  pids+=($!)
  gateway=$(wait_listening "$work/gateway.out" "gateway simulator")
}

# write_config LEVEL: $work/config.yaml for fennick against the three servers.
write_config() {
  cat >"$work/config.yaml" <<CONF
runMode: ${run_mode:-sandbox}
flowTypeName: userFillin
log:
  level: $1
  format: text
  output: file
  outputFile: $work/fennick.log
zeebe:
  gatewayAddress: $gateway
  usePlaintextConnection: true
  streamEnabled: ${stream_enabled:-false}
redis:
  addrs: [127.0.0.1:$redis_port]
  password: $redis_password
api:
  schema: http
  host: $api_host
  timeout: 10
CONF
  chmod 600 "$work/config.yaml"
}

# start_fennick: runs fennick (FENNICK_BINARY, default this build's) with
# $work/config.yaml. Sets fennick_pid.
start_fennick() {
  env -u ZEEBE_ADDRESS -u ZEEBE_HOST -u ZEEBE_PORT -u ZEEBE_INSECURE_CONNECTION \
    "${FENNICK_BINARY:-build/cmd/fennick/fennick}" --conf "$work/config.yaml" \
    >"$work/fennick.out" 2>&1 &
  fennick_pid=$!
  pids=("$fennick_pid" "${pids[@]}")
}

# stub_saved: prints how many tasks the platform stub holds (0 when it does not
# answer). Read without starting an interpreter: the benchmarks call it while
# they measure, on the cores the measured worker uses.
stub_saved() {
  local stats
  stats=$(curl -s --max-time 30 "http://$api_host/_control/stats" 2>/dev/null || true)
  if [[ $stats =~ \"tasks\":([0-9]+) ]]; then echo "${BASH_REMATCH[1]}"; else echo 0; fi
}

# wait_saved COUNT: waits (30 s at most) until the platform stub holds COUNT tasks.
wait_saved() {
  for _ in $(seq 300); do
    [ "$(stub_saved)" -ge "$1" ] && return 0
    sleep 0.1
  done
}

# write_typical_job TEMPLATE SEED: a typical job for the benchmarks (20 templates
# in its configuration: 18 from the variables, one user and one asset lookup;
# about 10 KB of variables) and the platform records its lookups find.
write_typical_job() {
  python3 - "$1" "$2" <<'PY'
import json, sys
variables = {"#project": "bench", "#$user": {"id": "u1", "_tableName": "user"},
             "#$asset": {"id": "n1", "_tableName": "node"}}
for i in range(100):
    variables[f"field{i:03d}"] = {"label": f"measurement point {i}", "value": i * 1.5,
                                  "unit": "bar", "ok": i % 2 == 0}
config = {f"t{i}": f"${{field{i:03d}.label}} = ${{field{i:03d}.value}}" for i in range(18)}
config["owner"] = "${#$user.name}"
config["asset"] = "${#$asset.name}"
job = json.load(open("bench/e2e/job_template.json"))
job["customHeaders"]["config"] = json.dumps(config)
job["variables"] = variables
json.dump(job, open(sys.argv[1], "w"))
json.dump({"users": {"u1": {"_id": "u1", "name": "Bench User"}},
           "nodes": {"n1": {"_id": "n1", "name": "Bench Asset"}}}, open(sys.argv[2], "w"))
print(f"variables: {len(json.dumps(variables))} bytes", file=sys.stderr)
PY
}

# delay_platform MS: the stub answers every request but those to its control
# endpoints MS milliseconds after it was read, its own handling included: a
# platform that answers in MS ms (a fault on every path with no status).
delay_platform() {
  python3 - "$api_host" "$1" <<'PY'
import json, sys, urllib.request
fault = json.dumps({"path": "", "latencyMs": int(sys.argv[2])}).encode()
request = urllib.request.Request(f"http://{sys.argv[1]}/_control/fault", data=fault,
                                 method="POST", headers={"Content-Type": "application/json"})
urllib.request.urlopen(request, timeout=30).read()
PY
}

stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
