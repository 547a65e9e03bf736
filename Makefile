# A thin front for people; CMake does the work underneath.
BUILD      ?= build
ASAN_BUILD ?= build-asan
PREFIX     ?= /usr/local
DESTDIR    ?=
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_ARGS ?= --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all deps deps-musl build test test-plain test-sanitized demo bench stress fuzz install uninstall package clean

all: build

deps:
	@scripts/install-deps.sh

# $(BUILD)/pidwarden is the release binary, static against musl (glibc when musl cannot be
# had, which the configuration says aloud); the tests in $(BUILD) run that very binary.
build: deps deps-musl
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

deps-musl:
	@scripts/install-deps.sh musl || \
		echo "pidwarden: musl-tools is not installable here; the binary is linked statically against glibc" >&2

# The whole suite twice: as built for release, then under AddressSanitizer and
# UndefinedBehaviorSanitizer. Long runs (the long stress form) are left to `make stress`.
test: test-plain test-sanitized

test-plain: build
	ctest --test-dir $(BUILD) $(CTEST_ARGS) -LE long

test-sanitized: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPW_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) $(CTEST_ARGS) -LE long

demo: build
	@scripts/demo.sh $(BUILD)/pidwarden

bench: build
	@bench/run.sh $(BUILD)

stress: build
	ctest --test-dir $(BUILD) --output-on-failure -L stress

fuzz:
	@tests/fuzz/run.sh

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall:
	@if [ -f $(BUILD)/install_manifest.txt ]; then \
		while read -r f; do rm -f "$$f" && echo "removed $$f"; done < $(BUILD)/install_manifest.txt; \
	else echo "nothing installed from $(BUILD)"; fi

package: build
	cd $(BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
