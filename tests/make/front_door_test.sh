#!/usr/bin/env bash
# The front door on a machine where nothing is installed, in three parts; the second argument picks one.
#   order      `make run`, `make test` and `make bench` run the install step for that command first, and
#              nothing else when it fails. The install step and the tools it would bring are stand-ins
#              that record their calls, so the test needs no network, no root and no real build.
#   configure  the options each command turns on in the build folder they share (see below).
#   install    scripts/install-deps itself for each command, on a machine of stand-ins: apt-get,
#              dpkg-query, systemctl, id, sudo and npm record what they are asked and keep the machine's
#              packages and units in files, and apt-get plays nginx's maintainer scripts (enable its
#              unit, and start it unless policy-rc.d answers 101). It shows what each command installs,
#              that a second run installs and fetches nothing, and that no service is left enabled or
#              running. PATH holds only the stand-ins and the few real tools the script and they use, so
#              that no real package manager, service manager or sudo can be reached, and the policy-rc.d
#              that the script writes is the test's own file.
set -euo pipefail

src="$1"
part="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
log="$work/calls"

fail() { echo "FAIL: $*" >&2; echo "calls:" >&2; cat "$log" >&2 || true; exit 1; }

order() {
  mkdir -p "$work/scripts" "$work/web" "$work/bin" "$work/tests/node"
  cp "$src/Makefile" "$work/"
  touch "$work/web/package-lock.json" "$work/tests/node/package-lock.json" "$work/web/index.html" "$work/web/vite.config.js"

  # The install step records itself and the command it installs for, and ends as INSTALL_STATUS says.
  cat >"$work/scripts/install-deps" <<'SH'
#!/bin/sh
echo "install-deps $*" >>"$CALLS"
exit "${INSTALL_STATUS:-0}"
SH
  # Every tool a build would run records its call and fails, so the first one ends make.
  for tool in cmake npm npx ninja ctest node; do
    printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\nexit 1\n' "$tool" >"$work/bin/$tool"
  done
  chmod +x "$work/scripts/install-deps" "$work/bin/"*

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
        [ "$first" = "install-deps $target" ] ||
          fail "make $target -j$jobs: first call is '$first', not the install step for $target"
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
}

# The commands share the normal build folder: `make run` configures a new one without the tests and the
# benchmarks, `make build` (and so `make test`, which compiles the benchmarks too) and `make bench` turn on
# what they need where it is off, and nothing turns an option off again. cmake is a stand-in that records
# its calls and keeps the options it is given in the folder's cache, as CMake does; the web build and the
# programs are up to date.
configure() {
  mkdir -p "$work/bin" "$work/web/node_modules" "$work/web/dist"
  cp "$src/Makefile" "$work/"
  touch "$work/web/package-lock.json" "$work/web/index.html" "$work/web/vite.config.js"
  touch "$work/web/node_modules/.package-lock.json" "$work/web/dist/index.html"
  cat >"$work/bin/cmake" <<'SH'
#!/bin/sh
echo "cmake $*" >>"$CALLS"
[ "$1" = -S ] || exit 0
dir="$4"
mkdir -p "$dir"
touch "$dir/build.ninja" "$dir/CMakeCache.txt"
for a; do
  case "$a" in
    -DEMBERLINE_*=*) name="${a#-D}"; name="${name%%=*}"
      grep -v "^$name:" "$dir/CMakeCache.txt" >"$dir/cache.new" || true
      echo "$name:BOOL=${a#*=}" >>"$dir/cache.new"
      mv "$dir/cache.new" "$dir/CMakeCache.txt" ;;
  esac
