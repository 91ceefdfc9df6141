# Thin aliases over CMake's presets; CONTRIBUTING.md's table lists the targets. Those
# that need Debian packages install the missing ones through
# .ci/install-missing when run as root, and otherwise name them with the
# apt-get line and stop; under sudo in one's own checkout only that is done as
# root (see AS_USER below).
#
# Each build directory's settings are a preset of CMakePresets.json, read by
# cmake --preset, cmake --build --preset and ctest --preset with or without
# make. PRESET picks one: default (build/), clang, sanitize or fuzz
# (build-PRESET/); the Windows targets take windows (build-windows/). Every
# target that builds configures its directory first, with the preset's
# settings and CMAKE_ARGS after them; the test targets add -DTORVIK_TESTS=ON.
PRESET ?= default
CMAKE_ARGS ?=
ifeq ($(origin BUILD),command line)
  $(error BUILD is the preset's build directory: PRESET=clang builds in build-clang, for instance)
endif
BUILD := $(if $(filter default,$(PRESET)),build,build-$(PRESET))
WINDOWS_BUILD := build-windows
# make run's options: the drive's figures, not the cache's, over a length
# whose passes take tens of ticks on a typical drive (20 ticks, for about
# 5 %, up to some 950 MB/s). The run's directory is the build directory.
ARGS ?= /D /L:1048576
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# cmake --build runs this many jobs with either generator, and the make under
# it keeps quiet about its directories.
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(JOBS)
MAKEFLAGS += --no-print-directory
# Ninja when it is there; a build directory keeps the generator it was first
# configured with.
export CMAKE_GENERATOR ?= $(shell command -v ninja >/dev/null 2>&1 && echo Ninja)
INSTALL_MISSING := .ci/install-missing

# The time stamps of the package come from the last commit, as Debian's
# reproducible builds take them.
ifeq ($(origin SOURCE_DATE_EPOCH),undefined)
  SOURCE_DATE_EPOCH := $(shell git log -1 --format=%ct 2>/dev/null)
endif
ifneq ($(SOURCE_DATE_EPOCH),)
  export SOURCE_DATE_EPOCH
endif

# What each target installs when it is missing: the preset's compiler (clang
# with its sanitizer runtimes for the presets that name clang++, g++
# otherwise; cmake/install_test.sh holds the two lists together), strace for
# a test that runs the program under it, python3 for the tests of
# torvik-report.
TEST_COMPILER := $(if $(filter clang sanitize fuzz,$(PRESET)),clang libclang-rt-14-dev,g++)
# What the program alone needs besides make: the compiler and CMake, which
# every target that configures installs first.
PROGRAM_PACKAGES := $(TEST_COMPILER) cmake
TEST_PACKAGES := $(PROGRAM_PACKAGES) libgtest-dev strace python3
# What some tests use besides, installed as root before the tests start (a
# plain user is told, and those tests skip): chromium for torvik-report's
# page, nbdkit, libnbd-bin, fuse3, e2fsprogs and btrfs-progs for the drive
# of known speed (tools/known-drive), nbdkit-plugin-python for its
# counterfeit (--fake), xfsprogs for the read check's xfs drive, and gdb for
# an assertion's break in a debugger.
TEST_EXTRA_PACKAGES := chromium nbdkit libnbd-bin fuse3 e2fsprogs btrfs-progs nbdkit-plugin-python \
  xfsprogs gdb
WINDOWS_PACKAGES := g++-mingw-w64-x86-64-posix cmake
WINDOWS_TEST_PACKAGES := $(WINDOWS_PACKAGES) googletest wine wine64
PACKAGE_PACKAGES := dpkg-dev file

# The targets that build, test or check, each made by one user throughout.
USER_GOALS := all configure program build run configure-tests test install-files package \
  package-windows windows test-windows fuzz stress harden format lint messages ci
.PHONY: $(USER_GOALS) install install-as-user uninstall clean

# Under sudo, in a checkout that belongs to the user who ran sudo, only what
# needs root is done as root: the packages a target names below are installed,
# and then the target is made again as that user (runuser), who builds and
# tests, so that no file in the checkout comes to belong to root. make install
# builds as the user and installs as root; make clean and make uninstall stay
# root's. The targets that run a script (ci, harden, lint, format, fuzz) name
# their packages only inside it: as the user they say which are missing. A
# checkout that root owns, or SUDO_USER= on the command line, keeps everything
# as root, and so does a SUDO_USER that is no account whose uid is SUDO_UID,
# which make then names. SUDO_USER and SUDO_UID are taken as text, never
# expanded by make ($(value)), and SUDO_USER goes to the shell only in single
# quotes (shell_quote); SUDO_UID is used only once it equals the checkout's
# owner, a number.
shell_quote = '$(subst ','\'',$(1))'
SUDO_NAME := $(call shell_quote,$(value SUDO_USER))
SUDO_ID := $(value SUDO_UID)
AS_USER :=
AS_OWNER :=
ifeq ($(shell id -u),0)
  ifneq ($(filter-out 0,$(SUDO_ID)),)
    ifeq ($(shell stat -c %u . 2>/dev/null),$(SUDO_ID))
      ifneq ($(value SUDO_USER),)
        ifeq ($(shell id -u -- $(SUDO_NAME) 2>/dev/null),$(SUDO_ID))
          AS_USER := runuser -u $(SUDO_NAME) --
          AS_OWNER := $(SUDO_ID):$(shell id -g -- $(SUDO_NAME))
        else
          $(warning SUDO_USER '$(value SUDO_USER)' is no account whose uid is SUDO_UID $(SUDO_ID): making everything as root)
        endif
      endif
    endif
  endif
