# Shared by scripts/sandbox and scripts/bench-e2e: starts redis-server, the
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

# wait_saved COUNT: waits (30 s at most) until the platform stub holds COUNT tasks.
wait_saved() {
  local saved
  for _ in $(seq 300); do
    saved=$(curl -s "http://$api_host/_control/stats" |
      python3 -c 'import json,sys; print(json.load(sys.stdin)["tasks"])' 2>/dev/null || echo 0)
    [ "$saved" -ge "$1" ] && return 0
    sleep 0.1
  done
}

stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
