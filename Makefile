# The two commands that do everything: `make demo` and `make test`.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
DAYS ?= 7
SEED ?= 1
MUTANTS ?= 600

.PHONY: all deps host asan target target-debug demo test test-host test-asan test-target test-fuzz fuzz soak bench mutate mutate-changed dist clean

all: host target

deps:
	@sh scripts/install-deps.sh

host: deps
	@cmake --preset host >/dev/null
	@cmake --build --preset host -j $(JOBS)

asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)

target: deps
	@cmake --preset target >/dev/null
	@cmake --build --preset target -j $(JOBS)

# The target build for the debugger: unstripped, unoptimised, under qemu.
target-debug: deps
	@cmake --preset target-debug >/dev/null
	@cmake --build --preset target-debug -j $(JOBS)

demo: host
	@sh scripts/demo.sh

test-host: host target
	@sh scripts/test_tmp.sh clear build/host/tmp
	ctest --preset host -j $(JOBS); status=$$?; \
	  sh scripts/test_tmp.sh check build/host/tmp || status=1; exit $$status

test-asan: asan target
	@sh scripts/test_tmp.sh clear build/asan/tmp
	ctest --preset asan -j $(JOBS); status=$$?; \
	  sh scripts/test_tmp.sh check build/asan/tmp || status=1; exit $$status

test-target: target target-debug
	@sh scripts/test_tmp.sh clear build/target/tmp
	ctest --preset target -j $(JOBS); status=$$?; \
	  sh scripts/test_tmp.sh check build/target/tmp || status=1; exit $$status
	@sh scripts/test_tmp.sh clear build/target-debug/tmp
	ctest --preset target-debug -j $(JOBS); status=$$?; \
	  sh scripts/test_tmp.sh check build/target-debug/tmp || status=1; exit $$status

test: test-host test-asan test-target test-fuzz

# Every fuzz target for FUZZ_SECONDS; make test runs each for a short while.
fuzz: deps
	@JOBS=$(JOBS) sh scripts/fuzz.sh $(FUZZ_SECONDS)

test-fuzz: deps
	@JOBS=$(JOBS) sh scripts/fuzz.sh 15

dist: target
	@python3 scripts/make_dist.py --bin build/target/bin --source . \
	  --page build/target/page/quorvel-report.html --out dist/quorvel-1.8.zip

# DAYS of virtual time with seeded random events and the invariants checked.
soak: host
	@build/host/bin/soak --days $(DAYS) --seed $(SEED)

# MUTANTS sampled mutants of the shipped code, judged by the suites in scratch
# copies of the tree; writes docs/mutation.md. Not part of make test (slow).
mutate: deps
	@python3 scripts/mutate.py --sample $(MUTANTS) --seed $(SEED) --jobs $(JOBS)

# Every mutant of the lines this branch changed since it left BASE (and of
# what is not committed yet), of the plug-ins, the receiver and quorvel-report, by every
# judge; fails while one is left that no test kills and no judgement covers.
# Run it before a submission. Writes build/mutate/changed-*.md.
BASE ?= main
mutate-changed: deps
	@python3 scripts/mutate.py --changed $(BASE) --jobs $(JOBS); a=$$?; \
	python3 scripts/mutate.py --part receiver --changed $(BASE) --jobs $(JOBS) || a=1; \
	python3 scripts/mutate.py --part report --changed $(BASE) --jobs $(JOBS) && exit $$a

# The cost table of docs/performance.md: callgrind counts, sizes, speed.
bench: deps
	@sh scripts/bench.sh

clean:
	rm -rf build dist
