#!/usr/bin/env bash
# `make run-server` as a user meets it, on this machine's own shell and tools: each line the server logs
# and the URL to open show as soon as the server writes them, while it keeps its output open; Ctrl-C
# stops the server in order, and the lines it writes on its way out still show. Only the build and the
# server are stand-ins: a `cmake` that builds nothing, and a server program that logs the way
# `emberline serve` does and keeps running until it is interrupted.
set -euo pipefail

src="$1"
work="$(mktemp -d)"
make_pid=""
cleanup() {
  if [ -n "$make_pid" ]; then kill -KILL -- "-$make_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/bin" "$work/build" "$work/web/node_modules" "$work/web/dist"
cp "$src/Makefile" "$work/"
# The web build and the build directory are up to date, so make goes straight to the server's build.
touch "$work/web/package-lock.json" "$work/web/index.html" "$work/web/vite.config.js"
touch "$work/web/node_modules/.package-lock.json"
touch "$work/web/dist/index.html" "$work/build/build.ninja"
log="$work/calls"
printf '#!/bin/sh\necho "cmake $*" >>"%s"\n' "$log" >"$work/bin/cmake"
printf '#!/bin/sh\necho "npm $*" >>"%s"\nexit 1\n' "$log" >"$work/bin/npm"

# The server: two log lines, the second the one that names the URL, then it marks the time and waits
# with its output open. An interrupt makes it write its last lines, one on each stream, and end.
url="http://127.0.0.1:4344/"
serving="time=2025-06-01T10:00:00.001Z level=INFO msg=serving url=$url dataDir=/d scheduler=true version=0.4.4"
cat >"$work/build/emberline" <<SH
#!/bin/sh
[ "\$1" = serve ] || exit 2
trap 'echo "level=INFO msg=\"shutting down\"" >&2; echo "level=INFO msg=stopped"; exit 0' INT
echo 'time=2025-06-01T10:00:00.000Z level=INFO msg="config ignored" err="no such file"'
echo '$serving'
touch "$work/served"
while :; do sleep 1 </dev/null >/dev/null 2>&1; done
SH
chmod +x "$work/bin/"* "$work/build/emberline"

fail() {
  echo "FAIL: $*" >&2
  echo "output:" >&2
  cat "$work/out" >&2 || true
  exit 1
}
# Waits up to the seconds given for the condition, checking every 20 ms.
wait_for() {
  local seconds="$1"
  shift
  local tries=$((seconds * 50))
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.02
  done
}
shows() { grep -qxF -- "$1" "$work/out"; }
ended() { ! kill -0 "$make_pid" 2>/dev/null; }

# Job control gives make a process group of its own, with the interrupt not ignored, as a terminal's
# foreground job has; Ctrl-C is the interrupt sent to that whole group.
set -m
# It runs as a user's own make would, not as a part of the make that may run this test.
(cd "$work" && unset MAKEFLAGS MFLAGS MAKELEVEL &&
  PATH="$work/bin:$PATH" exec make --no-print-directory run-server BUILD="$work/build" JOBS=1) \
  >"$work/out" 2>&1 </dev/null &
make_pid=$!
set +m

served() { [ -e "$work/served" ]; }
wait_for 30 served || fail "the server was not started"
wait_for 2 shows "emberline: open $url in a browser" ||
  fail "the URL line did not show within 2 s of the serving line"
grep -q 'msg="config ignored"' "$work/out" || fail "the first log line did not show"
shows "$serving" || fail "the serving line did not show as the server wrote it"
[ "$(cat "$log")" = "cmake --build $work/build -j 1 --target emberline" ] || fail "build calls: $(cat "$log")"

kill -INT -- "-$make_pid"
wait_for 10 ended || fail "make still runs 10 s after the interrupt"
shows 'level=INFO msg="shutting down"' ||
  fail "the server's line on standard error after the interrupt did not show"
# make's own word on the interrupt may follow; of the server's output its last line comes last.
[ "$(grep -v '^make: ' "$work/out" | tail -n1)" = "level=INFO msg=stopped" ] ||
  fail "the server's last line is not the last it shows"
[ "$(grep -c '^emberline: open' "$work/out")" -eq 1 ] || fail "the URL line did not show exactly once"
make_pid=""
echo "ok: make run-server shows the log and the URL at once, and the last lines after Ctrl-C"
