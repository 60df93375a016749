#!/usr/bin/env bash
# The Makefile's front door on a machine where nothing is installed: `make run`, `make test` and
# `make bench` run the install step first, and nothing else when it fails. The install step and the tools
# it would bring are stand-ins that record their calls, so the test needs no network, no root and no
# real build.
set -euo pipefail

src="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/scripts" "$work/web" "$work/bin" "$work/tests/node"
cp "$src/Makefile" "$work/"
touch "$work/web/package-lock.json" "$work/tests/node/package-lock.json" "$work/web/index.html" "$work/web/vite.config.js"
log="$work/calls"

# The install step records itself and ends as INSTALL_STATUS says.
cat >"$work/scripts/install-deps" <<'SH'
#!/bin/sh
echo install-deps >>"$CALLS"
exit "${INSTALL_STATUS:-0}"
SH
# Every tool a build would run records its call and fails, so the first one ends make.
for tool in cmake npm npx ninja ctest node; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\nexit 1\n' "$tool" >"$work/bin/$tool"
done
chmod +x "$work/scripts/install-deps" "$work/bin/"*

fail() { echo "FAIL: $*" >&2; echo "calls:" >&2; cat "$log" >&2 || true; exit 1; }

for target in run test bench; do
  for status in 0 1; do
    # Parallel make too: the install step must come first however many jobs make runs.
    for jobs in 1 4; do
      : >"$log"
      if (cd "$work" && PATH="$work/bin:$PATH" CALLS="$log" INSTALL_STATUS="$status" \
          make -j"$jobs" --no-print-directory "$target" >/dev/null 2>&1); then
        fail "make $target succeeded with tools that fail"
      fi
      first="$(head -n1 "$log")"
      [ "$first" = "install-deps" ] || fail "make $target -j$jobs: first call is '$first', not the install step"
      if [ "$status" -ne 0 ] && [ "$(wc -l <"$log")" -ne 1 ]; then
        fail "make $target -j$jobs went on after the install step failed"
      fi
      if [ "$status" -eq 0 ] && [ "$(wc -l <"$log")" -lt 2 ]; then
        fail "make $target -j$jobs did not go on to the build after the install step"
      fi
    done
  done
done
echo "ok: make run, make test and make bench install first"
