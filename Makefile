# Thin front door: the build itself is CMake + Ninja in build/.
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
# The builds of make test and make check-libcxx, which CI runs, treat warnings as errors;
# WERROR=OFF shows every warning of a build without stopping at the first file.
WERROR ?= ON

.PHONY: deps configure build run test bench clean install uninstall deb macos-bundle check-libcxx tsan fuzz corpus soak

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DQUILLMERE_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/quillmere-server $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	$(BUILD)/tests/quillmere-bench $(ARGS)

# The manifest is kept aside with DESTDIR in its paths: cmake --install rewrites
# install_manifest.txt on every run (the packaging tests do too), and uninstall must remove
# what make install wrote, wherever it went.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt > $(BUILD)/installed-files.txt

uninstall:
	cmake -DMANIFEST=$(BUILD)/installed-files.txt -P packaging/uninstall.cmake

deb: build
	bash scripts/install-deps --packaging
	cd $(BUILD) && cpack -G DEB
	bash scripts/check-deb $(BUILD)

macos-bundle: build
	bash scripts/macos-bundle $(BUILD)

# clang++ with libc++ catches much of what Apple's toolchain refuses, and clang's thread-safety
# analysis a shared member used without its lock; it builds everything and runs the common and
# core tests (the other tests link Debian C++ libraries that are built for libstdc++).
check-libcxx: deps
	bash scripts/install-deps --libcxx
	WERROR=$(WERROR) bash scripts/check-libcxx $(BUILD)-libcxx

# ThreadSanitizer (clang, libstdc++) in build-tsan over the engine and server tests, the service
# processes they start included; any race report fails it (scripts/tsan lists them at the end).
tsan: deps
	bash scripts/install-deps --tsan
	JOBS=$(JOBS) bash scripts/tsan $(BUILD)-tsan

# libFuzzer with ASan and UBSan in build-fuzz: every target runs FUZZ_SECONDS (default 60);
# FUZZ_TARGETS picks some ("make fuzz FUZZ_TARGETS=audio_reader FUZZ_SECONDS=10").
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: deps
	bash scripts/install-deps --fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash scripts/fuzz $(BUILD)-fuzz $(FUZZ_TARGETS)

# The damaged-file corpus: quillmere-convert with ASan and UBSan in build-asan converts a few
# hundred damaged sources to FLAC and DSF. Too long for make test (a second, sanitized build).
corpus: deps
	cmake -S . -B $(BUILD)-asan -G Ninja -DQUILLMERE_SANITIZE=ON
	cmake --build $(BUILD)-asan -j $(JOBS) --target quillmere-convert corpus_damaged_test
	cd $(BUILD)-asan && ctest -L corpus --output-on-failure --timeout 1800

# The service converting a queue while clients poll and browse; RSS, threads and open files of
# the process sampled every second (SOAK_TRACKS, SOAK_CLIENTS).
soak: build
	python3 scripts/soak $(BUILD)

clean:
	rm -rf $(BUILD)
