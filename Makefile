# Quick start: `make demo` builds everything and plays a sample match with the
# recorder loaded; `make test` builds and runs every test.
MAKEFLAGS += --no-print-directory
BUILD ?= build
JOBS ?= $(shell nproc)
# `make HOST=/path/to/server` pins libsvr.so to that server build (kept for
# later runs of make); `make HOST=` unpins it.
ifneq ($(origin HOST),undefined)
CMAKE_ARGS += -DSVR_HOST=$(if $(HOST),$(abspath $(HOST)),)
endif

.PHONY: all deps build demo test bench clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
