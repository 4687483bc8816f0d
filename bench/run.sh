#!/usr/bin/env bash
# Every benchmark in one run: builds what they need, runs each one, then prints a summary table
# of the figures and ratios each measured against its peer. See bench/README.md.
#
#   bash bench/run.sh          host benchmarks, then the QEMU download, SHA-256 and start-up benchmarks
#   bash bench/run.sh --host   host benchmarks only (no EFI build, no QEMU)
#   bash bench/run.sh --large  only the recovery of a 4.5 GiB image on QEMU (opt-in: about 10 minutes,
#                              a 12 GiB guest and 5 GiB of scratch disk)
#
# Build trees: build/bench-host (host preset, optimised, with debug info for profilers) and
# build/bench-efi (efi preset); BENCH_HOST_BUILD and BENCH_EFI_BUILD override them. The output of
# each benchmark goes to the terminal and to LOGS/NAME.log (LOGS: the host tree's bench/logs).
# Exit status 1 when any benchmark failed; the others still run.
set -uo pipefail
cd "$(dirname "$0")/.."

host_only=0
large=0
for arg in "$@"; do
  case "$arg" in
    --host) host_only=1 ;;
    --large) large=1 ;;
    *) echo "usage: bash bench/run.sh [--host | --large]" >&2; exit 2 ;;
  esac
done
if [ "$host_only" -eq 1 ] && [ "$large" -eq 1 ]; then
  echo "usage: bash bench/run.sh [--host | --large]" >&2
  exit 2
fi

host_build=${BENCH_HOST_BUILD:-build/bench-host}
efi_build=${BENCH_EFI_BUILD:-build/bench-efi}
jobs=$(nproc)

bash scripts/install-deps.sh || exit 1

# The benchmarks time the product's code: build it as the image is built, optimised. (With
# --large the host tree only keeps the logs.)
cmake --preset host -B "$host_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
if [ "$large" -eq 0 ]; then
  host_targets=(bench_sha256 bench_verify bench_recovery_memory)
  if grep -q 'bench_download' bench/CMakeLists.txt; then host_targets+=(bench_download); fi
  cmake --build "$host_build" -j "$jobs" --target "${host_targets[@]}" || exit 1
fi

qemu_bench=""
if [ "$large" -eq 1 ]; then
  cmake --preset efi -B "$efi_build" >/dev/null || exit 1
  read -r -a large_targets < <(python3 bench/qemu_large.py --print-targets) || exit 1
  cmake --build "$efi_build" -j "$jobs" --target "${large_targets[@]}" || exit 1
elif [ "$host_only" -eq 0 ] && [ -f bench/qemu_download.py ]; then
  cmake --preset efi -B "$efi_build" >/dev/null || exit 1
  # The images the benchmark boots, as it names them itself.
  read -r -a efi_targets < <(python3 bench/qemu_download.py --print-targets) || exit 1
  read -r -a sha256_targets < <(python3 bench/qemu_sha256.py --print-targets) || exit 1
  read -r -a startup_targets < <(python3 bench/qemu_startup.py --print-targets) || exit 1
  read -r -a manifest_targets < <(python3 bench/qemu_manifest.py --print-targets) || exit 1
  cmake --build "$efi_build" -j "$jobs" --target "${efi_targets[@]}" "${sha256_targets[@]}" "${startup_targets[@]}" \
    "${manifest_targets[@]}" \
    || exit 1
  qemu_bench=bench/qemu_download.py
fi

logs="$host_build/bench/logs"
mkdir -p "$logs"
status=0
names=()

run() {  # NAME COMMAND...
  local name=$1
  shift
  names+=("$name")
  echo "== $name: $*"
  if "$@" 2>&1 | tee "$logs/$name.log"; then
    echo "ok" >"$logs/$name.status"
  else
    echo "FAILED" >"$logs/$name.status"
    status=1
  fi
}

if [ "$large" -eq 1 ]; then
  run qemu_large python3 bench/qemu_large.py --efi-build "$efi_build"
else
  run sha256 "$host_build/bench/bench_sha256"
  run verify "$host_build/bench/bench_verify"
  run recovery_memory "$host_build/bench/bench_recovery_memory"
  if [ -x "$host_build/bench/bench_download" ]; then
    run download "$host_build/bench/bench_download"
  fi
fi
if [ -n "$qemu_bench" ]; then
  run qemu_download python3 "$qemu_bench" --efi-build "$efi_build"
  run qemu_sha256 python3 bench/qemu_sha256.py --efi-build "$efi_build"
  run qemu_startup python3 bench/qemu_startup.py --efi-build "$efi_build"
  run qemu_manifest python3 bench/qemu_manifest.py --efi-build "$efi_build"
fi

# Summary: each benchmark prints "result: NAME<TAB>SUBJECT<TAB>PEER<TAB>RATIO" lines; one that
# prints none is shown by its lines that mention a ratio.
echo
echo "== summary (ratios: subject against peer in the same run; see bench/README.md for their sense)"
{
  printf 'benchmark\tsubject\tpeer\tratio\n'
  for name in "${names[@]}"; do
    log="$logs/$name.log"
    if [ "$(cat "$logs/$name.status")" != ok ]; then
      printf '%s\tFAILED (see %s)\t\t\n' "$name" "$log"
    elif grep -q '^result: ' "$log"; then
      sed -n 's/^result: //p' "$log"
    else
      grep -i 'ratio' "$log" | sed -e 's/^ *//' -e "s/^/$name\t/" -e 's/: */\t\t/'
    fi
  done
} | awk -F'\t' '{ printf "%-36s %-40s %-40s %s\n", $1, $2, $3, $4 }'
exit $status
