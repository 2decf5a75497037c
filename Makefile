# Thin wrapper around CMake: every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all deps configure build test test-arm64 test-hosts sanitized demo package install uninstall bench fuzz clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DQUILLORY_WERROR=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Tests mostly wait on pipes and sockets, so run more of them than there are cores.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 8 ] && n=8; echo $$n)
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	TSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/tsan.supp:second_deadlock_stack=1

# The whole suite, then again under AddressSanitizer with UndefinedBehaviorSanitizer,
# then under ThreadSanitizer.
test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 300
	@$(MAKE) --no-print-directory sanitized SAN=address,undefined SAN_BUILD=$(BUILD)-asan
	@$(MAKE) --no-print-directory sanitized SAN=thread SAN_BUILD=$(BUILD)-tsan

sanitized: deps
	@echo "== tests under -fsanitize=$(SAN)"
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_WERROR=ON -DQUILLORY_SANITIZE=$(SAN) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	@$(SAN_ENV) ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 600

# The suite cross-built for arm64 and run in an emulated arm64 machine.
test-arm64:
	@JOBS=$(JOBS) scripts/test-arm64

# The command-line MCP hosts of tests/hosts/packages, each connected to quillory
# as README.md shows, each checked offline; their npm packages install on the first run.
test-hosts: configure
	@cmake --build $(BUILD) -j $(JOBS) --target quillory quillory_sample_outline >$(BUILD)/test-hosts-build.log 2>&1 || \
		{ cat $(BUILD)/test-hosts-build.log; exit 1; }
	@tests/hosts/run $(BUILD)

# Only what the demo runs, quietly: the build's output is shown when it fails.
DEMO_TARGETS = quillory quillory_demo quillory_sample_outline
demo: configure
	@echo "Building quillory and the sample knowledge base..."
	@cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS) >$(BUILD)/demo-build.log 2>&1 || \
		{ cat $(BUILD)/demo-build.log; exit 1; }
	@scripts/demo $(BUILD)

# The Debian package quillory_<version>_<arch>.deb, in $(PACKAGE_BUILD).
PACKAGE_BUILD ?= build-package
package: deps
	@cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLORY_PORTABLE=ON -DBUILD_TESTING=OFF \
		$(CMAKE_FLAGS) >/dev/null
	@cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target quillory quillory_manpage
	@cd $(PACKAGE_BUILD) && cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@ls $(PACKAGE_BUILD)/quillory_*.deb

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX) --strip

# Only the PREFIX given finds the file: the one `make install` was given.
uninstall:
	@if [ -e "$(PREFIX)/bin/quillory" ]; then rm -f "$(PREFIX)/bin/quillory" && echo "removed $(PREFIX)/bin/quillory"; \
	else echo "make uninstall: there is no $(PREFIX)/bin/quillory; pass the PREFIX that make install was given" >&2; exit 1; fi

bench: build
	@bench/run $(BUILD)

fuzz: deps
	@scripts/fuzz

# The build trees and the npm packages the tests and the benchmark installed
# (the next run installs them again from their lock files).
clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(PACKAGE_BUILD) build-arm64 build-release \
		tests/interop/node_modules bench/peer/node_modules
