#!/usr/bin/env bash
# Installs everything a fresh Debian machine needs to build, run and test the
# product. Idempotent: packages already present are skipped quickly.
set -euo pipefail

PACKAGES=(
  # toolchains and test frameworks
  cmake ninja-build g++ clang-14 lld-14 llvm-14 libgtest-dev libgmock-dev googletest libbenchmark-dev
  # libFuzzer and the sanitizer runtimes for the fuzz targets (clang-14 only recommends them)
  libclang-rt-14-dev
  # host firmware model: HTTP over loopback and the system libcrypto
  libcurl4-openssl-dev libssl-dev openssl
  # QEMU rig: emulator, AArch64 firmware, media tools, servers
  qemu-system-arm qemu-efi-aarch64 dosfstools mtools xorriso nginx socat tmux python3
  # crypt layer: NIST vectors for its tests; dpkg-dev unpacks the openssl source the EFI build
  # fetches, perl and make build it
  python3-cryptography-vectors dpkg-dev perl make
  # the deployment guide's DHCP configuration is checked with dnsmasq's own test mode (the
  # program alone: dnsmasq-base starts no service)
  dnsmasq-base
  # Secure Boot: Authenticode signing and checking of the product, the tools and the ISO loaders
  sbsigntool
  # the other servers of the field scenarios (run in the foreground from the rig's configuration;
  # apache2-bin is the server and its modules without the system service)
  lighttpd apache2-bin
  # impaired links between the guest and its servers: switches, wirefilter, namespaces
  vde2 iproute2
  # today's EDK II build comes xz-packed from the shared firmware folder (e2e/firmware.py unpacks it)
  xz-utils
)

# The EFI build fetches Debian's openssl source with `apt-get source`, which
# needs deb-src entries. They are derived from the machine's own Debian entries
# (same mirrors, suites and keys), so the source matches the installed release.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

SRC_LIST=/etc/apt/sources.list.d/orvane-debian-src.sources
need_update=0
if ! grep -rqs '^[[:space:]]*\(deb-src\|Types:.*deb-src\)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources; then
  src_entries=$(
    {
      # deb822 stanzas with a Debian mirror: keep every field, the type becomes deb-src
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk 'BEGIN { RS = ""; ORS = "\n\n" } /(^|\n)Types:[^\n]*deb/ && /debian/ {
               sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f"
      done
      # one-line entries: "deb [opts] URI suite comp..." becomes a stanza
      for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk '$1 == "deb" && /debian/ {
               i = 2; opts = ""; if ($2 ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
               signed = ""; if (match(opts, /signed-by=[^] ]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
               comps = ""; for (j = i + 2; j <= NF; j++) comps = comps " " $j
               printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:%s\n", $i, $(i + 1), comps
               if (signed != "") printf "Signed-By: %s\n", signed
               printf "\n" }' "$f"
      done
    }
  )
  if [ -n "$src_entries" ]; then
    echo "install-deps: adding Debian source entries in $SRC_LIST"
    printf '%s\n' "$src_entries" | $SUDO tee "$SRC_LIST" >/dev/null
    need_update=1
  else
    echo "install-deps: no Debian entries found to derive deb-src entries from" >&2
  fi
fi
# Entries present but their index never fetched (an earlier update failed).
if ! apt-cache showsrc openssl 2>/dev/null | grep -q '^Package: openssl'; then
  need_update=1
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Another apt run (a second checkout's set-up, the machine's own updates) may hold apt's locks for a
# while: wait for it rather than fail.
apt_retry() {
  local try
  for try in 1 2 3 4 5 6 7 8 9 10; do
    if DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=120 "$@"; then return 0; fi
    echo "install-deps: apt-get $1 failed (try $try), waiting" >&2
    sleep 15
  done
  return 1
}
if [ ${#missing[@]} -gt 0 ] || [ "$need_update" -eq 1 ]; then
  apt_retry update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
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
