# Thin wrapper over CMake. `make run` builds the program and times the drive
# under the build directory with a 1 GiB file (/D); `make run ARGS="/C:30
# /L:2000"` runs those options there instead; `make test` builds and runs
# every test; `make test-windows` cross-builds for Windows and runs every test
# under wine; `make format` formats the C++ files, `make lint` checks them, and
# `make ci` runs what continuous integration runs. Targets that need Debian
# packages install the missing ones through .ci/install-missing when run as
# root, and otherwise name them with the apt-get line and stop.
BUILD ?= build
WINDOWS_BUILD ?= build-windows
# make run's options: the drive's figures, not the cache's, over a length
# whose passes take tens of ticks on a typical drive (20 ticks, for about
# 5 %, up to some 950 MB/s). The run's directory is the build directory.
ARGS ?= /D /L:1048576
# CMAKE_ARGS reach CMake only when make configures a build directory: when it
# is not configured yet (no CMakeCache.txt, or no build file beside it after a
# configure that failed or was cut short), and, for make test and make stress,
# when its cache says it was configured without the tests; that configure sets
# -DTORVIK_TESTS=ON and CMAKE_ARGS over the settings the cache holds, and keeps
# its generator. Any other time they are not passed on: a configured directory keeps
# its settings until cmake -B DIR -D... changes them or the directory is
# removed. make test and make stress also read them each time, to choose the
# compiler packages to install. The Windows build takes only its toolchain file.
CMAKE_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# cmake --build runs this many jobs with either generator, and the make under
# it keeps quiet about its directories.
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)
MAKEFLAGS += --no-print-directory
# Ninja when it is there. A build directory keeps the generator of its first
# configure.
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
INSTALL_MISSING := .ci/install-missing

# The time stamps of the package come from the last commit, as Debian's
# reproducible builds take them.
ifeq ($(origin SOURCE_DATE_EPOCH),undefined)
  SOURCE_DATE_EPOCH := $(shell git log -1 --format=%ct 2>/dev/null)
endif
ifneq ($(SOURCE_DATE_EPOCH),)
  export SOURCE_DATE_EPOCH
endif

# What each target installs when it is missing. make test takes clang, with
# its sanitizer runtimes, when CMAKE_ARGS names it; strace serves a test that
# runs the program under it, python3 the tests of torvik-report.
TEST_COMPILER := $(if $(findstring clang,$(CMAKE_ARGS)),clang libclang-rt-14-dev,g++)
TEST_PACKAGES := $(TEST_COMPILER) cmake libgtest-dev strace python3
WINDOWS_PACKAGES := g++-mingw-w64-x86-64-posix cmake
WINDOWS_TEST_PACKAGES := $(WINDOWS_PACKAGES) googletest wine wine64
PACKAGE_PACKAGES := dpkg-dev file

# $(call configure,DIRECTORY,CMAKE ARGUMENTS[,tests]): configure DIRECTORY
# unless a configure of it finished; with "tests", also when it has no tests
# yet (GoogleTest came after its first configure, or they were left out). A
# configure that fails takes its cache and build file with it, so that the
# next make configures afresh instead of failing on a half-made directory.
define configure
if [ ! -f $(1)/build.ninja ] && [ ! -f $(1)/Makefile ]; then rm -f $(1)/CMakeCache.txt; fi; \
if [ ! -f $(1)/CMakeCache.txt ] $(if $(3),|| ! grep -qx 'TORVIK_TESTS_BUILT:INTERNAL=ON' $(1)/CMakeCache.txt); then \
  cmake -S . -B $(1) $$([ -f $(1)/CMakeCache.txt ] || echo '$(GENERATOR)') $(2) $(if $(3),-DTORVIK_TESTS=ON) || \
    { rm -f $(1)/CMakeCache.txt $(1)/build.ninja $(1)/Makefile; exit 1; }; \
fi
endef

.PHONY: all configure program build run configure-tests test install uninstall package \
  package-windows windows test-windows clean fuzz stress harden format lint ci

