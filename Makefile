# The two commands of the README: `make run FOLDER=<dir>` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: format format-check all deps packaging-deps configure build build-program run install uninstall deb test test-as-user soak test-sanitize test-asan test-tsan tidy bench fuzz clean windows-deps windows test-windows dist-windows

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja: | deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The program and its image plugin, without the tests.
build-program: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tovrin

run: build-program
	$(BUILD_DIR)/tovrin $(if $(FOLDER),"$(FOLDER)")

# The program, its data files, the image plugin, the manual page and the
# shell completions below PREFIX (staged below DESTDIR when given). The
# program finds its data files relative to its own place, so the prefix
# is not built into it.
PREFIX ?= /usr/local
install: configure
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_INSTALL_PREFIX="$(PREFIX)" >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tovrin
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR)

# What the last `make install` put in place, by its manifest.
uninstall:
	@test -f $(BUILD_DIR)/install_manifest.txt || { echo "uninstall: nothing installed from $(BUILD_DIR)"; exit 1; }
	xargs -d '\n' rm -f -- < $(BUILD_DIR)/install_manifest.txt
	sed -n 's|/[^/]*$$||p' $(BUILD_DIR)/install_manifest.txt | sort -u | grep '/tovrin$$' | xargs -r -d '\n' rmdir --ignore-fail-on-non-empty --

# Debian's packaging tools, needed only by `make deb`.
packaging-deps: deps
	@scripts/install-deps --packaging

# tovrin_<version>_amd64.deb, built by dpkg-buildpackage from debian/ on
# a copy of the sources, and checked by lintian.
deb: packaging-deps
	@JOBS=$(JOBS) scripts/make-deb

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The suite as the unprivileged user nobody (root ignores permissions, so
# a run as root alone hides what a normal user meets). ctest runs on a copy
# of the build tree that nobody owns, with the copy's paths in place of the
# originals, and with a home, temporary and cache folder of its own.
AS_USER_DIR ?= /tmp/tovrin-as-user
test-as-user: build
	@test "$$(id -u)" = 0 || { echo "test-as-user: run as root (it drops to nobody)"; exit 1; }
	rm -rf $(AS_USER_DIR)
	mkdir -p $(AS_USER_DIR)/home $(AS_USER_DIR)/tmp $(AS_USER_DIR)/cache
	cp -a $(BUILD_DIR) $(AS_USER_DIR)/build
	ln -s $(abspath data) $(AS_USER_DIR)/data  # the tests find the shipped files beside the build
	find $(AS_USER_DIR)/build -name '*.cmake' -exec sed -i 's|$(abspath $(BUILD_DIR))|$(AS_USER_DIR)/build|g' {} +
	chown -R 65534:65534 $(AS_USER_DIR)
	cd $(AS_USER_DIR)/build && env -i PATH="$$PATH" HOME=$(AS_USER_DIR)/home TMPDIR=$(AS_USER_DIR)/tmp \
		XDG_CACHE_HOME=$(AS_USER_DIR)/cache LANG=C.UTF-8 \
		setpriv --reuid=65534 --regid=65534 --clear-groups \
		ctest --output-on-failure -j $(JOBS)

# The hostile-world simulator over SEEDS seeds from SOAK_FIRST (the suite
# runs a fixed few), spread over JOBS processes; each failing seed prints its
# history, a shorter one that still fails, and how to replay it. A summary
# line per process, and the time, at the end.
SEEDS ?= 200
SOAK_FIRST ?= 100000
soak: build
	@echo "soak: $(SEEDS) seeds from $(SOAK_FIRST) over $(JOBS) processes"
	@rm -f $(BUILD_DIR)/soak-*.log; start=$$(date +%s); fail=0; pids=; per=$$(( ($(SEEDS) + $(JOBS) - 1) / $(JOBS) )); \
	for i in $$(seq 0 $$(( $(JOBS) - 1 ))); do \
		first=$$(( $(SOAK_FIRST) + i * per )); count=$$(( $(SEEDS) - i * per )); \
		[ $$count -gt $$per ] && count=$$per; [ $$count -le 0 ] && break; \
		TOVRIN_SIM_FIRST=$$first TOVRIN_SIM_SEEDS=$$count $(BUILD_DIR)/tovrin_e2e --gtest_filter=Simulator.Soak \
			> $(BUILD_DIR)/soak-$$i.log 2>&1 & pids="$$pids $$!"; \
	done; \
	for pid in $$pids; do wait $$pid || fail=1; done; \
	grep -h "seeds skipped" $(BUILD_DIR)/soak-*.log || true; \
	grep -h "^==== seed .*FAILED\|^==== replay" $(BUILD_DIR)/soak-*.log || true; \
	echo "soak: $(SEEDS) seeds in $$(( $$(date +%s) - start )) s, $$( [ $$fail = 0 ] && echo passed || echo FAILED; ) (logs: $(BUILD_DIR)/soak-*.log)"; \
	exit $$fail

# Address+undefined-behaviour sanitizers over every test (test-asan), thread
# sanitizer over the threaded parts (test-tsan).
test-sanitize: test-asan test-tsan

test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRIN_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRIN_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:suppressions=$(abspath tests/tsan.supp) ctest --output-on-failure -j $(JOBS) -R 'Thread|Spinner|Queue|Streaming|Worker|Run|OrderedWork'

# clang-format with the checked-in .clang-format over every C++ source
# (format rewrites them, format-check only says which differ; CI runs it).
FORMAT_SOURCES = git ls-files -z 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h'
format:
	@scripts/install-deps --tooling
	@$(FORMAT_SOURCES) | xargs -0 clang-format -i
format-check:
	@scripts/install-deps --tooling
	@$(FORMAT_SOURCES) | xargs -0 clang-format --dry-run -Werror

# clang-tidy with the checked-in .clang-tidy over every source in src/,
# compiled as the build compiles them (build/compile_commands.json).
tidy: configure
	run-clang-tidy -quiet -extra-arg=-Wno-unknown-warning-option -p $(BUILD_DIR) -j $(JOBS) '$(abspath src)/.*\.cpp$$'

# The benchmarks, built in Release into build-bench; bench/README.md says
# how each is run and what it measured.
bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIN_BUILD_BENCH=ON -DTOVRIN_BUILD_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-bench -j $(JOBS)

# Each libFuzzer target for FUZZ_SECONDS, from its seed inputs; a finding
# stops the run and leaves its input (crash-*, leak-*) in fuzz/findings.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = hash_cache state_file ignore_patterns normalize_name exif_orientation
fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
		-DTOVRIN_BUILD_FUZZ=ON -DTOVRIN_BUILD_TESTS=OFF -DTOVRIN_WITH_IMAGES=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS) $(addprefix --target fuzz_,$(FUZZ_TARGETS))
	mkdir -p fuzz/findings
	set -e; for t in $(FUZZ_TARGETS); do \
		mkdir -p build-fuzz/corpus/$$t; \
		echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
		build-fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -timeout=20 -rss_limit_mb=4096 \
			-artifact_prefix=fuzz/findings/$$t- build-fuzz/corpus/$$t fuzz/seeds/$$t; \
	done

