# Thin wrapper over CMake, so that a newcomer needs only two commands:
#   make run    build everything and start the shell ferlo from build/bin
#   make test   build both configurations (normal, sanitizers) and run every test in each
JOBS   ?= $(shell nproc)
WERROR ?= OFF

.PHONY: all run test test-normal test-sanitize valgrind clean

all:
	cmake --preset default -DWERROR=$(WERROR)
	cmake --build --preset default -j $(JOBS)

run: all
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

clean:
	rm -rf build build-sanitize
