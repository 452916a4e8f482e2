# Thin wrapper over CMake, so that a newcomer needs only two commands:
#   make run    build every program (not the tests) and start the shell ferlo from build/bin
#   make test   build both configurations (normal, sanitizers) and run every test in each
#   make bench  build the release configuration (build-release/) and time the programs with
#               bench/run; make bench-quick is a short smoke run of the same
JOBS   ?= $(shell nproc)
WERROR ?= OFF

.PHONY: all configure run test test-normal test-sanitize valgrind release bench bench-quick clean

all: configure
	cmake --build --preset default -j $(JOBS)

configure:
	cmake --preset default -DWERROR=$(WERROR)

# Only the programs: a machine without GoogleTest can still build them and start the shell.
run: configure
	cmake --build --preset default -j $(JOBS) --target programs
	./build/bin/ferlo.x

test: test-normal test-sanitize

test-normal: all
	ctest --preset default -j $(JOBS)

test-sanitize:
	cmake --preset sanitize -DWERROR=$(WERROR)
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

# The whole suite once more with every run of our programs under valgrind's memcheck, following
# their children: a memory error shows on the program's standard error and in its exit status, so
# the test that saw it fails.
valgrind: all
	HARNESS_VALGRIND=1 ctest --preset default -j $(JOBS)

release:
	cmake --preset release -DWERROR=$(WERROR)
	cmake --build --preset release -j $(JOBS)

bench: release
	bench/run

bench-quick: release
	bench/run --quick

clean:
	rm -rf build build-sanitize build-release
