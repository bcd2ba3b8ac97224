# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test bench run clean check-includes

all: build

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@$(BUILD)/bench/velq_bench

# Only what running needs: the program, the stand-ins and the web bundle.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velq_run_deps
	@scripts/run-program $(BUILD)

# The modules include each other in the order of the README's layout section.
check-includes:
	@scripts/check-includes

clean:
	@rm -rf $(BUILD)
