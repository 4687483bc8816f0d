#!/usr/bin/env bash
# Installs everything a fresh Debian machine needs to build, run and test the
# product. Idempotent: packages already present are skipped quickly.
set -euo pipefail

PACKAGES=(
  # toolchains and test frameworks
  # (LLVM 19: Debian 12 and 13 both carry it; cmake/EfiToolchain.cmake and the fuzz preset name it)
  cmake ninja-build g++ clang-19 lld-19 llvm-19 libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libFuzzer and the sanitizer runtimes for the fuzz targets (clang-19 only recommends them)
  libclang-rt-19-dev
  # host firmware model: HTTP over loopback and the system libcrypto
  libcurl4-openssl-dev libssl-dev openssl
  # QEMU rig: emulator, AArch64 firmware, media tools, servers
  qemu-system-arm qemu-efi-aarch64 dosfstools mtools xorriso nginx socat tmux python3
  # crypt layer: NIST vectors for its tests; the EFI build fetches the openssl source of its pinned
  # line with apt (its own configuration, checked with Debian's archive keyring), dpkg-dev unpacks
  # it, perl and make build it
  python3-cryptography-vectors debian-archive-keyring dpkg-dev perl make
  # the deployment guide's DHCP configuration is checked with dnsmasq's own test mode (the
  # program alone: dnsmasq-base starts no service)
  dnsmasq-base
  # Secure Boot: Authenticode signing and checking of the product, the tools and the ISO loaders
  sbsigntool
  # the other servers of the field scenarios (run in the foreground from the rig's configuration;
  # apache2-bin is the server and its modules without the system service)
  lighttpd lighttpd-mod-mbedtls apache2-bin
  # impaired links between the guest and its servers: switches, wirefilter, namespaces
  vde2 iproute2
  # today's EDK II build comes xz-packed from the shared firmware folder (e2e/firmware.py unpacks it)
  xz-utils
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Another apt run (a second checkout's set-up, the machine's own updates) may hold apt's locks for a
# while, and a mirror may not answer for a moment: wait and try again. A package the sources do not
# have is no such fault: that stops at once, naming it.
apt_retry() {
  local try log
  log=$(mktemp)
  for try in 1 2 3 4 5 6 7 8 9 10; do
    if DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=120 "$@" 2>&1 | tee "$log"; then
      rm -f "$log"; return 0
    fi
    if grep -qE "^E: (Unable to locate package|Package '.*' has no installation candidate|Version '.*' for '.*' was not found|Unable to correct problems)" "$log"; then
      rm -f "$log"; return 100
    fi
    echo "install-deps: apt-get $1 failed (try $try), waiting" >&2
    sleep 15
  done
  rm -f "$log"
  return 1
}
# Every package must be one the machine's sources offer: name the ones they lack, before installing.
unavailable() {
  local p policy_text
  for p in "$@"; do
    # (the output first: grep -q would end apt-cache early, a failure under pipefail)
    policy_text=$(apt-cache policy "$p" 2>/dev/null || true)
    if ! grep -q '^  Candidate: [^(]' <<<"$policy_text"; then printf ' %s' "$p"; fi
  done
}
if [ ${#missing[@]} -gt 0 ]; then
  apt_retry update -qq
  lacking=$(unavailable "${missing[@]}")
  if [ -n "$lacking" ]; then
    release=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}")
    echo "install-deps: not available from this machine's apt sources${release:+ ($release)}:$lacking" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  # Packages such as lighttpd start a system service when installed; the project runs its servers
  # itself, so no service is started during the install (policy-rc.d's "action forbidden").
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    made_policy=1
  fi
  status=0
  apt_retry install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  if [ "$made_policy" -eq 1 ]; then $SUDO rm -f "$policy"; fi
  [ "$status" -eq 0 ] || exit "$status"
fi
