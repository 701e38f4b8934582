# Every command a developer or CI needs. `make test` is the one CI runs.
.PHONY: deps build build-asan build-fuzz vm-image deb install test fuzz run demo demo-stop bench soak clean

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

# libFuzzer targets (clang), instrumented with AddressSanitizer and UndefinedBehaviorSanitizer.
build-fuzz: deps
	@cmake -S . -B build-fuzz $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON \
		-DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-fuzz -j$(JOBS)

# The virtual appliance's kernel and initramfs (downloaded once into .cache/vm).
vm-image: deps
	@tests/vm/prepare-image >/dev/null

# The Debian packages qvusbd, qvusb and qvrelay in build-deb/, built from a copy of the tree, then
# lintian and systemd-analyze on them (scripts/make-deb).
deb: deps
	@JOBS=$(JOBS) scripts/make-deb

# The binaries, man pages, systemd units and bash completion below PREFIX; DESTDIR stages them.
PREFIX ?= /usr/local
install: build
	@DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# The packages (make deb and its checks), then every suite: everything in the normal build (the
# appliance suites included), the unit and process tests again under the sanitizers, and the
# fuzz-smoke runs (replay of the saved corpus, then a short fuzzing run).
test: build build-asan build-fuzz vm-image
	@JOBS=$(JOBS) scripts/run-tests

# Fuzz one target for longer: make fuzz TARGET=config_file_fuzz SECONDS=600
TARGET ?= config_file_fuzz
SECONDS ?= 300
fuzz: build-fuzz
	@mkdir -p build-fuzz/fuzz/work/$(TARGET)
	build-fuzz/$(TARGET) -max_total_time=$(SECONDS) -timeout=10 -artifact_prefix=build-fuzz/ \
		build-fuzz/fuzz/work/$(TARGET) fuzz/corpus/$(TARGET)

# The server in the foreground, logging to the terminal; config.ini is build/config.ini. Where the
# processor reports no serial, in a mount namespace that gives it one (scripts/run-server).
run: build
	@scripts/run-server $(ARGS)

# The virtual appliance with its USB devices and qvusbd, left running; `make demo-stop` ends it.
demo: build vm-image
	@tests/vm/demo start

demo-stop:
	@tests/vm/demo stop

# The appliance's stick read through qvusbd against the same stick read straight through usbfs,
# side by side in one boot (never part of `make test`).
bench: build vm-image
	@bench/run-appliance

# Connection churn against a freshly built server, then its threads, memory and descriptors
# (never part of `make test`): make soak SECONDS=90 [SOAK_ARGS='--set MaxConnections=32'].
# SECONDS is shared with `make fuzz`, whose default does not apply here: the soak's own is 90.
SOAK_SECONDS = $(if $(filter file,$(origin SECONDS)),90,$(SECONDS))
soak: build
	@build/soak --server build/qvusbd --seconds $(SOAK_SECONDS) $(SOAK_ARGS)

clean:
	rm -rf build build-asan build-fuzz build-deb
