#!/bin/sh
# Fetches and unpacks Debian's openssl source package of one OpenSSL version
# line into DEST/source, once:
#
#   FetchOpensslSource.sh DEST LINE [DEBIAN-VERSION]
#
# LINE is the upstream line the build is pinned to (3.0, 3.5); the newest
# Debian version of that line in the Debian suites that carry it is taken, or
# exactly DEBIAN-VERSION when one is given. Which suites carry a line is
# fixed below, not taken from the machine's apt configuration: apt runs with
# a private configuration under DEST/apt (its own source list, index and
# cache), so the machine's own entries neither add nor hide a version, and the
# machine's apt set-up is left as it is. apt checks the index against the
# signature of Debian's archive keyring and the downloaded files against the
# index before dpkg-source unpacks them.
set -eu
dest=$1
line=$2
exact=${3:-}

fail() {
  echo "FetchOpensslSource: OpenSSL $line: $*" >&2
  exit 1
}

# The Debian suites (main, with their updates and security suites) that carry each line.
case "$line" in
  3.0) release=bookworm ;;
  3.5) release=trixie ;;
  *) fail "no Debian release is known to carry this line (known: 3.0 in bookworm, 3.5 in trixie)" ;;
esac
case "$exact" in
  ""|"$line".*) ;;
  *) fail "Debian version $exact is not of this line" ;;
esac

# Already there: a source tree of this line (and of this Debian version, when one is pinned), which
# is also what a copied tree carries (the release checks build from a copy of the fetched source).
have_line=$(sed -n 's/^MAJOR=//p; s/^MINOR=//p' "$dest/source/VERSION.dat" 2>/dev/null | paste -sd. -)
have_version=$(sed -n '1s/^openssl (\([^)]*\)).*/\1/p' "$dest/source/debian/changelog" 2>/dev/null || true)
if [ -f "$dest/source/Configure" ] && [ "$have_line" = "$line" ] &&
    { [ -z "$exact" ] || [ "$have_version" = "$exact" ]; }; then
  exit 0
fi

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || fail "$keyring is missing (Debian package debian-archive-keyring)"

# The machine's own Debian mirrors, so a machine behind a local mirror uses it; else Debian's.
mirror() { # $1: "security" or "main"
  sed -n -e 's/^[[:space:]]*URIs:[[:space:]]*//p' \
      -e 's/^[[:space:]]*deb\(-src\)\{0,1\}[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]*\)\{0,1\}\([^[:space:]]*\).*/\3/p' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    tr ' ' '\n' | grep -E '^(https?|file)://' | {
      if [ "$1" = security ]; then grep -E '/debian-security/?$'; else grep -E '/debian/?$'; fi
    } | head -n 1
}
main_uri=$(mirror main); main_uri=${main_uri:-http://deb.debian.org/debian}
security_uri=$(mirror security); security_uri=${security_uri:-http://deb.debian.org/debian-security}

apt_dir="$dest/apt"
rm -rf "$apt_dir"
mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
cat > "$apt_dir/sources/openssl-$line.sources" <<EOF
Types: deb-src
URIs: $main_uri
Suites: $release $release-updates
Components: main
Signed-By: $keyring

Types: deb-src
URIs: $security_uri
Suites: $release-security
Components: main
Signed-By: $keyring
EOF
# The machine's apt.conf.d (proxies, mirrors' options) still applies; the sources and state are ours.
set -- -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/sources" \
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "Dir::State::status=/dev/null" \
  -o "APT::Get::List-Cleanup=false"
if ! apt-get "$@" -qq update >"$apt_dir/update.log" 2>&1 ||
    grep -qE '^(W|E): .*(Failed to fetch|NO_PUBKEY|not signed|EXPKEYSIG|is not valid)' "$apt_dir/update.log"; then
  cat "$apt_dir/update.log" >&2
  fail "the source index of Debian $release ($main_uri, $security_uri) could not be fetched or verified"
fi

versions=$(apt-cache "$@" showsrc openssl 2>/dev/null | sed -n 's/^Version: //p' | sort -r -V -u)
if [ -n "$exact" ]; then
  printf '%s\n' "$versions" | grep -qxF "$exact" ||
    fail "Debian version $exact is not in Debian $release's index (it lists: $(echo $versions))"
  versions=$exact
else
  versions=$(printf '%s\n' "$versions" | grep -E "^(1:)?$(echo "$line" | sed 's/\./\\./')\\." || true)
  [ -n "$versions" ] || fail "Debian $release's index lists no openssl source of this line"
fi

work="$dest/fetch"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# The newest version first; a mirror that lacks its files (a security update
# not yet mirrored) makes us fall back to the next version of the line.
fetched=
for version in $versions; do
  if apt-get "$@" source -qq "openssl=$version"; then
    fetched=$version
    break
  fi
  rm -rf ./*
done
[ -n "$fetched" ] || fail "no openssl source package of the line could be fetched from Debian $release (tried: $(echo $versions))"
unpacked=$(find . -mindepth 1 -maxdepth 1 -type d -name "openssl-$line.*" | head -n 1)
if [ -z "$unpacked" ] || [ ! -f "$unpacked/Configure" ]; then
  fail "the source package openssl $fetched did not unpack"
fi
{
  echo "line $line"
  echo "version $fetched"
  echo "suite $release"
  sha256sum ./*.dsc
} > "$dest/source-package.txt"
rm -rf "$dest/source"
mv "$unpacked" "$dest/source"
cd "$dest"
rm -rf "$work"
echo "FetchOpensslSource: OpenSSL $line: Debian source package openssl $fetched (Debian $release)"