done
SH
  # The benchmarks' run after their build stops at the first of these.
  for tool in npm npx node ctest; do printf '#!/bin/sh\nexit 1\n' >"$work/bin/$tool"; done
  chmod +x "$work/bin/"*

  # expect TARGET CALL...: `make TARGET` makes exactly the cmake calls given (a stand-in server ends at
  # once; what the benchmarks run after their build is not looked at).
  expect() {
    local target="$1"
    shift
    : >"$log"
    mkdir -p "$work/build"
    printf '#!/bin/sh\nexit 0\n' >"$work/build/emberline"
    chmod +x "$work/build/emberline"
    (cd "$work" && PATH="$work/bin:$PATH" CALLS="$log" make --no-print-directory "$target" JOBS=1 >/dev/null 2>&1) ||
      [ "$target" = bench-run ] || fail "make $target failed"
    [ "$(cat "$log")" = "$(printf '%s\n' "$@")" ] || fail "make $target: the calls are not: $*"
  }
  local new="-S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo"
  expect run-server "cmake $new -DEMBERLINE_TESTS=OFF -DEMBERLINE_BENCH=OFF" \
    "cmake --build build -j 1 --target emberline"
  expect bench-run "cmake -S . -B build -DEMBERLINE_BENCH=ON" "cmake --build build -j 1"
  expect run-server "cmake --build build -j 1 --target emberline"
  expect build "cmake -S . -B build -DEMBERLINE_TESTS=ON" "cmake --build build -j 1"
  expect run-server "cmake --build build -j 1 --target emberline"
  expect build "cmake --build build -j 1"
  grep -qx 'EMBERLINE_TESTS:BOOL=ON' "$work/build/CMakeCache.txt" && grep -qx 'EMBERLINE_BENCH:BOOL=ON' \
    "$work/build/CMakeCache.txt" || fail "the options turned on did not stay on"
  rm -rf "$work/build"
  expect run-server "cmake $new -DEMBERLINE_TESTS=OFF -DEMBERLINE_BENCH=OFF" \
    "cmake --build build -j 1 --target emberline"
  expect build "cmake -S . -B build -DEMBERLINE_TESTS=ON -DEMBERLINE_BENCH=ON" "cmake --build build -j 1"
  rm -rf "$work/build"
  expect bench-run "cmake $new -DEMBERLINE_TESTS=OFF -DEMBERLINE_BENCH=ON" "cmake --build build -j 1"
  rm -rf "$work/build"
  expect build "cmake $new -DEMBERLINE_TESTS=ON -DEMBERLINE_BENCH=ON" "cmake --build build -j 1"
  echo "ok: the commands turn on the options they need in the shared build folder, and none turns one off"
}

# The machine of stand-ins for the install step. Its state is in $work/state: `installed` (one package
# a line), `enabled` and `active` (one systemd unit a line).
machine() {
  local bin="$work/bin" tool
  mkdir -p "$work/scripts" "$work/tests/node" "$bin" "$work/state"
  cp "$src/scripts/install-deps" "$work/scripts/"
  touch "$work/tests/node/package-lock.json"
  for tool in bash sh env dirname grep awk sort comm cat mkdir touch rm chmod; do
    ln -s "$(command -v "$tool")" "$bin/$tool"
  done

  cat >"$bin/dpkg-query" <<'SH'
#!/bin/sh
# dpkg-query -W -f=FORMAT PACKAGE
for p; do :; done
if grep -qx -- "$p" "$STATE/installed"; then printf 'install ok installed'; exit 0; fi
echo "dpkg-query: no packages found matching $p" >&2
exit 1
SH
  # apt-get install marks each package installed; nginx-light's maintainer scripts enable nginx.service
  # (as deb-systemd-helper does) and start it, as invoke-rc.d does: unless an executable policy-rc.d
  # answers 101. APT_FAIL_AFTER names a package after which the install fails.
  cat >"$bin/apt-get" <<'SH'
#!/bin/sh
echo "apt-get $*" >>"$CALLS"
[ "$1" = install ] || exit 0
for p; do
  case "$p" in -*|install) continue;; esac
  echo "$p" >>"$STATE/installed"
  if [ "$p" = nginx-light ]; then
    grep -qx nginx.service "$STATE/enabled" || echo nginx.service >>"$STATE/enabled"
    answer=0
    if [ -x "$POLICY" ]; then "$POLICY" nginx start; answer=$?; fi
    echo "policy-rc.d nginx start: $answer" >>"$CALLS"
    [ "$answer" -eq 101 ] || echo nginx.service >>"$STATE/active"
  fi
  [ "$p" != "${APT_FAIL_AFTER:-}" ] || exit 100
done
SH
  # systemctl [OPTION...] VERB [UNIT]
  cat >"$bin/systemctl" <<'SH'
