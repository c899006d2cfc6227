# Thin front door: the build itself is CMake + Ninja in build/.
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: deps configure build run test bench clean install uninstall deb macos-bundle check-libcxx

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja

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

# clang++ with libc++ catches much of what Apple's toolchain refuses; it builds everything and
# runs the core tests (the other tests link Debian C++ libraries that are built for libstdc++).
check-libcxx: deps
	bash scripts/install-deps --libcxx
	bash scripts/check-libcxx $(BUILD)-libcxx

clean:
	rm -rf $(BUILD)