endif
# Root in a checkout of another user's that keeps the target root's
# (SUDO_USER=, or a SUDO_USER that is no account of SUDO_UID) makes it in a
# make of its own (ROOT_HANDS_BACK= on its command line; a make that a test
# runs finds it in its environment only), then hands what that made in the
# checkout back to the checkout's owner, so that the owner's own make goes on
# there: every file root made or changed since, by its status change time.
# make -n shows the target's own commands.
HAND_BACK :=
ifeq ($(shell id -u)$(AS_USER)$(filter command,$(origin ROOT_HANDS_BACK)),0)
  # (MAKEFLAGS begins with make's one-letter options, when it has any.)
  ifeq ($(findstring n,$(filter-out -%,$(firstword $(MAKEFLAGS)))),)
    HAND_BACK := $(filter-out 0:%,$(shell stat -c %u:%g . 2>/dev/null))
  endif
endif
PACKAGES_configure := $(PROGRAM_PACKAGES)
PACKAGES_program := $(PROGRAM_PACKAGES)
PACKAGES_run := $(PROGRAM_PACKAGES)
PACKAGES_build := $(PROGRAM_PACKAGES)
PACKAGES_all := $(PROGRAM_PACKAGES)
PACKAGES_install-files := $(PROGRAM_PACKAGES)
PACKAGES_configure-tests := $(TEST_PACKAGES)
PACKAGES_test := $(TEST_PACKAGES) $(TEST_EXTRA_PACKAGES)
PACKAGES_stress := $(TEST_PACKAGES)
PACKAGES_messages := python3
PACKAGES_package := $(PROGRAM_PACKAGES) $(PACKAGE_PACKAGES)
PACKAGES_windows := $(WINDOWS_PACKAGES)
PACKAGES_package-windows := $(WINDOWS_PACKAGES)
PACKAGES_test-windows := $(WINDOWS_TEST_PACKAGES)

ifneq ($(AS_USER),)
$(USER_GOALS):
	@$(if $(PACKAGES_$@),$(INSTALL_MISSING) $(PACKAGES_$@))
	@echo 'Under sudo: making $@ as '$(SUDO_NAME)', who owns this checkout'
	@$(AS_USER) $(MAKE) $@

install-as-user:
	@$(INSTALL_MISSING) $(PROGRAM_PACKAGES)
	@echo 'Under sudo: building as '$(SUDO_NAME)', who owns this checkout, and installing as root'
	@$(AS_USER) $(MAKE) install-files
else ifneq ($(HAND_BACK),)
$(USER_GOALS):
	@stamp=$$(mktemp) && status=0 && { $(MAKE) $@ ROOT_HANDS_BACK= || status=$$?; } && \
	  echo 'As root in a checkout of another user'\''s: handing what $@ made here back to its owner, $(HAND_BACK)' && \
	  find . -user 0 -cnewer "$$stamp" -exec chown -h $(HAND_BACK) {} + ; \
	  rm -f "$$stamp"; exit $$status
else

all: build

# A fresh machine has neither the compiler nor CMake: as root they are
# installed here, and a plain user is told the apt-get line.
configure:
	@$(INSTALL_MISSING) $(PROGRAM_PACKAGES)
	cmake --preset $(PRESET) $(CMAKE_ARGS)

# The program alone: a C++17 compiler, CMake and make are all it needs.
program: configure
	cmake --build --preset $(PRESET) --target torvik

# Everything the build directory has: the tests too, when GoogleTest was found.
build: configure
	cmake --build --preset $(PRESET)

run: program
	./$(BUILD)/torvik $(BUILD)/ $(ARGS)

# The packages the tests need, and a build directory that has them.
configure-tests:
	@$(INSTALL_MISSING) $(TEST_PACKAGES)
	cmake --preset $(PRESET) -DTORVIK_TESTS=ON $(CMAKE_ARGS)

