# Shared by scripts/run-local and bench/local-run (sourced, not run): a release build in
# build-local/ whose built-in service locations are this machine's loopback, and linkgauge-peer
# with its configuration and result services on free ports. No name outside this machine is
# looked up. Call local_setup first; local_cleanup runs on exit.

local_build=${LINKGAUGE_LOCAL_BUILD:-build-local}
local_jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
local_work=$(mktemp -d)
local_peer_pid=

local_cleanup() {
  if [ -n "$local_peer_pid" ]; then
    kill "$local_peer_pid" 2>/dev/null || true
    wait "$local_peer_pid" 2>/dev/null || true
  fi
  rm -rf "$local_work"
}
trap local_cleanup EXIT

# Warnings are errors in the test builds; GCC 12's -O3 passes warn falsely about string copies.
local_configure() {
  cmake -S . -B "$local_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLINKGAUGE_BUILD_TESTS=OFF -DLINKGAUGE_WERROR=OFF \
    -DLINKGAUGE_CONFIG_HOST="127.0.0.1:$1" -DLINKGAUGE_RESULT_HOST="127.0.0.1:$1" \
    -DLINKGAUGE_WEB_HOST=127.0.0.1 > "$local_work/cmake.log" 2>&1 || { cat "$local_work/cmake.log" >&2; exit 1; }
}

local_build_target() {
  cmake --build "$local_build" -j "$local_jobs" --target "$1" > "$local_work/build.log" 2>&1 ||
    { cat "$local_work/build.log" >&2; exit 1; }
}

# local_start_peer PORT SERVERS SECONDS: false when the peer did not come up. The peer also writes
# its configuration document as settings.json in the work folder, where linkgauge runs: the
# fallback when the built-in location is not this peer's.
local_start_peer() {
  local listen=()
  for _ in $(seq "$2"); do
    listen+=(--listen 127.0.0.1:0)
  done
  "$local_build/linkgauge-peer" "${listen[@]}" --services "127.0.0.1:$1" \
    --services-certificate "$local_work/services.pem" --services-config-file "$local_work/settings.json" \
    --config-transfer-seconds "$3" > "$local_work/peer.out" 2> "$local_work/peer.err" &
  local_peer_pid=$!
  for _ in $(seq 100); do
    if grep -q "ready on" "$local_work/peer.out" 2>/dev/null; then
      return 0
    fi
    if ! kill -0 "$local_peer_pid" 2>/dev/null; then
      wait "$local_peer_pid" 2>/dev/null || true
      local_peer_pid=
      return 1
    fi
    sleep 0.1
  done
  return 1
}

# local_setup SERVERS SECONDS: builds what is missing, starts the peer with that many control
# endpoints and transfers of that many seconds; sets local_program, local_ready and local_ca.
# Messages go to standard error: standard output is linkgauge's alone.
local_setup() {
  # The services' port is compiled into this build as the configuration location. The first
  # build takes a free one; when a later run finds it taken, the peer serves on another port and
  # linkgauge reads the same document from settings.json: a port is never a reason to rebuild.
  local port_file="$local_build/local-services-port"
  local port
  port=$(cat "$port_file" 2>/dev/null || echo 0)
  if [ ! -f "$local_build/build.ninja" ] || [ "$port" = 0 ]; then
    echo "Building linkgauge and linkgauge-peer in $local_build/ (the first time takes a few minutes)..." >&2
    local_configure 0
    local_build_target linkgauge-peer
    local_start_peer 0 "$1" "$2" || { cat "$local_work/peer.err" >&2; exit 1; }
    local services
    services=$(head -n 1 "$local_work/peer.out")
    port=${services##*:}
    local_configure "$port"
    echo "$port" > "$port_file"
  else
    local_build_target linkgauge-peer
    if ! local_start_peer "$port" "$1" "$2"; then
      echo "Port $port, compiled in as the configuration location, is taken: this run reads the local" \
        "configuration from settings.json." >&2
      local_start_peer 0 "$1" "$2" || { cat "$local_work/peer.err" >&2; exit 1; }
    fi
  fi
  local_ready=$(head -n 1 "$local_work/peer.out")
  local_build_target linkgauge
  local_program="$(cd "$local_build" && pwd)/linkgauge"
  local_ca="$local_work/services.pem"
}

# Runs linkgauge in the work folder with a fresh home folder and no proxies (they would route the
# loopback elsewhere).
local_run() {
  (cd "$local_work" && env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    HOME="$local_work" "$local_program" --ca-certificate="$local_ca" "$@")
}