#!/bin/sh
verb=""
for a; do case "$a" in -*) ;; *) [ -n "$verb" ] || verb="$a";; esac; u="$a"; done
case "$verb" in
  list-unit-files) while read -r u; do echo "$u enabled enabled"; done <"$STATE/enabled" ;;
  is-active) grep -qx -- "$u" "$STATE/active" ;;
  disable|stop)
    echo "systemctl $*" >>"$CALLS"
    list="$STATE/enabled"; [ "$verb" = disable ] || list="$STATE/active"
    grep -vx -- "$u" "$list" >"$list.new" || true
    cat "$list.new" >"$list" ;;
  *) echo "systemctl: unexpected $*" >&2; exit 1 ;;
esac
SH
  cat >"$bin/id" <<'SH'
#!/bin/sh
echo "${FAKE_UID:-1000}"
SH
  cat >"$bin/sudo" <<'SH'
#!/bin/sh
echo "sudo $1" >>"$CALLS"
exec "$@"
SH
  cat >"$bin/npm" <<'SH'
#!/bin/sh
echo "npm $* in ${PWD#"$WORK"/}" >>"$CALLS"
mkdir -p node_modules && touch node_modules/.package-lock.json
SH
  (cd "$bin" && chmod +x dpkg-query apt-get systemctl id sudo npm)
}

# Starts the machine afresh: nothing installed, ssh.service enabled and running, no policy-rc.d.
fresh() {
  : >"$work/state/installed"
  echo ssh.service >"$work/state/enabled"
  echo ssh.service >"$work/state/active"
  rm -rf "$work/policy-rc.d" "$work/tests/node/node_modules"
}

# install_deps COMMAND...: the install step on the machine of stand-ins, its output in $work/out.
install_deps() {
  : >"$log"
  (cd "$work" && env -i PATH="$work/bin" HOME="$work" CALLS="$log" STATE="$work/state" WORK="$work" \
    POLICY="$work/policy-rc.d" INSTALL_DEPS_TEST_POLICY_RC_D="$work/policy-rc.d" \
    FAKE_UID="${FAKE_UID:-1000}" APT_FAIL_AFTER="${APT_FAIL_AFTER:-}" \
    bash scripts/install-deps "$@") >"$work/out" 2>&1
}

installs() { grep '^apt-get install' "$log" | tr ' ' '\n' | grep -v '^-\|^apt-get$\|^install$' || true; }
calls() { grep -c -- "$1" "$log" || true; }

# No service is left behind: nginx neither enabled nor running, the unit enabled before still enabled,
# and the test's policy-rc.d gone again.
no_service_left() {
  ! grep -qx nginx.service "$work/state/enabled" || fail "$1: nginx.service is left enabled"
  ! grep -qx nginx.service "$work/state/active" || fail "$1: nginx is left running"
  grep -qx ssh.service "$work/state/enabled" || fail "$1: ssh.service, enabled before, was disabled"
  grep -qx ssh.service "$work/state/active" || fail "$1: ssh.service, running before, was stopped"
  [ ! -e "$work/policy-rc.d" ] || fail "$1: the policy-rc.d is left in place"
}

