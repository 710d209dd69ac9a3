# make run   installs what is missing, builds, starts quellstow (on Xvfb when there is no display)
# make test  installs what is missing, builds, runs every test
# make busy-test  make test's tests under a CPU hog (stress-ng, 4 workers a core); BUSY=compile
#            loads the machine with compiler jobs instead (the sanitizer tree built over and over
#            in $(BUILD)-busy, BUSY_JOBS jobs)
# make bench builds and runs the benchmarks
# make package  builds a signed release in build/release (KEY=<minisign secret key>, BASE_URL=<https address>)
# make install  installs the built programs for this user (~/.local/lib/quellstow, PREFIX=~/.local)
# make check builds the C++ tests with ASan+UBSan (clang, in $(SAN_BUILD)), runs the unit and
#            desktop tests once and each fuzz target for CHECK_FUZZ_SECONDS
# make fuzz  runs each fuzz target for FUZZ_SECONDS (new inputs go to $(SAN_BUILD)/fuzz-corpus)
BUILD ?= build
SAN_BUILD ?= build-san
JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local
VERSION = $(shell sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(BUILD)/CMakeCache.txt)
FUZZ_SECONDS ?= 300
CHECK_FUZZ_SECONDS ?= 10
FUZZ_TARGETS = $(basename $(notdir $(wildcard fuzz/*.cpp)))
# The sanitizer build is unoptimised with line tables only: a clean build takes about half the
# time it takes at -O2, and the reports' stack traces still name files and lines.
SAN_FLAGS ?= -O0 -gline-tables-only
SAN_TARGETS ?= quellstow_tests quellstow_platform_tests quellstow_run_tests desktop_tests desktop_companion_tests \
  desktop_placement_tests desktop_island_tests fuzz_targets
# Every process of the run (the test binaries, and the quellstow and quellstow-run they start,
# whose output the tests may not show) writes its sanitizer reports into SAN_REPORTS; any
# report there fails the check. Leaks are checked at exit (quellstow itself ends with _Exit).
# tests/sanitizers/ holds the suppressions of reports from other libraries, each with its reason.
SAN_REPORTS = $(abspath $(SAN_BUILD))/sanitizer-reports
SAN_ENV = ASAN_OPTIONS=abort_on_error=1:log_path=$(SAN_REPORTS)/asan \
  LSAN_OPTIONS=print_suppressions=0:suppressions=$(CURDIR)/tests/sanitizers/lsan.supp \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(SAN_REPORTS)/ubsan:suppressions=$(CURDIR)/tests/sanitizers/ubsan.supp

.PHONY: deps build programs run test busy-test bench package install clean san-build check fuzz

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# The two programs (the page is built into quellstow), no test.
programs: deps
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target quellstow quellstow-run

run: programs
	@scripts/run-app $(BUILD)

# make test with every core kept busy by a CPU hog (stress-ng, 4 workers a core) meanwhile:
# the suite must pass on a machine doing other work. BUSY_WORKERS picks another number.
# BUSY=compile keeps the machine compiling instead (scripts/busy-test --compile).
busy-test: build
	@scripts/busy-test $(if $(filter compile,$(BUSY)),--compile) $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@cmake --build $(BUILD) --target bench

package: build
	@scripts/package --build $(BUILD) $(if $(KEY),--key $(KEY)) $(if $(BASE_URL),--base-url $(BASE_URL))

install: build
	@$(BUILD)/install_package "$$(scripts/package --build $(BUILD) --out $(BUILD)/install --unsigned)" \
	  $(VERSION) $(PREFIX)
san-build: deps
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DQS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
	  "-DCMAKE_C_FLAGS_DEBUG=$(SAN_FLAGS)" "-DCMAKE_CXX_FLAGS_DEBUG=$(SAN_FLAGS)" >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS) --target $(SAN_TARGETS)

check: san-build
	@rm -rf $(SAN_REPORTS) && mkdir -p $(SAN_REPORTS)
	@cd $(SAN_BUILD) && $(SAN_ENV) ctest -L 'unit|desktop' --output-on-failure -j $(JOBS); rc=$$?; \
	  if [ -n "$$(ls -A $(SAN_REPORTS))" ]; then \
	    cat $(SAN_REPORTS)/*; echo "check: sanitizer reports (kept in $(SAN_REPORTS))"; exit 1; \
	  fi; exit $$rc
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(CHECK_FUZZ_SECONDS)

# Each target runs from its seeds in fuzz/corpus/NAME plus what earlier runs found; a crash
# stops the run with the input saved as $(SAN_BUILD)/crash-*: make it a regression test.
fuzz: SAN_TARGETS = fuzz_targets
fuzz: san-build
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(SAN_BUILD)/fuzz-corpus/$$t; \
	  log=$(SAN_BUILD)/fuzz-$$t.log; \
	  if ! $(SAN_BUILD)/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096 -print_final_stats=1 \
	      -artifact_prefix=$(SAN_BUILD)/ $(SAN_BUILD)/fuzz-corpus/$$t fuzz/corpus/$$t >$$log 2>&1; then \
	    tail -n 60 $$log; echo "fuzz $$t: FAILED (input saved under $(SAN_BUILD)/)"; exit 1; \
	  fi; \
	  echo "fuzz $$t: $(FUZZ_SECONDS) s, $$(grep -o 'number_of_executed_units: *[0-9]*' $$log | grep -o '[0-9]*$$') runs, \
	peak $$(grep -o 'peak_rss_mb: *[0-9]*' $$log | grep -o '[0-9]*$$') MB"; \
	done

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