# $(call with_skip_reasons,DIRECTORY,CTEST COMMAND): ctest shows why a test
# failed but not why one skipped itself, so .ci/skip-reasons names each
# skipped test of DIRECTORY with its reason after the run, pass or fail, and
# the run's status is ctest's.
define with_skip_reasons
status=0; $(2) || status=$$?; .ci/skip-reasons $(1); exit $$status
endef

test: configure-tests
	@$(INSTALL_MISSING) --optional $(TEST_EXTRA_PACKAGES)
	cmake --build --preset $(PRESET)
	@$(call with_skip_reasons,$(BUILD),ctest --preset $(PRESET) -j $(JOBS))

install-files: configure
	cmake --build --preset $(PRESET) --target torvik torvik_documents

# The Debian package from the native build: $(BUILD)/torvik_1.0_amd64.deb.
# CPack makes the package's directories under the umask, so it gets 022.
package: configure
	@$(INSTALL_MISSING) $(PACKAGE_PACKAGES)
	cmake --build --preset $(PRESET)
	cd $(BUILD) && umask 022 && cpack -G DEB

# The Windows zip from the cross build: $(WINDOWS_BUILD)/torvik-1.0-win64.zip.
package-windows: windows
	cd $(WINDOWS_BUILD) && cpack -G ZIP

windows:
	@$(INSTALL_MISSING) $(WINDOWS_PACKAGES)
	cmake --preset windows $(CMAKE_ARGS)
	cmake --build --preset windows

test-windows:
	@$(INSTALL_MISSING) $(WINDOWS_TEST_PACKAGES)
	cmake --preset windows -DTORVIK_TESTS=ON $(CMAKE_ARGS)
	cmake --build --preset windows
	@$(call with_skip_reasons,$(WINDOWS_BUILD),.ci/with-wine $(WINDOWS_BUILD) ctest --preset windows -j $(JOBS))

# The program under random command lines: STRESS_RUNS of them from
# STRESS_SEED, by default the stress test's own.
stress: configure-tests
	cmake --build --preset $(PRESET) --target torvik_stress
	TORVIK_STRESS_RUNS=$(STRESS_RUNS) TORVIK_STRESS_SEED=$(STRESS_SEED) ./$(BUILD)/torvik_stress

# The libFuzzer harnesses (clang), each for FUZZ_TIME seconds.
FUZZ_TIME ?= 900
fuzz:
	bash fuzz/run $(FUZZ_TIME)

# Static analysis, the sanitizer suite, the stress test and bounded fuzzing;
# STEPS picks some of lint, sanitize, stress, fuzz and report.
harden:
	bash .ci/harden $(STEPS)

# torvik-report's copy of the program's failures, banner and usage text,
# written again from src/gen/messages.def and src/program_texts.def; the test
# gen_messages fails while the committed copy differs.
messages:
	@$(INSTALL_MISSING) python3
	python3 tools/gen_messages.py tools/torvik_report/messages.py

# Every C++ file git tracks, formatted in place by clang-format 14 with
# .clang-format; make lint fails on any file that differs.
format:
	.ci/format

# clang-tidy, cppcheck and the format check, on the Linux and the Windows
# sources, and pyflakes3 and shellcheck on the scripts: the lint step of make
# harden.
lint:
	bash .ci/harden lint

# What continuous integration runs, each step timed: the fleet test, the tests
# with g++ and clang, the Windows tests under wine, the packages from fresh
# clones, and make harden.
ci:
	.ci/run
endif

# DESTDIR and PREFIX as usual: make install DESTDIR=/tmp/root PREFIX=/usr.
# The program is installed stripped; make uninstall with the same DESTDIR and
# PREFIX removes what make install put there, directories it made included
# (a record for each place installed to, in $(BUILD)/installed/).
# Under sudo the record of the install, which root wrote in the build
# directory, is handed to the user (to the checkout's owner where root keeps
# the target, as with SUDO_USER=). A place the user may not write is named
# first, with sudo and PREFIX=$HOME/.local as the ways out.
install: $(if $(AS_USER),install-as-user,install-files)
	@bash cmake/writable-prefix.sh $(call shell_quote,$(DESTDIR)) $(call shell_quote,$(PREFIX)) $(BUILD)
	cmake -DACTION=install -DBUILD=$(BUILD) -DPREFIX=$(call shell_quote,$(PREFIX)) -P cmake/install-tree.cmake
	$(if $(AS_OWNER)$(HAND_BACK),find $(BUILD) -user 0 -exec chown -h $(or $(AS_OWNER),$(HAND_BACK)) {} +)

uninstall:
	cmake -DACTION=uninstall -DBUILD=$(BUILD) -DPREFIX=$(call shell_quote,$(PREFIX)) -P cmake/install-tree.cmake

clean:
	rm -rf $(BUILD) $(WINDOWS_BUILD)