# The cross compiler, wine and the Windows libraries (built once into a
# cache outside the tree; `scripts/windows-deps --print-dir` names it).
windows-deps: deps
	@JOBS=$(JOBS) scripts/windows-deps

# The Windows program and its test programs, cross-built into
# build-windows (tovrin.exe, tovrin_tests.exe, tovrin_e2e_windows.exe).
WINDOWS_BUILD_DIR ?= build-windows
windows: windows-deps
	@cmake -S . -B $(WINDOWS_BUILD_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
		-DTOVRIN_WINDOWS_DEPS="$$(scripts/windows-deps --print-dir)" $(CMAKE_FLAGS) >/dev/null
	nice -n 10 cmake --build $(WINDOWS_BUILD_DIR) -j $(JOBS)

# The Windows unit tests under wine (one wine start for the whole program),
# then tovrin.exe end to end under wine, driven by a Linux test program.
test-windows: windows build
	cd $(WINDOWS_BUILD_DIR) && WINEDEBUG=-all ctest --output-on-failure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target tovrin_wine_e2e
	TOVRIN_EXE=$(abspath $(WINDOWS_BUILD_DIR))/tovrin.exe $(BUILD_DIR)/tovrin_wine_e2e

# The release archive: tovrin.exe (one static program: ICU, its data and
# the C++ runtime inside) with VERSION, default_mirn_ignore, the Windows
# readme, the licence, the third-party notices and ICU's licence text, the
# texts with CR LF line ends.
WINDOWS_VERSION = $(shell cat data/VERSION)
WINDOWS_DIST = tovrin-$(WINDOWS_VERSION)-windows-x64
dist-windows: windows packaging-deps
	rm -rf $(WINDOWS_BUILD_DIR)/$(WINDOWS_DIST) $(WINDOWS_DIST).zip
	mkdir -p $(WINDOWS_BUILD_DIR)/$(WINDOWS_DIST)
	x86_64-w64-mingw32-strip -o $(WINDOWS_BUILD_DIR)/$(WINDOWS_DIST)/tovrin.exe $(WINDOWS_BUILD_DIR)/tovrin.exe
	cp data/VERSION data/default_mirn_ignore $(WINDOWS_BUILD_DIR)/$(WINDOWS_DIST)/
	set -e; icu_licence=$$(ls "$$(scripts/windows-deps --print-dir)"/icu/share/icu/*/LICENSE | head -n 1); \
	for f in docs/README-windows.txt:README-windows.txt LICENSE:LICENSE.txt THIRD-PARTY:THIRD-PARTY.txt \
		"$$icu_licence:LICENSE-ICU.txt"; do \
		sed 's/\r*$$/\r/' "$${f%%:*}" > $(WINDOWS_BUILD_DIR)/$(WINDOWS_DIST)/"$${f##*:}"; \
	done
	cd $(WINDOWS_BUILD_DIR) && zip -q -r $(abspath $(WINDOWS_DIST).zip) $(WINDOWS_DIST)
	@echo "$(WINDOWS_DIST).zip"

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz build-bench
