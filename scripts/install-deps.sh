#!/usr/bin/env bash
# Installs everything a fresh Debian machine needs to build, run and test the
# product. Idempotent: packages already present are skipped quickly.
set -euo pipefail

PACKAGES=(
  # toolchains and test frameworks
  cmake ninja-build g++ clang-14 lld-14 llvm-14 libgtest-dev libgmock-dev googletest libbenchmark-dev
  # host firmware model: HTTP over loopback and the system libcrypto
  libcurl4-openssl-dev libssl-dev openssl
  # QEMU rig: emulator, AArch64 firmware, media tools, servers
  qemu-system-arm qemu-efi-aarch64 dosfstools mtools xorriso nginx socat tmux python3
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
