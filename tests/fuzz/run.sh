#!/usr/bin/env bash
# Runs every fuzz target of a SELVARIN_FUZZ build for a bounded time, seeded from the committed
# corpus. New inputs go to a scratch corpus in the build directory (the committed one is never
# written); a crash, a leak or a broken property fails the run and leaves the input under
# <build>/fuzz-artifacts/ to be added to corpus/<target>/ with the fix.
#   [FUZZ_JOBS=N] tests/fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [TARGET...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
seconds="${2:-20}"
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json ingest restore topology tokenizer)

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# FUZZ_JOBS targets run at a time (default 1): each runs on one thread, so with as many cores each
# gets the same time as alone. Each batch's results follow in the order of the targets.
jobs="${FUZZ_JOBS:-1}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || jobs=1

fuzz_one() {
  local t="$1"
  local work="$build/fuzz-corpus/$t"
  local artifacts="$build/fuzz-artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  # One worker; inputs up to 4 kB; 2 GB of memory and 10 s per input before a case counts as a
  # finding. The entropic scheduler is off: with the engine's large coverage maps its bookkeeping
  # took more time than the inputs. The work corpus comes first so libFuzzer writes there, not
  # into tests/.
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=2048 -entropic=0 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$work" "$here/corpus/$t" >"$build/fuzz-$t.log" 2>&1
}

status=0
for ((first = 0; first < ${#targets[@]}; first += jobs)); do
  batch=("${targets[@]:first:jobs}")
  pids=()
  for t in "${batch[@]}"; do
    echo "fuzz_$t: ${seconds}s"
    fuzz_one "$t" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    t="${batch[$i]}"
    log="$build/fuzz-$t.log"
    if ! wait "${pids[$i]}"; then
      echo "fuzz_$t FAILED; the log: $log"
      tail -n 60 "$log"
      status=1
    else
      echo -n "fuzz_$t: "
      grep -E "^stat::(number_of_executed_units|new_units_added)" "$log" | tr '\n' ' ' || true
      echo
    fi
  done
done
exit $status
