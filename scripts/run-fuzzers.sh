#!/bin/sh
# Runs every libFuzzer target of a fuzz build: first each seed of fuzz/corpus/<name>/ once, then
# (SECONDS > 0) real fuzzing for that long. Each target's line gives the inputs it ran per second,
# as libFuzzer counted them in this run; a target that fails, replaying or fuzzing, or that runs
# fewer than MIN_RATE inputs a second (it cannot fuzz: a harness that waits or spins per input) is
# named at the end and fails the script. The corpus found is kept in BUILD/corpus/<name>/, a
# crash in BUILD/artifacts/<name>/, each run's libFuzzer output in BUILD/logs/<name>.log.
#   scripts/run-fuzzers.sh BUILD SECONDS MIN_RATE
set -u
build="$1" seconds="$2" min_rate="$3"
source_corpus="$(dirname "$0")/../fuzz/corpus"

failed=""
for target in "$build"/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name="${target##*/fuzz_}"
  log="$build/logs/$name.log"
  mkdir -p "$build/logs" "$build/corpus/$name" "$build/artifacts/$name"
  if ! "$target" -runs=0 -artifact_prefix="$build/artifacts/$name/" "$source_corpus/$name" > "$log" 2>&1; then
    tail -n 40 "$log"
    echo "== $name: a seed fails (whole output in $log, the input in $build/artifacts/$name/)"
    failed="$failed $name"
    continue
  fi
  if [ "$seconds" = 0 ]; then
    echo "== $name: every seed replays"
    continue
  fi
  # One input may take seconds on a loaded machine (a module on TCP answering step by step), never
  # half a minute.
  if ! "$target" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name/" "$build/corpus/$name" "$source_corpus/$name" \
      > "$log" 2>&1; then
    tail -n 40 "$log"
    echo "== $name: fails while fuzzing (whole output in $log, the input in $build/artifacts/$name/)"
    failed="$failed $name"
    continue
  fi
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "== $name: ${rate:-?} inputs/s, $runs inputs in $seconds s"
  if [ -z "$rate" ] || [ "$rate" -lt "$min_rate" ]; then
    echo "== $name: fewer than $min_rate inputs/s: a harness that cannot fuzz"
    failed="$failed $name"
  fi
done
if [ -n "$failed" ]; then
  echo "fuzz targets that failed:$failed"
  exit 1
fi
