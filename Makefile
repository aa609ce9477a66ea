# make run  - install what is missing, build, start the server on ./data,
#             listening on 127.0.0.1 only
# make test - install what is missing, build, run every test
BUILD ?= build
DATA ?= $(CURDIR)/data
PORT ?= 4430
PG_PORT ?= 5433
JOBS ?= $(shell nproc)

.PHONY: all deps build run test sanitize-test bench-pg format format-check clean

all: build

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@ninja -C $(BUILD)

run: build
	@./scripts/run-server $(BUILD) $(DATA) $(PORT) $(PG_PORT)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize-test: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRIX_SANITIZE=ON >/dev/null
	@ninja -C build-asan
	@cd build-asan && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --output-on-failure -j $(JOBS)

# Kestrix next to a private PostgreSQL cluster (bench/vs_postgres.cpp); not
# part of the tests. Example: make bench-pg BENCH_PG_ARGS="--rows 100000 --seconds 1"
BENCH_PG_ARGS ?=
bench-pg: deps
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@ninja -C $(BUILD) vs_postgres
	@$(BUILD)/bench/vs_postgres $(BENCH_PG_ARGS)

format:
	@git ls-files --cached --others --exclude-standard '*.cpp' '*.h' | xargs clang-format -i

format-check:
	@git ls-files --cached --others --exclude-standard '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	@rm -rf $(BUILD) build-asan
