# make run   installs what is missing, builds, starts quellstow (on Xvfb when there is no display)
# make test  installs what is missing, builds, runs every test
# make bench builds and runs the benchmarks
# make package  builds a signed release in build/release (KEY=<minisign secret key>, BASE_URL=<https address>)
# make install  installs the built programs for this user (~/.local/lib/quellstow, PREFIX=~/.local)
BUILD ?= build
JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local
VERSION = $(shell sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $(BUILD)/CMakeCache.txt)

.PHONY: deps build run test bench package install clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-app $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@cmake --build $(BUILD) --target bench

package: build
	@scripts/package --build $(BUILD) $(if $(KEY),--key $(KEY)) $(if $(BASE_URL),--base-url $(BASE_URL))

install: build
	@$(BUILD)/install_package "$$(scripts/package --build $(BUILD) --out $(BUILD)/install --unsigned)" \
	  $(VERSION) $(PREFIX)

clean:
	rm -rf $(BUILD)
