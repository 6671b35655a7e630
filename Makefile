# Set-up and everyday commands. `make demo` and `make test` install what they need first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PYTHON ?= /usr/bin/python3
CMAKE_ARGS ?=

export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps configure build demo test bench clean

all: build

deps:
	bash scripts/install-deps

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython3_EXECUTABLE=$(PYTHON) $(CMAKE_ARGS)

configure: $(BUILD_DIR)/CMakeCache.txt

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	./$(BUILD_DIR)/examples/soravel_demo
	./$(BUILD_DIR)/examples/position_step_circle
	./$(BUILD_DIR)/examples/dual_arm_stream
	./$(BUILD_DIR)/examples/acceleration_circle
	./$(BUILD_DIR)/examples/balance_biped
	./$(BUILD_DIR)/examples/biped_balance
	PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) examples/velocity_loop.py
	PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) examples/free_base_com.py
	PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) examples/acceleration_loop.py

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2; done
	PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) bench/python_solve_overhead.py --build $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
