# Thin wrapper over CMake, so that a newcomer needs only two commands:
#   make run    build every program (not the tests), quietly, and start the shell ferlo in build/bin;
#               exit ends it and leaves you in the sources again (from the shell, they are ../..)
#   make test   build both configurations (normal, sanitizers) and run every test in each: the
#               progress, each failure with its output, and CTest's summary; every test's whole
#               output is kept in Testing/Temporary/LastTest.log of each build folder
#   make bench  build the release configuration (build-release/) and time the programs with
#               bench/run; make bench-quick is a short smoke run of the same
# JOBS is how many compilations and tests run at once: the number of cores unless set.
JOBS   ?= $(shell nproc)
WERROR ?= OFF

# The builds run make again (CMake's makefiles) in each folder: without this, every one of those
# runs says "Entering directory" and "Leaving directory".
MAKEFLAGS += --no-print-directory
# A quiet build: one line per program built, by the name a learner runs (NAME.x in build/bin);
# osserva's library of stages, and the target that gathers the programs, are no programs. The
# compiler's messages go to standard error and are all kept; pipefail lets a failed build fail
# the rule through the filter.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c
QUIET := | sed -u -n -e '/Built target \(programs\|lessons\|osserva_model\)$$/d' -e 's/^\[ *[0-9]*%\] Built target \(.*\)/built \1/p'

.PHONY: all configure run test test-normal test-sanitize valgrind release bench bench-quick clean scenes

all: configure
	@cmake --build --preset default -j $(JOBS) $(QUIET)

# CMake's own messages go to standard output and are left out; its warnings, errors and notices
# (a missing GoogleTest) go to standard error and stay.
configure:
	@command -v cmake > /dev/null || { echo "make: cmake is not installed (Debian package cmake)" >&2; exit 1; }
	@command -v g++ > /dev/null || command -v c++ > /dev/null || \
	    { echo "make: no C++ compiler is installed (Debian package g++)" >&2; exit 1; }
	@cmake --preset default -DWERROR=$(WERROR) > /dev/null

# Only the programs: a machine without GoogleTest can still build them and start the shell. It
# starts in build/bin, beside karsk.x, as the pages run the programs. The nine are built first and
# the shell starts at once, while osserva, most of what there is to compile, builds beside it into
# a log of its own (its messages would land in the shell's session); once the shell has ended, make
# waits for that build and says how it went. The build in the background ignores the terminal's
# Ctrl-C, as every background command of a shell without job control does.
run: configure
	@cmake --build --preset default -j $(JOBS) --target lessons $(QUIET)
	@cmake --build --preset default -j $(JOBS) --target osserva > build/osserva-build.log 2>&1 & osserva=$$!; \
	echo "osserva.x builds meanwhile (its messages: build/osserva-build.log)"; \
	echo "ferlo.x in build/bin (the sources are ../..; exit leaves the shell and goes back to them)"; \
	(cd build/bin && ./ferlo.x); shell=$$?; \
	if wait $$osserva; then echo "built osserva"; \
	else echo "osserva.x did not build: see build/osserva-build.log" >&2; [ $$shell -ne 0 ] || shell=1; fi; \
	exit $$shell

# Both halves run whatever the first gave, so that a failure in one does not hide the other's
# report; the end says which failed, and the status is a failure if either did.
test:
	@normal=passed; sanitize=passed; \
	$(MAKE) test-normal || normal=failed; \
	$(MAKE) test-sanitize || sanitize=failed; \
	echo "make test: the normal build's tests $$normal, the sanitizer build's tests $$sanitize"; \
	[ $$normal = passed ] && [ $$sanitize = passed ]

# --progress: on a terminal one line that counts the tests; failures and the summary as usual.
test-normal: all
	@echo "testing build/ (every test's output: build/Testing/Temporary/LastTest.log)"
	@ctest --preset default -j $(JOBS) --progress

test-sanitize:
	@cmake --preset sanitize -DWERROR=$(WERROR) > /dev/null
	@cmake --build --preset sanitize -j $(JOBS) $(QUIET)
	@echo "testing build-sanitize/ (every test's output: build-sanitize/Testing/Temporary/LastTest.log)"
	@ctest --preset sanitize -j $(JOBS) --progress

# The whole suite once more with every run of our programs under valgrind's memcheck, following
# their children: a memory error shows on the program's standard error and in its exit status, so
# the test that saw it fails.
valgrind: all
	HARNESS_VALGRIND=1 ctest --preset default -j $(JOBS)

# osserva held against the kernel on random scenes for SECONDS seconds (60 unless set), but for
# the shapes that tests/scenes/known.txt names: each disagreement is printed with its seed and its
# scene shrunk to the fewest operations that still disagree (the shrinking adds to the time). Every process of it runs under bounds of memory and file size that the test sets
# itself; the scenes' own time is bounded by osserva's --timeout.
SECONDS ?= 60
scenes: all
	@OSSERVA_SCENES_SECONDS=$(SECONDS) build/tests/osserva_scenes_test --gtest_filter='OsservaScenesByHand.*'

release:
	cmake --preset release -DWERROR=$(WERROR)
	cmake --build --preset release -j $(JOBS)

bench: release
	bench/run

bench-quick: release
	bench/run --quick

clean:
	rm -rf build build-sanitize build-release
