# Set-up, build and test entry points. Every target installs what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test test-sanitize run clean

# Arguments for `make run`, e.g. make run ARGS="--db /tmp/x.db --pack kg".
# None by default: the default database (~/.vantu/vantu-graph.db) with all seven packs.
ARGS ?=

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The database, runtime, request, MCP, graph-index and knowledge-pack tests under
# AddressSanitizer with UndefinedBehaviorSanitizer, then the tests that run threads
# (log queue, reader pool, writer lock, batches, background work, kept work buffers) under
# ThreadSanitizer; each in its own build folder, building only the test programs they run.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SANITIZE_FLAGS ?= -G Ninja -DVANTU_BUILD_BENCH=OFF $(CMAKE_FLAGS)
ASAN_TARGETS = db_tests runtime_tests request_tests mcp_tests vamana_tests pack_knowledge_tests
ASAN_LABELS = ^(db|runtime|request|mcp|vamana|pack_knowledge)$$
# Fault tests that count thousands of writes, wait for a 100,000-entry reply, time waits between
# servers against the clock or time an exit with 100,000 audit events queued; too slow under ASan
# (they run in the plain suite).
ASAN_SKIP = Fault\.HostileInputIsAnsweredAndTheServerStaysUp|WriteFaultTest\.KilledServersLeaveEveryRecordIndexed|WriteFaultTest\.AnUnreadStandardErrorStallsNoWriter|MultiProcessTest\.LinkWaitsBehindAboutOneBatch|LockedExitTest\.EveryAuditEventNotWrittenIsCountedInTheLog
TSAN_TARGETS = types_tests db_tests runtime_tests mcp_tests pack_memory_tests pack_knowledge_tests inference_tests
TSAN_TESTS = ^Log\.|PoolTest|OperationGate\.|AuditQueue\.|WriterLockTest|Concurrent|Migrations\.PoolsOpening|OpsTest\.NoteGetsTextRowAndOneVectorPerRegisteredModel|Dispatch\.|JsonRpc\.|RequestTool\.|FileServerTest\.|VerbHandlers\.|MemoryWarmup\.|VamanaTest\.|SearchWithGraphTest\.|KnowledgeSearchTest\.PlantedNeedles|KeptWorkBuffers\.|WorkBufferPool\.|BackgroundWorkerStop\.

test-sanitize: deps
	cmake -S . -B $(ASAN_BUILD) $(SANITIZE_FLAGS) -DVANTU_SANITIZE=address
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target $(ASAN_TARGETS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:fast_unwind_on_malloc=0 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -L '$(ASAN_LABELS)' -E '$(ASAN_SKIP)' --output-on-failure -j $(JOBS) --timeout 600
	cmake -S . -B $(TSAN_BUILD) $(SANITIZE_FLAGS) -DVANTU_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 \
	  ctest -R '$(TSAN_TESTS)' --output-on-failure -j $(JOBS) --timeout 600

run: build
	./$(BUILD)/mcp/vantu-mcp $(ARGS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