all: build

configure:
	@$(call configure,$(BUILD),$(CMAKE_ARGS))

# The program alone: a C++17 compiler, CMake and make are all it needs.
program: configure
	cmake --build $(BUILD) --target torvik

# Everything the build directory has: the tests too, when GoogleTest was found.
build: configure
	cmake --build $(BUILD)

run: program
	./$(BUILD)/torvik $(BUILD)/ $(ARGS)

# The packages the tests need, and a build directory that has them.
configure-tests:
	@$(INSTALL_MISSING) $(TEST_PACKAGES)
	@$(call configure,$(BUILD),$(CMAKE_ARGS),tests)

test: configure-tests
	cmake --build $(BUILD)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# DESTDIR and PREFIX as usual: make install DESTDIR=/tmp/root PREFIX=/usr.
# The program is installed stripped; make uninstall with the same DESTDIR and
# PREFIX removes what make install put there, directories it made included.
install: configure
	cmake --build $(BUILD) --target torvik torvik_documents
	cmake -DACTION=install -DBUILD=$(BUILD) -DPREFIX="$(PREFIX)" -P cmake/install-tree.cmake

uninstall:
	cmake -DACTION=uninstall -DBUILD=$(BUILD) -DPREFIX="$(PREFIX)" -P cmake/install-tree.cmake

# The Debian package from the native build: $(BUILD)/torvik_1.0_amd64.deb.
# CPack makes the package's directories under the umask, so it gets 022.
package: configure
	@$(INSTALL_MISSING) $(PACKAGE_PACKAGES)
	cmake --build $(BUILD)
	cd $(BUILD) && umask 022 && cpack -G DEB

# The Windows zip from the cross build: $(WINDOWS_BUILD)/torvik-1.0-win64.zip.
package-windows: windows
	cd $(WINDOWS_BUILD) && cpack -G ZIP

windows:
	@$(INSTALL_MISSING) $(WINDOWS_PACKAGES)
	@$(call configure,$(WINDOWS_BUILD),-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake)
	cmake --build $(WINDOWS_BUILD)

# Now and then, about once in 2500 test processes here, wine ends one at its start
# with no output at all, before the test has run; such a test is run again,
# three times at most.
test-windows:
	@$(INSTALL_MISSING) $(WINDOWS_TEST_PACKAGES)
	@$(call configure,$(WINDOWS_BUILD),-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake,tests)
	cmake --build $(WINDOWS_BUILD)
	.ci/with-wine $(WINDOWS_BUILD) \
	  ctest --test-dir $(WINDOWS_BUILD) --output-on-failure --timeout 120 -j $(JOBS) \
	    --repeat until-pass:3

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD)

# The program under random command lines; STRESS_RUNS and STRESS_SEED.
STRESS_RUNS ?= 3000
STRESS_SEED ?= 1994
stress: configure-tests
	cmake --build $(BUILD) --target torvik_stress
	TORVIK_STRESS_RUNS=$(STRESS_RUNS) TORVIK_STRESS_SEED=$(STRESS_SEED) ./$(BUILD)/torvik_stress

# The libFuzzer harnesses (clang), each for FUZZ_TIME seconds.
FUZZ_TIME ?= 900
fuzz:
	bash fuzz/run $(FUZZ_TIME)

# Static analysis, the sanitizer suite, the stress test and bounded fuzzing;
# STEPS picks some of lint, sanitize, stress and fuzz.
harden:
	bash .ci/harden $(STEPS)

# Every C++ file git tracks, formatted in place by clang-format 14 with
# .clang-format; make lint fails on any file that differs.
format:
	.ci/format

# clang-tidy, cppcheck and the format check: the lint step of make harden.
lint:
	bash .ci/harden lint

# What continuous integration runs, each step timed: the fleet test, the tests
# with g++ and clang, the Windows tests under wine, the packages from fresh
# clones, and make harden.
ci:
	.ci/run
