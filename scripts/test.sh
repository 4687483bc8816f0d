#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds both presets, runs the
# host suites (firmware model) and the QEMU scenarios on real firmware.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake --preset efi >/dev/null
cmake --build --preset efi -j "$jobs"
# The crypt layer also builds with OpenSSL 3.0 (the release uses 3.5, README "OpenSSL"): its firmware
# vectors program with that line, run with the QEMU scenarios below.
cmake --preset efi-openssl-3.0 >/dev/null
cmake --build --preset efi-openssl-3.0 -j "$jobs"
cmake --preset host >/dev/null
cmake --build --preset host -j "$jobs"
# Every host suite runs again on the sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer);
# the reliability suites run only there.
cmake --preset host-asan >/dev/null
cmake --build --preset host-asan -j "$jobs"

status=0
echo "== host suites (firmware model)"
ctest --preset host -j "$jobs" -LE hardening || status=1
echo "== host suites and reliability suites under AddressSanitizer and UndefinedBehaviorSanitizer"
ctest --preset host-asan -j "$jobs" || status=1
# The benchmark command itself, so that it keeps working: its host half (it builds its own
# optimised tree). Only a benchmark that cannot run fails here, never a figure.
echo "== host benchmarks (bench/run.sh --host)"
bash bench/run.sh --host || status=1
# Every parser of outside input under libFuzzer, a bounded while each (fuzz/README.md).
echo "== fuzz targets (libFuzzer, ASan, UBSan)"
bash fuzz/run.sh "${ORVANE_FUZZ_SECONDS:-60}" || status=1

# QEMU runs under software emulation: a few at a time, whatever the core count. A scenario's guest
# spends most of its time waiting (DHCP, the server, key timeouts), so even two cores carry two at
# once: the table then takes about 20 minutes there instead of 40, every row passing as with one.
qemu_jobs=$(( jobs / 2 )); [ "$qemu_jobs" -ge 2 ] || qemu_jobs=2; [ "$qemu_jobs" -le 4 ] || qemu_jobs=4
echo "== QEMU scenarios (Debian's AAVMF and today's EDK II)"
ctest --preset efi -j "$qemu_jobs" || status=1
echo "== crypt layer with OpenSSL 3.0: the firmware vectors (QEMU)"
ctest --preset efi-openssl-3.0 -j "$qemu_jobs" || status=1

exit $status
