#!/bin/sh
# Fetches and unpacks Debian's openssl source package into DEST/source, once.
# apt checks the files against the signed archive index before dpkg-source
# unpacks them. Needs deb-src entries (scripts/install-deps.sh adds them).
set -eu
dest=$1
if [ -f "$dest/source/Configure" ]; then
  exit 0
fi
work="$dest/fetch"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# The newest version first; a mirror that lacks its files (a security update
# not yet mirrored) makes us fall back to the next version the index lists.
fetched=no
for version in $(apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -r -V -u); do
  if apt-get source -qq "openssl=$version"; then
    fetched=yes
    break
  fi
  rm -rf ./*
done
if [ "$fetched" != yes ]; then
  echo "FetchOpensslSource: no version of the openssl source package could be fetched" >&2
  exit 1
fi
unpacked=$(find . -mindepth 1 -maxdepth 1 -type d -name 'openssl-*' | head -n 1)
if [ -z "$unpacked" ] || [ ! -f "$unpacked/Configure" ]; then
  echo "FetchOpensslSource: the source package did not unpack" >&2
  exit 1
fi
ls ./*.dsc > "$dest/source-package.txt"
rm -rf "$dest/source"
mv "$unpacked" "$dest/source"
cd "$dest"
rm -rf "$work"
