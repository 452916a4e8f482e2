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
# their children; any error it finds fails the target and is printed.
valgrind: all
	rm -rf build/valgrind && mkdir -p build/valgrind
	HARNESS_VALGRIND=$(CURDIR)/build/valgrind ctest --preset default -j $(JOBS)
	@if find build/valgrind -type f -size +0 | grep -q .; then \
	    echo "valgrind found errors:"; cat build/valgrind/*.log; exit 1; \
	fi; echo "valgrind: no error in $$(ls build/valgrind | wc -l) processes"

clean:
	rm -rf build build-sanitize
