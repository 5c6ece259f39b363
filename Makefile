# make test   install missing Debian packages, configure, build, run every test label
# make build  install, configure and build only
# make run    install, build and start the application (arrives with the application)
# make fuzz   build every fuzzer in fuzz/ with clang and run each for a minute (FUZZ_SECONDS=...)
# SANITIZE=address,undefined (or thread) builds with sanitizers into its own build folder.

SANITIZE ?=
BUILD_TYPE ?= RelWithDebInfo
comma := ,
BUILD_DIR ?= build$(if $(SANITIZE),-$(subst $(comma),-,$(SANITIZE)))
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: deps configure build test run fuzz clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTIRKO_SANITIZE=$(SANITIZE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@scripts/run-tests $(BUILD_DIR)

run: build
	@echo "The application is not part of the build yet; 'make test' builds and runs the libraries' tests."

fuzz:
	@fuzz/run $(or $(FUZZ_SECONDS),60)

clean:
	rm -rf build build-*
