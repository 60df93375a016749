# Front door of the build. `make test` installs what is missing, builds and runs every test twice: in the
# normal build (GCC) and in a build with AddressSanitizer and UndefinedBehaviorSanitizer made by the second
# compiler, clang, with warnings as errors, so that clang builds keep working too. (Clang makes the
# instrumented build in about half the time GCC takes, which keeps `make test` short on a small machine.)
BUILD       ?= build
ASAN_BUILD  ?= build-asan
JOBS        ?= $(shell nproc)
CMAKE_GEN   := -G Ninja

# Any sanitizer report fails the run.
export ASAN_OPTIONS  := abort_on_error=0:halt_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS := halt_on_error=1:print_stacktrace=1

.PHONY: all deps deps-run deps-test deps-bench web build build-asan test test-normal test-asan test-web run \
        run-server bench bench-run clean

all: build

# What each command needs (scripts/install-deps says what that is); `make deps` is what `make test` needs.
deps: deps-test
deps-run deps-test deps-bench:
	scripts/install-deps $(@:deps-%=%)

# The web app, built into web/dist before CMake embeds it; npm ci runs again when the lockfile changes.
WEB_SRC := $(shell find web/src web/public -type f 2>/dev/null) web/index.html web/vite.config.js
web/node_modules/.package-lock.json: web/package-lock.json
	cd web && npm ci --no-audit --no-fund
	@touch $@
web/dist/index.html: web/node_modules/.package-lock.json $(WEB_SRC)
	cd web && npm run build
web: web/dist/index.html
tests/node/node_modules/.package-lock.json: tests/node/package-lock.json
	cd tests/node && npm ci --no-audit --no-fund
	@touch $@

# $(call configure,OPTIONS): the normal build folder, shared by the commands, configured with the
# EMBERLINE_ options named (TESTS, BENCH) on. A new folder gets the others off, so that `make run` needs
# neither the test nor the benchmark frameworks. In a folder configured before, the options named are
# turned on where its cache has them off, and nothing is turned off: an option turned on only adds its
# targets and changes no flag of the others, so going from one command to another rebuilds nothing, and
# `make run` after `make test` only builds the program.
configure = if [ ! -f $(BUILD)/build.ninja ]; then \
	  cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    $(foreach o,TESTS BENCH,-DEMBERLINE_$(o)=$(if $(filter $(o),$(1)),ON,OFF)); \
	else \
	  set -- $(foreach o,$(1),$$(grep -qsx 'EMBERLINE_$(o):BOOL=ON' $(BUILD)/CMakeCache.txt || echo -DEMBERLINE_$(o)=ON)); \
	  if [ -n "$$*" ]; then cmake -S . -B $(BUILD) "$$@"; fi; \
	fi

$(ASAN_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS=-Werror -DEMBERLINE_SANITIZE=ON -DEMBERLINE_TESTS=ON -DEMBERLINE_BENCH=OFF

# The normal build with its tests and the benchmarks, which are compiled (not run) so that one that
# stops building fails `make test`.
build: web
	@$(call configure,TESTS BENCH)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: web $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-normal: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: build-asan
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The web app's unit tests, then the Node tests (browser tests against the built server).
test-web: web tests/node/node_modules/.package-lock.json
	cd web && npx vitest run
	cd tests/node && BUILD_DIR=$(abspath $(BUILD)) EMBERLINE_REQUIRED=1 node --test

test: deps-test
	$(MAKE) test-normal
	$(MAKE) test-asan
	$(MAKE) test-web

# The server in the foreground on its defaults; the URL to open is printed once it serves. Ctrl-C stops
# it in order (the reader of its log ignores the signal, so the log reaches its last line). What building
# and running the programs needs is installed first; the server's own build starts only once that is done.
# The reader is the shell itself: its `read` takes a pipe a line at a time, so every log line and the URL
# show as soon as the server writes them (an awk such as Debian's mawk waits for a full block).
run: deps-run
	@$(MAKE) --no-print-directory run-server

run-server: web
	@$(call configure,)
	cmake --build $(BUILD) -j $(JOBS) --target emberline
	@$(BUILD)/emberline serve 2>&1 | { trap '' INT TERM; \
	  while IFS= read -r line || [ -n "$$line" ]; do printf '%s\n' "$$line"; \
	    case $$line in *msg=serving\ *url=*) url=$${line#*msg=serving }; url=$${url#*url=}; \
	      printf 'emberline: open %s in a browser\n' "$${url%% *}";; esac; \
	  done; }

# The benchmarks, then the web app's figures; what they need is installed first.
bench: deps-bench
	@$(MAKE) --no-print-directory bench-run

bench-run: web
	@$(call configure,BENCH)
	cmake --build $(BUILD) -j $(JOBS)
	@set -e; for b in $(BUILD)/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b"; done
	@# The web app's figures from the browser tests: first session row painted (ms) on a first visit and
	@# with the browser's cache, the bytes on the wire for the first load, and gzipped JS+CSS bytes; then
	@# a heavy user's page (web-scale.json), each figure for 7 sessions beside the one for 200: the first
	@# row after navigation, a drawer opened (click to the frame that shows it) and closed, a view
	@# switched, the Cards toggle, a search to one match, the menu and the settings dialog opened, and
	@# the longest task while the drawer opens and while the search is typed (ms, medians of five).
	@$(MAKE) --no-print-directory tests/node/node_modules/.package-lock.json >/dev/null
	@rm -f $(BUILD)/bench/web-*.json; mkdir -p $(BUILD)/bench
	@cd tests/node && WEB_BENCH=1 BUILD_DIR=$(abspath $(BUILD)) node --test web-server.test.js web-mock.test.js web-scale.test.js \
	  >$(abspath $(BUILD))/bench/web-tests.log 2>&1 || { cat $(abspath $(BUILD))/bench/web-tests.log; exit 1; }
	@echo "== web (aim: firstRowMs < 300, assetsGzipBytes < 200000; firstRowCachedMs and firstLoadWireBytes have none)"; \
	  cat $(BUILD)/bench/web-mock.json $(BUILD)/bench/web-server.json
	@echo "== web, 7 and 200 sessions (aim at 200, on a quiet machine: firstRowMs < 300, drawerOpenMs < 100,"; \
	  echo "   switchViewMs and cardsToggleMs < 200, drawerLongestTaskMs and searchLongestTaskMs <= 50)"; \
	  cat $(BUILD)/bench/web-scale.json

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