install() {
  machine
  local real_policy
  real_policy="$(cat /usr/sbin/policy-rc.d 2>/dev/null || echo none)"
  local product=(g++ cmake ninja-build pkg-config libgtk-3-dev libwebkit2gtk-4.1-dev dbus-x11 nodejs npm)
  local tests_only=(clang libclang-rt-dev libgtest-dev libgmock-dev xvfb xauth xdotool dbus-daemon
    librsvg2-common curl)
  local bench_only=(wrk nginx-light)

  # What each command installs, on a fresh machine with systemd and without node.
  local cmd p
  for cmd in run test bench; do
    fresh
    install_deps "$cmd" || fail "install-deps $cmd failed: $(cat "$work/out")"
    echo "install-deps $cmd installs: $(installs | tr '\n' ' ')"
    for p in "${product[@]}"; do installs | grep -qx -- "$p" || fail "$cmd does not install $p"; done
    for p in "${tests_only[@]}"; do
      if [ "$cmd" = test ]; then
        installs | grep -qx -- "$p" || fail "test does not install $p"
      elif installs | grep -qx -- "$p"; then fail "$cmd installs $p, which only the tests need"; fi
    done
    for p in "${bench_only[@]}"; do
      if [ "$cmd" = bench ]; then
        installs | grep -qx -- "$p" || fail "bench does not install $p"
      elif installs | grep -qx -- "$p"; then fail "$cmd installs $p, which only the benchmarks need"; fi
    done
    # The tests' build compiles the benchmarks, so both commands need their framework.
    if [ "$cmd" = run ]; then
      ! installs | grep -qx libbenchmark-dev || fail "run installs libbenchmark-dev"
    else
      installs | grep -qx libbenchmark-dev || fail "$cmd does not install libbenchmark-dev"
    fi
    if [ "$cmd" = run ]; then
      ! installs | grep -q '^nginx\|^chromium$' || fail "run installs $(installs | tr '\n' ' ')"
      [ "$(calls '^npm ')" -eq 0 ] || fail "run installs the Node test packages"
    else
      installs | grep -qx chromium || fail "$cmd does not install chromium"
      [ "$(calls '^npm ci --no-audit --no-fund in tests/node$')" -eq 1 ] ||
        fail "$cmd does not install the Node test packages"
    fi
    [ "$(calls '^sudo apt-get$')" -eq 0 ] && [ "$(calls '^sudo env$')" -eq 2 ] ||
      fail "$cmd: apt-get was not run through sudo, with its environment"
    [ "$(calls '^apt-get update')" -eq 1 ] || fail "$cmd: no apt-get update before the install"
    no_service_left "$cmd"
    if [ "$cmd" = bench ]; then
      grep -qx 'policy-rc.d nginx start: 101' "$log" || fail "bench: nginx's start was not refused at install"
      grep -qx 'systemctl disable --quiet nginx.service' "$log" || fail "bench: nginx.service not disabled"
    fi
    # The system bus is a service that no command needs: the session bus comes without it.
    ! installs | grep -qx dbus || fail "$cmd installs dbus, the system bus"

    # A second run on the same machine installs and fetches nothing.
    install_deps "$cmd" || fail "the second install-deps $cmd failed: $(cat "$work/out")"
    [ ! -s "$log" ] || fail "the second install-deps $cmd did something"
  done

  # An install that fails after nginx was configured still leaves no service behind, and fails.
  fresh
  if APT_FAIL_AFTER=nginx-light install_deps bench; then fail "install-deps succeeded though apt-get failed"; fi
  no_service_left "a failed install"

  # The machine's own policy-rc.d, here one that lets services start, is left as it is; the service
  # that the install started and enabled is stopped and disabled.
  fresh
  printf '#!/bin/sh\nexit 0\n' >"$work/policy-rc.d"
  chmod 755 "$work/policy-rc.d"
  install_deps bench || fail "install-deps bench failed with the machine's own policy-rc.d"
  [ "$(cat "$work/policy-rc.d")" = "$(printf '#!/bin/sh\nexit 0')" ] || fail "the machine's policy-rc.d was changed"
  grep -qx 'policy-rc.d nginx start: 0' "$log" || fail "the machine's own policy-rc.d was not the one asked"
  grep -qx 'systemctl stop nginx.service' "$log" || fail "nginx, started by the install, was not stopped"
  rm "$work/policy-rc.d"
  no_service_left "the machine's own policy-rc.d"

  # As root, on a machine without systemd: no sudo and no systemctl, and the start is still refused.
  fresh
  rm "$work/bin/systemctl"
  FAKE_UID=0 install_deps bench || fail "install-deps bench failed as root without systemd"
  [ "$(calls '^sudo')" -eq 0 ] || fail "sudo was used by root"
  grep -qx 'policy-rc.d nginx start: 101' "$log" || fail "without systemd, nginx's start was not refused"
  [ ! -e "$work/policy-rc.d" ] || fail "without systemd, the policy-rc.d is left in place"

  # A command it does not know is refused before anything is done.
  fresh
  if install_deps run tests; then fail "install-deps accepted the command 'tests'"; fi
  [ ! -s "$log" ] || fail "install-deps did something for an unknown command"
  grep -q 'usage: scripts/install-deps run|test|bench' "$work/out" || fail "no usage for an unknown command"

  [ "$(cat /usr/sbin/policy-rc.d 2>/dev/null || echo none)" = "$real_policy" ] ||
    fail "the machine's /usr/sbin/policy-rc.d changed during the test"
  echo "ok: install-deps installs what each command needs and leaves no service enabled or running"
}

case "$part" in
  order) order ;;
  configure) configure ;;
  install) install ;;
  *) echo "usage: front_door_test.sh SOURCE order|configure|install" >&2; exit 2 ;;
esac
