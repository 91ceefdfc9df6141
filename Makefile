# Thin wrapper over CMake. `make run ARGS="/C:30 /L:2000"` runs the benchmark
# in the current directory; `make test` builds and runs every test.
BUILD ?= build
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
ARGS ?=
CMAKE_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all configure build run test clean fuzz stress harden

all: build

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_ARGS)

configure: $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD)

run: build
	./$(BUILD)/torvik $(ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# The program under random command lines; STRESS_RUNS and STRESS_SEED.
STRESS_RUNS ?= 3000
STRESS_SEED ?= 1994
stress: build
	TORVIK_STRESS_RUNS=$(STRESS_RUNS) TORVIK_STRESS_SEED=$(STRESS_SEED) ./$(BUILD)/torvik_stress

# The libFuzzer harnesses (clang), each for FUZZ_TIME seconds.
FUZZ_TIME ?= 900
fuzz:
	bash fuzz/run $(FUZZ_TIME)

# Static analysis, the sanitizer suite, the stress test and bounded fuzzing;
# STEPS picks some of lint, sanitize, stress and fuzz.
harden:
	bash .ci/harden $(STEPS)
