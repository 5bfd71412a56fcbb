#!/usr/bin/env bash
# Runs inside a private network namespace (see run-e2e.in) set up by netns.sh.
set -uo pipefail
build=$1
source=$2

source "$source/tests/e2e/netns.sh"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

turnserver -n --listening-ip=198.18.0.1 --relay-ip=198.18.0.1 --listening-port=3478 \
  --lt-cred-mech --user=tester:secret --realm=tendra.test --no-tls --no-dtls --no-cli \
  --allowed-peer-ip=198.18.0.0-198.18.255.255 --log-file=stdout --simple-log >"$build/tests/e2e/turnserver.log" 2>&1 &
pids+=($!)

# Each test file runs in a process group of its own, so that whatever it
# started (rtc_peer, devcrm) goes with it, even when it is stopped by the
# time limit.
status=0
# E2E_FILE=name runs only tests/e2e/name.test.mjs.
for t in "$source"/tests/e2e/${E2E_FILE:-*}.test.mjs; do
  setsid timeout 300 node "$t" "$build" "$source" &
  group=$!
  wait "$group"
  code=$?
  if [[ $code -ne 0 ]]; then echo "e2e: $(basename "$t") exited with $code"; status=1; fi
  kill -KILL -- "-$group" 2>/dev/null
done
exit $status
