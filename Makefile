# A thin front for people; CMake does the work underneath.
BUILD      ?= build
ASAN_BUILD ?= build-asan
PREFIX     ?= /usr/local
DESTDIR    ?=
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_ARGS ?= --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all deps deps-musl deps-test build test test-plain test-sanitized test-load demo bench stress fuzz install uninstall package clean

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

# Tools some tests use but the build does not need: without them those tests skip, so they are
# installed when they can be. pytest, venv, node and npm run the client packages' tests and the
# recipes (tests/clients, tests/recipes); the --log tests read the log with python3's JSON parser.
deps-test:
	@scripts/install-deps.sh mandoc zsh pytest venv node npm || \
		echo "pidwarden: mandoc, zsh, pytest, venv, node or npm is not installable here; their tests will skip" >&2
	@scripts/install-deps.sh python3 || \
		echo "pidwarden: python3 is not installable here; the --log tests will fail" >&2

test-plain: build deps-test
	ctest --test-dir $(BUILD) $(CTEST_ARGS) -LE long

test-sanitized: deps deps-test
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPW_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) $(CTEST_ARGS) -LE long

# The release half three times in a row beside two busy processes per processor.
test-load: build deps-test
	@scripts/test-under-load.sh $(BUILD) 3

demo: build
	@scripts/demo.sh $(BUILD)/pidwarden

bench: build
	@bench/run.sh $(BUILD)

# Short and long forms one after another, verbose: each prints its seed and what it counted.
stress: build
	ctest --test-dir $(BUILD) --output-on-failure -L stress -V

fuzz:
	@tests/fuzz/run.sh

# The program, its manual page and its bash and zsh completions, under $(DESTDIR)$(PREFIX).
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Removes what `make install` puts under the same DESTDIR and PREFIX. The list comes from the
# install rules themselves (an install into a scratch directory), so no record of an earlier
# install is needed and none can be stale.
uninstall:
	@scratch=$$(mktemp -d) && \
	if ! DESTDIR="$$scratch" cmake --install $(BUILD) --prefix "$(PREFIX)" >/dev/null; then \
		rm -rf "$$scratch"; echo "uninstall: build $(BUILD) first (make build)" >&2; exit 1; \
	fi && \
	(cd "$$scratch" && find . ! -type d) | sed 's|^\.||' | while IFS= read -r f; do \
		if [ -e "$(DESTDIR)$$f" ] || [ -L "$(DESTDIR)$$f" ]; then \
			rm -f "$(DESTDIR)$$f" && echo "removed $(DESTDIR)$$f"; \
		fi; \
	done; \
	rm -rf "$$scratch"

# A Debian package of the same files under /usr: dpkg -i installs it, dpkg -r removes it.
package: build
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
