#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each one in turn for SECONDS (default 60)
# from its seed corpus in fuzz/corpus/<target>/. New inputs go to a scratch folder, never into
# the committed corpus. A crash, sanitizer report, broken invariant, hang or leak fails the run;
# its input is kept under the scratch folder and named on the output.
#
#   bash fuzz/run.sh [SECONDS] [TARGET...]
#
# ORVANE_FUZZ_BUILD_DIR picks another build folder (default: the preset's build/fuzz);
# ORVANE_FUZZ_WORK another scratch folder (default: a new temporary one, removed when all pass).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "fuzz: SECONDS must be a number of seconds, not '$seconds'" >&2
  exit 2
fi
# libFuzzer takes 0 as "no limit": here it means no run at all.
if [ "$seconds" -eq 0 ]; then
  echo "fuzz: skipped (0 seconds)"
  exit 0
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=()
  for f in fuzz/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

build=${ORVANE_FUZZ_BUILD_DIR:-build/fuzz}
jobs=$(nproc)
if [ -n "${ORVANE_FUZZ_BUILD_DIR:-}" ]; then
  cmake --preset fuzz -B "$build" >/dev/null
  cmake --build "$build" --target orvane_fuzzers -j "$jobs"
else
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
fi

work=${ORVANE_FUZZ_WORK:-$(mktemp -d "${TMPDIR:-/tmp}/orvane-fuzz.XXXXXX")}

# What the target printed between "Running: FILE" and "Executed FILE", at FILE's last run in LOG.
verdict_of() {  # FILE LOG
  awk -v f="$1" '$0 == "Running: " f {on = 1; b = ""; next} on && index($0, "Executed " f) == 1 {on = 0; last = b; next} on {b = b $0 "\n"} END {printf "%s", last}' "$2"
}

# An input must give the same verdict run alone as after every other input of the corpus (a target
# that keeps its model machine from one input to the next restores it in between). Replays the
# corpus in one process with a sample of it again at the end, then each sampled input in a process
# of its own, and compares what the target printed for them (ORVANE_FUZZ_VERBOSE).
replay_check() {
  local bin=$1 dir=$2 out=$3
  local files=() sample=() f
  for f in "$dir"/*; do [ -f "$f" ] && files+=("$f"); done
  [ ${#files[@]} -gt 0 ] || return 0
  local step=$(( ${#files[@]} / 10 + 1 )) i
  for (( i = 0; i < ${#files[@]}; i += step )); do sample+=("${files[i]}"); done
  ORVANE_FUZZ_VERBOSE=1 "$bin" -runs=1 -detect_leaks=0 "${files[@]}" "${sample[@]}" >"$out/replay-all.txt" 2>&1 || return 1
  for f in "${sample[@]}"; do
    ORVANE_FUZZ_VERBOSE=1 "$bin" -runs=1 -detect_leaks=0 "$f" >"$out/replay-one.txt" 2>&1 || return 1
    local alone after
    alone=$(verdict_of "$f" "$out/replay-one.txt")
    after=$(verdict_of "$f" "$out/replay-all.txt")
    if [ "$alone" != "$after" ]; then
      echo "fuzz: $f gives another result after the rest of the corpus than alone" >&2
      printf 'alone:\n%b\nafter the corpus:\n%b\n' "$alone" "$after" >&2
      return 1
    fi
  done
}
passed=0
failed=0
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  seeds="fuzz/corpus/$t"
  if [ ! -x "$bin" ] || [ ! -d "$seeds" ]; then
    echo "fuzz: $t: no such target or seed corpus" >&2
    failed=$((failed + 1))
    continue
  fi
  mkdir -p "$work/$t/corpus" "$work/$t/artifacts"
  log="$work/$t/log.txt"
  echo "== fuzz $t (${seconds}s)"
  # -timeout: one input taking this long is a hang; -rss_limit_mb: the model's pool is bounded by
  # the targets, so more than this is a leak or runaway growth.
  if "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 \
       -artifact_prefix="$work/$t/artifacts/" "$work/$t/corpus" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
    cov=$(grep -o 'cov: [0-9]*' <<<"$done_line" || grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
    ft=$(grep -o 'ft: [0-9]*' <<<"$done_line" || true)
    if replay_check "$bin" "$work/$t/corpus" "$work/$t"; then
      echo "fuzz $t: ${runs:-?} executions (${rate:-?}/s), ${cov:-cov: ?}, ${ft:-ft: ?}, no finding, replays alike"
      passed=$((passed + 1))
    else
      echo "fuzz $t: FAILED: an input replays differently alone (logs in $work/$t)"
      failed=$((failed + 1))
    fi
  else
    echo "fuzz $t: FAILED; the log follows (inputs kept in $work/$t/artifacts)"
    grep -v -E '^(#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|INITED)|INFO:)' "$log" | tail -60
    ls -1 "$work/$t/artifacts" 2>/dev/null | sed "s|^|  $work/$t/artifacts/|"
    failed=$((failed + 1))
  fi
done

if [ "$failed" -eq 0 ] && [ -z "${ORVANE_FUZZ_WORK:-}" ]; then rm -rf "$work"; fi
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
