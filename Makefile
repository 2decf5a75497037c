# Thin wrapper around CMake: every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps configure build test demo install uninstall bench fuzz clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

demo: build
	@scripts/demo $(BUILD)

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX) --strip

uninstall:
	rm -f $(PREFIX)/bin/quillory

bench: build
	@bench/run $(BUILD)

fuzz: deps
	@scripts/fuzz

clean:
	rm -rf $(BUILD)
