# make test   install missing Debian packages (the tests' too), configure, build, run every test label
# make build  install (the tests' packages too), configure and build only
# make run    install only what the app needs, build and start the application (its icon in the
#             panel, its popover at start)
# make fuzz   build every fuzzer in fuzz/ with clang and run each for a minute (FUZZ_SECONDS=...)
# SANITIZE=address,undefined (or thread) builds with sanitizers into its own build folder.

SANITIZE ?=
BUILD_TYPE ?= RelWithDebInfo
comma := ,
BUILD_DIR ?= build$(if $(SANITIZE),-$(subst $(comma),-,$(SANITIZE)))
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: deps configure build test run fuzz clean

# Which lists of scripts/deps.txt `deps` installs; `make run` takes only the app's.
DEPS_LISTS := test
run: DEPS_LISTS :=

deps:
	@scripts/install-deps$(if $(DEPS_LISTS), $(DEPS_LISTS))

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTIRKO_SANITIZE=$(SANITIZE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@scripts/run-tests $(BUILD_DIR)

# A packet tunnel named by TIRKO_PACKET_TUNNEL inside the build folder (the simulator) is built too.
RUN_TUNNEL_TARGET := $(if $(filter $(abspath $(BUILD_DIR))/%,$(abspath $(TIRKO_PACKET_TUNNEL))),$(notdir $(TIRKO_PACKET_TUNNEL)))

run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tirko $(RUN_TUNNEL_TARGET)
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display here: start 'make run' inside a desktop session (or try 'xvfb-run -a make run', from Debian's xvfb package)."; exit 1; fi
	@$(BUILD_DIR)/src/tirko

fuzz:
	@fuzz/run $(or $(FUZZ_SECONDS),60)

clean:
	rm -rf build build-*
