# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test bench run clean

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

clean:
	@rm -rf $(BUILD)
