# make test   install what is missing, build, run every test
# make test-sanitize  build with AddressSanitizer and UBSan (in build-sanitize)
#             and run the C++ tests there; CI runs it after make test
# make bench  build optimised and run the benchmarks (front end: bundle size, first frame),
#             ending with a table of the hot paths against their goals; BENCH_CPUS=9,10
#             runs them on those processors while the build uses JOBS of any
# make run    build optimised and start the desktop program (ARGS=--hidden ...)
# make check-export  export the rich fixture meeting and check it with LibreOffice and poppler
# make check-agents  the real Claude Code, Codex and Gemini CLIs (pinned, from npm) through
#             kelvary-serve against stand-in model servers on 127.0.0.1
# make install  build optimised and install the program, its helper, and in
#               lib/kelvary the helper's modules, the model probe and the
#               speech libraries; its desktop entry, and the CJK font mapping
#               linked into /etc/fonts/conf.d (FONTCONFIG_CONFD)
#               (PREFIX=/usr/local; DESTDIR for staging)
# make build-times  the slowest steps of the last build (from build/.ninja_log)
BUILD       ?= build
SANITIZE_BUILD ?= build-sanitize
BENCH_BUILD ?= build-bench
RUN_BUILD   ?= build-run
JOBS        ?= $(shell nproc)
BENCH_CPUS  ?=

.PHONY: all deps configure build test test-sanitize bench run install build-times clean check-export check-agents

all: build

deps:
	@scripts/install-deps

# Line tables and function names (-g1) are all the sanitizer reports and a
# failing test's stack need, inlined frames included; full debug info (types,
# variables) costs a fifth of the compile time. Configure a build folder of
# your own with -g to debug.
configure_tests = cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1 -fno-var-tracking" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1 -fno-var-tracking" \
  -DKELVARY_SANITIZE=$(2) -DKELVARY_TESTS=ON >/dev/null

configure: deps
	@$(call configure_tests,$(BUILD),OFF)

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# ctest and the front end's checks run side by side (scripts/run-tests).
test: build
	@scripts/run-tests $(BUILD) $(JOBS)

# The sanitizers nearly double the compile and the C++ tests' run time,
# so make test goes without them and this checks the same C++ tests under
# them. The browser tests run in make test alone: the server and helper code
# they reach is the C++ tests' too.
test-sanitize: deps
	@$(call configure_tests,$(SANITIZE_BUILD),ON)
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@cd $(SANITIZE_BUILD) && ctest --output-on-failure --timeout 600 -j $(JOBS)

bench: deps
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DKELVARY_TESTS=OFF -DKELVARY_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS)
	@$(if $(BENCH_CPUS),taskset -c $(BENCH_CPUS) )scripts/bench $(BENCH_BUILD)

run: deps
	@cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARY_TESTS=OFF >/dev/null
	@cmake --build $(RUN_BUILD) -j $(JOBS) --target kelvary
	@$(RUN_BUILD)/apps/desktop/shell/kelvary $(ARGS)

PREFIX ?= /usr/local
# Where fontconfig reads its files; the CJK font mapping is linked there.
FONTCONFIG_CONFD ?= /etc/fonts/conf.d
install: deps
	@cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARY_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DKELVARY_FONTCONFIG_CONFD=$(FONTCONFIG_CONFD) >/dev/null
	@cmake --build $(RUN_BUILD) -j $(JOBS) --target kelvary
	@cmake --install $(RUN_BUILD)
	@cmake --install $(RUN_BUILD) --component fonts-enable
	@update-desktop-database -q $(DESTDIR)$(PREFIX)/share/applications 2>/dev/null || true

# Exported documents opened by real readers (LibreOffice, poppler); not part of test.
check-export: build
	@scripts/check-export $(BUILD)

# The real coding-agent CLIs, with loopback only; not part of test or CI.
check-agents: build
	@scripts/check-agents $(BUILD)

build-times:
	@scripts/build-times $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(BENCH_BUILD) $(RUN_BUILD)
