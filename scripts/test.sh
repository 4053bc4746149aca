#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test. QZ_SANITIZE=address|thread selects a
# sanitizer build in its own folder. Ends with the time each step took, so every change shows its cost.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
times=()
step() { times+=("$1 $(( SECONDS - mark )) s"); mark=$SECONDS; }
report() {
  local joined=""
  for t in "${times[@]}"; do joined+="$t, "; done
  echo "test.sh: ${joined}total $(( SECONDS - started )) s"
}
harnesses=""
finish() {
  # A failed build leaves no installer running behind the script (nor a half-installed program).
  if [ -n "$harnesses" ]; then wait "$harnesses" || true; fi
  report
}
trap finish EXIT
mark=$SECONDS

bash scripts/setup.sh packages
step set-up
# Only the tests run the harness programs: their downloads go on while the build takes the cores.
bash scripts/setup.sh harnesses &
harnesses=$!
san="${QZ_SANITIZE:-}"
# A folder of the tests' own (a sanitizer build in one of its own), batched for a one-shot build. Its libraries
# and daemon compile at -Og, as the test programs do: the whole run has to fit in 25 minutes on two cores, and
# the libraries cost 0.6 of their -O2 compile there (-O1: 0.74). The tests must pass at -Og and at the -O2 the
# daemon ships with: QZ_TEST_OPTIMIZE=-O2 builds them as `scripts/serve.sh` ships them (an empty value: the
# build type's -O2).
if [ -n "$san" ]; then build="build-$san"; else build="build-test"; fi
opt="${QZ_TEST_OPTIMIZE--Og}"
# Without line tables (a tenth of the compile); a sanitizer's reports keep theirs.
if [ -n "$san" ]; then lines=ON; else lines=OFF; fi
cmake -S . -B "$build" -G Ninja -DQZ_SANITIZE="$san" -DQZ_OPTIMIZE="$opt" -DQZ_LINE_TABLES="$lines" -DQZ_BUILD_TESTS=ON \
  -DQZ_UNITY=ON >/dev/null
# One compile per core: a batch of 128 sources takes up to 6 GB, and ninja's default of two more jobs
# than cores gains nothing on a compile-bound build but the memory of two more. (The build's own pool also
# keeps to what the memory holds.)
cmake --build "$build" -j "$(nproc)"
step build
wait "$harnesses"
harnesses=""
step "harness installs (after the build)"
cd "$build"
# Most tests wait on processes, sockets and the disk: as many jobs as ninja runs (two more than the cores)
# keep the cores busy. The tests that keep a core busy each (the harness programs', the fuzz runs) take one
# of the "cores" slots this spec gives, so no more of them than cores run at once.
printf '{"version":{"major":1,"minor":0},"local":[{"cores":[{"id":"0","slots":%d}]}]}\n' "$(nproc)" >ctest-cores.json
ctest --output-on-failure -j "$(( $(nproc) + 2 ))" --resource-spec-file ctest-cores.json
step tests
