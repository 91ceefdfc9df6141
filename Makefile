# Thin wrapper over CMake. `make run ARGS="/C:30 /L:2000"` runs the benchmark
# in the current directory; `make test` builds and runs every test;
# `make test-windows` cross-builds for Windows and runs every test under wine.
BUILD ?= build
WINDOWS_BUILD ?= build-windows
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
ARGS ?=
CMAKE_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all configure build run test install package windows test-windows clean fuzz stress harden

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

# DESTDIR and PREFIX as usual: make install DESTDIR=/tmp/root PREFIX=/usr
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) $(if $(PREFIX),--prefix "$(PREFIX)")

# A Debian package from the native build and a zip from the Windows build,
# each left in its build directory.
package: build windows
	cd $(BUILD) && cpack
	cd $(WINDOWS_BUILD) && cpack

$(WINDOWS_BUILD)/CMakeCache.txt:
	cmake -S . -B $(WINDOWS_BUILD) $(GENERATOR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake

windows: $(WINDOWS_BUILD)/CMakeCache.txt
	cmake --build $(WINDOWS_BUILD)

# Now and then, about once in 2500 test processes here, wine ends one at its start
# with no output at all, before the test has run; such a test is run again,
# three times at most.
test-windows: windows
	.ci/with-wine $(WINDOWS_BUILD) \
	  ctest --test-dir $(WINDOWS_BUILD) --output-on-failure --timeout 120 -j $(JOBS) \
	    --repeat until-pass:3

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD)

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
