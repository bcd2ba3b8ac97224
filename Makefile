# The two commands of the README: `make run` and `make test`.
# `make test SANITIZE=address,undefined` or `SANITIZE=thread` builds into its own folder with
# those sanitizers and runs the C++ suites only. `make format` applies .clang-format, `make
# check` runs the source checks.
SANITIZE ?=
ifeq ($(SANITIZE),)
BUILD ?= build
else
ifneq ($(findstring thread,$(SANITIZE)),)
BUILD ?= build-tsan
else
BUILD ?= build-asan
endif
endif
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

ifneq ($(SANITIZE),)
SANITIZE_FLAGS := -fsanitize=$(SANITIZE) -fno-omit-frame-pointer
ifneq ($(findstring undefined,$(SANITIZE)),)
# Undefined behaviour fails the test that meets it instead of only printing.
SANITIZE_FLAGS += -fno-sanitize-recover=undefined
endif
override CMAKE_FLAGS += "-DCMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" "-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZE_FLAGS)" \
	"-DCMAKE_SHARED_LINKER_FLAGS=$(SANITIZE_FLAGS)"
# Left out under sanitizers, by ctest label: `webengine` (Chromium, inside Qt WebEngine or
# Debian's, does not run under ASan or TSan), `npm` (the web suites), `cross` (the Windows
# cross-compile), `wine` (the Windows test program under Wine), `python` (the stand-in
# service's suite) and `package` (the Debian package and its checks): no C++ of ours built with
# the sanitizers runs there.
# The sanitizers' options and suppressions (scripts/sanitizers) come from ctest itself.
TEST_ARGS := -LE '^(webengine|npm|cross|python|wine|package)$$'
BUILD_TARGETS := --target velq_tests velq_credential_tests standin_core standin_core_tests
endif

# Where the Node.js is found when the system's is too old for the bundler: scripts/setup fetches
# one into the build tree, and every npm run below (and CMake's) has it first on PATH.
export PATH := $(abspath $(BUILD))/node/node_modules/.bin:$(PATH)

# C++ sources that the format check covers.
FORMAT_FILES = $(shell git ls-files 'src/*.cpp' 'src/*.hpp' 'tools/*.cpp' 'tools/*.hpp' \
	'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'bench/*.hpp')

.PHONY: all setup configure build test bench run clean format check check-format check-includes check-reach package

all: build

setup:
	@scripts/setup $(BUILD)

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS) $(BUILD_TARGETS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(TEST_ARGS)

# The Debian package of the program, in the build folder (cmake/install.cmake).
package: build
	@cd $(BUILD) && cpack -G DEB

# The seeded models with fresh seeds, RUNS times each (`make test` runs fixed seeds only): the
# in-memory desktop proxy model, its run on the real tools and the YAML samples. Prints each
# seed that fails with the line that repeats it, and fails when one did.
RUNS ?= 50
EXPLORED := Desktops/DesktopProxyModel.*:Desktops/DesktopProxyRealModel.*:CoreYamlFidelity.*
.PHONY: explore
explore: build
	@cd $(BUILD) && ctest -R yaml_oracle_build >/dev/null || { echo "explore: the YAML oracle did not build"; exit 1; }; \
	failed=0; for i in $$(seq $(RUNS)); do \
	  out=$$(VELQ_PROXY_SEED=random VELQ_YAML_SEED=random tests/velq_tests --gtest_filter='$(EXPLORED)' \
	    --gtest_brief=1 2>&1); \
	  if [ $$? -ne 0 ]; then failed=1; \
	    echo "$$out" | grep -E '^\[  FAILED  \]' | sort -u; \
	    echo "$$out" | grep -oE 'VELQ_[A-Z]+_SEED=[0-9]+ repeats it' | sort -u | sed 's/^/failing seed: /'; \
	  fi; \
	done; \
	echo "explore: $(RUNS) runs of fresh seeds, $$( [ $$failed -eq 0 ] && echo none failed || echo some failed, see above)"; \
	exit $$failed

bench: build
	@$(BUILD)/bench/velq_bench

# The whole program's figures, each beside its floor (scripts/bench-app); MINUTES=1 for a quick run.
ROUNDS ?= 3
MINUTES ?= 10
.PHONY: bench-app
bench-app: build
	@scripts/bench-app $(BUILD) $(ROUNDS) --minutes $(MINUTES)

# Only what running needs: the program, the stand-ins and the web bundle.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velq_run_deps
	@scripts/run-program $(BUILD)

format: setup
	@echo $(FORMAT_FILES) | xargs -n 50 -P $(JOBS) clang-format -i

check-format: setup
	@echo $(FORMAT_FILES) | xargs -n 50 -P $(JOBS) clang-format --dry-run -Werror

# Every source check; each is its own target so that one can be run alone.
check: check-format check-includes check-reach

# The modules include each other in the order of the README's layout section.
check-includes:
	@scripts/check-includes

# Every command of the dispatcher and every emitted event is reached by some test.
check-reach:
	@scripts/check-reach

clean:
	@rm -rf $(BUILD)
