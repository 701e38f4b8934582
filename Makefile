# Every command a developer or CI needs. `make test` is the one CI runs.
.PHONY: deps build build-asan test run clean

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DQV_WERROR=ON

deps:
	@scripts/install-deps

# Release-like build with debug information: build/qvusbd (and the tests).
build: deps
	@cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build -j$(JOBS)

# The same code with AddressSanitizer and UndefinedBehaviorSanitizer, for the unit and process tests.
build-asan: deps
	@cmake -S . -B build-asan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j$(JOBS)

# Every suite: everything in the normal build, then unit and process tests under the sanitizers.
test: build build-asan
	ctest --test-dir build --output-on-failure -j$(JOBS)
	ctest --test-dir build-asan -L 'unit|process' --output-on-failure -j$(JOBS)

# The server in the foreground, logging to the terminal; config.ini is build/config.ini.
run: build
	build/qvusbd -r stdout $(ARGS)

clean:
	rm -rf build build-asan
