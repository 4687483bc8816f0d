#!/usr/bin/env bash
# Builds OrvaneServices.efi and boots it in QEMU (AArch64, AAVMF) against the bundled demo
# server, for a person to try every menu entry: installs what is missing, builds the efi preset
# (product, test launcher, demo server tree), serves the tree with nginx on loopback, and boots
# with a USB stick holding \OrvaneLog. The serial console is this terminal; a graphics window
# opens as well when a display is available.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: bash scripts/demo.sh [options]

  --family NAME     machine family: z7m (default; Z7MQJ10W: wireless recovery, firmware refresh),
                    000 (000QJ10W: wired recovery, VDI), zq (Z7MZQ10W: second series, runs its
                    own tool instead of the menu)
  --bios VERSION    SMBIOS BIOS Version string as it is (overrides --family), e.g. 000QJ10W
  --no-service      the platform offers no service entry (LastBootSource answers 01 00)
  --wifi SSID       start the product as if it came over Wi-Fi (prefers wireless interfaces)
  --secure-boot     the firmware enforces Secure Boot (Debian's test-enrolled variables); the
                    launcher, the product and the demo content are signed for it at run time
  --nographic       serial console only, even when a display is available
  --build-dir DIR   build tree of the efi preset (default build/efi)
  -h, --help        this text

Keys: Up/Down, Enter; F6 leaves the menu; R or Esc in dialogs; Ctrl-] (or Ctrl-C) ends QEMU.
When the run ends, boot.log from the stick is copied to DIR/demo/boot.log.
EOF
}

bios="Z7MQJ10W"
extra=()
build_dir="build/efi"
secure_boot=0
while [ $# -gt 0 ]; do
  case "$1" in
    --family)
      case "${2:-}" in
        z7m|Z7M) bios="Z7MQJ10W" ;;
        000) bios="000QJ10W" ;;
        zq|ZQ) bios="Z7MZQ10W" ;;
        *) echo "demo: unknown family '${2:-}' (z7m, 000, zq)" >&2; exit 2 ;;
      esac
      shift 2 ;;
    --bios) bios="${2:?--bios needs a value}"; shift 2 ;;
    --no-service) extra+=(--no-service); shift ;;
    --wifi) extra+=(--wifi "${2:?--wifi needs an SSID}"); shift 2 ;;
    --secure-boot) secure_boot=1; shift ;;
    --nographic) extra+=(--graphics off); shift ;;
    --build-dir) build_dir="${2:?--build-dir needs a folder}"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "demo: unknown option '$1'" >&2; usage >&2; exit 2 ;;
  esac
done

# The serial console is interactive: without a terminal there is nobody to press the keys.
if [ ! -t 0 ] || [ ! -t 1 ]; then
  echo "demo: needs a terminal on standard input and output; for unattended runs use scripts/test.sh" >&2
  exit 2
fi

bash scripts/install-deps.sh

if [ "$build_dir" = "build/efi" ]; then
  cmake --preset efi >/dev/null
else
  cmake --preset efi -B "$build_dir" >/dev/null
fi
cmake --build "$build_dir" -j "$(nproc)" --target OrvaneServices OrvaneLauncher demo

if [ "$secure_boot" = 1 ]; then
  # The demo content's .RSIG is made again over the bytes signed for the firmware, with the key
  # the build signs its demo content with: ORVANE_RSA_SIGNING_KEY, or the generated development key.
  key=$(sed -n 's/^ORVANE_RSA_SIGNING_KEY:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
  [ -n "$key" ] || key="$build_dir/keys/development-key.pem"
  if [ ! -f "$key" ]; then
    echo "demo: --secure-boot needs the build's signing key ($key)" >&2
    exit 2
  fi
  extra+=(--secure-boot --publisher-key "$key")
fi

exec python3 e2e/demo.py \
  --product "$build_dir/OrvaneServices.efi" \
  --launcher "$build_dir/e2e/OrvaneLauncher.efi" \
  --www "$build_dir/demo/www" \
  --log-out "$build_dir/demo/boot.log" \
  --bios "$bios" "${extra[@]}"
