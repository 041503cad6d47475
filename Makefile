# Thin wrapper around CMake. `make` builds Release into build/.
BUILD     ?= build
SAN_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz harness runs for in `make fuzz`.
FUZZ_TIME ?= 30
PREFIX    ?= /usr/local
# The sanitizer build uses clang++ when it is there, so that CI compiles the
# code with both compilers.
SAN_CXX   ?= $(shell command -v clang++ 2>/dev/null || echo c++)
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# The interpreter the Python module is built for (Debian's, which has NumPy
# and SciPy, when it is there): `make python PYTHON=/path/to/python3` picks
# another.
PYTHON    ?= $(shell test -x /usr/bin/python3 && echo /usr/bin/python3 || command -v python3)
ifneq ($(PYTHON),)
  PYTHON_FLAGS = -DPython_EXECUTABLE=$(PYTHON)
endif
ifeq ($(CI),true)
  CMAKE_FLAGS += -DKORVAN_WERROR=ON
endif

MPI_BUILD ?= build-mpi

.PHONY: all build test demo sanitize fuzz fuzz-build install bench study clean mpi python python-test

all: build

build:
	cmake -S . -B $(BUILD) -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(PYTHON_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@bash examples/demo.sh $(BUILD)

# The Python package in $(BUILD)/python (PYTHONPATH=$(BUILD)/python imports
# it), and its pytest suite against the programs of the same build.
python:
	cmake -S . -B $(BUILD) -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) -DKORVAN_PYTHON=ON $(PYTHON_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target korvan_python korvan_learn korvan_classify

python-test: python
	PYTHONPATH=$(abspath $(BUILD))/python KORVAN_LEARN=$(abspath $(BUILD))/korvan_learn KORVAN_CLASSIFY=$(abspath $(BUILD))/korvan_classify \
	  $(PYTHON) -m pytest -q -p no:cacheprovider python/tests

# The sanitizers' runtime would have to be preloaded into the interpreter:
# the sanitized build leaves the Python module out.
sanitize:
	cmake -S . -B $(SAN_BUILD) -G "Unix Makefiles" -DCMAKE_CXX_COMPILER=$(SAN_CXX) -DCMAKE_BUILD_TYPE=Debug -DKORVAN_SANITIZE=ON -DKORVAN_BENCH=OFF -DKORVAN_PYTHON=OFF $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The harnesses start from the seeds under tests/fuzz/corpus (which hold the
# inputs of earlier findings too) and grow a working corpus in the build
# folder; a finding stops the run with the input saved beside it.
fuzz-build:
	cmake -S . -B $(FUZZ_BUILD) -G "Unix Makefiles" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVAN_FUZZ=ON -DKORVAN_TESTS=OFF -DKORVAN_BENCH=OFF -DKORVAN_PYTHON=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_TIME)

# korvan_learn_mpi beside the other programs (needs an MPI such as Debian's
# libopenmpi-dev), and the tests that run it under mpirun.
mpi:
	cmake -S . -B $(MPI_BUILD) -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DKORVAN_MPI=ON $(CMAKE_FLAGS)
	cmake --build $(MPI_BUILD) -j $(JOBS)
	cd $(MPI_BUILD) && ctest --output-on-failure -j $(JOBS) -L mpi

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

bench: build
	@bash bench/run.sh $(BUILD)

# The position-bias study behind docs/bias.png (Debian's python3-matplotlib;
# under a minute). STUDY_FLAGS=--quick runs the reduced check CI runs.
STUDY_FLAGS ?=
study: build
	/usr/bin/python3 tools/bias_study.py --build $(BUILD) --output docs/bias.png $(STUDY_FLAGS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(MPI_BUILD)
