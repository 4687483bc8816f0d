#!/bin/sh
# Builds OpenSSL's AArch64 SHA-256 block routine (its perlasm source, from the
# fetched openssl source) into a COFF archive lld-link takes.
#
#   BuildSha256Armv8.sh OPENSSL_SOURCE OUTPUT_DIR CLANG LLVM_AR
#
# The perlasm translator knows ELF ("linux64") and Mach-O ("ios64") output; any
# other flavour name gives its plain form, without the ELF .type/.size/.arch
# lines, which is what clang's COFF assembler reads. The one ELF directive left
# is `.hidden` on the capability word's declaration: visibility has no meaning
# in a COFF object, and the word is defined in our own image.
set -eu
source=$1
out=$2
clang=$3
ar=$4

generator="$source/crypto/sha/asm/sha512-armv8.pl"
if [ ! -f "$generator" ]; then
  echo "BuildSha256Armv8: $generator is missing" >&2
  exit 1
fi
mkdir -p "$out"
# The generator makes the SHA-256 routine when the output name says 256.
perl "$generator" win64 "$out/sha256-armv8.perlasm.S"
sed '/^[[:space:]]*\.hidden[[:space:]]/d' "$out/sha256-armv8.perlasm.S" >"$out/sha256-armv8.S"
"$clang" --target=aarch64-unknown-windows -I"$source/crypto" -c "$out/sha256-armv8.S" -o "$out/sha256-armv8.obj"
rm -f "$out/libsha256-armv8.a"
"$ar" rcs "$out/libsha256-armv8.a" "$out/sha256-armv8.obj"
