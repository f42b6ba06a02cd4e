# Set-up, build and test entry points. Every target installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test run clean

# Arguments for `make run`, e.g. make run ARGS="--db /tmp/x.db --pack kg".
# The knowledge-graph pack; add others with --pack.
ARGS ?= --pack kg

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: build
	./$(BUILD)/mcp/vantu-mcp $(ARGS)

clean:
	rm -rf $(BUILD)
