#!/usr/bin/env bash
# Runs the README's test command on a fresh Debian 13 (trixie) system: makes a new root with
# debootstrap (minbase, with git added and nothing else), clones this repository into it and runs
# `bash scripts/test.sh` there as root, the way it runs on a fresh machine. The CI machines are
# Debian 12; this is how a change is shown to work on Debian 13 too. It is not part of .ci/run (it
# runs the whole suite a second time). Needs root and Debian's package archive.
#
#   bash scripts/debian13-check.sh [options]
#
#   --root DIR      where the new root goes (default /var/tmp/orvane-debian13); a root left there
#                   by an earlier run is removed first
#   --rev REV       the commit to test (default HEAD of this repository)
#   --repo DIR      the repository to clone (default this one)
#   --shared DIR    a folder laid beside the clone as `shared`, as CI has it (default ../shared of
#                   the repository, when there is one)
#   --cpus N|LIST   run the suite on N of the machine's cores, or on the cores of a taskset LIST
#                   such as 6-11 (default all)
#   --mirror URI    the Debian archive (default the machine's own Debian mirror, else deb.debian.org)
#   --keep          leave the root in place afterwards (default: it is removed after the run)
#   --command TEXT  run TEXT in the clone instead of `bash scripts/test.sh`
#
# The output of the run is shown and kept in DIR.log beside the root. Exit status: the command's.
set -euo pipefail
# The whole script is one block, read before it runs: a checkout that changes during the long run
# (bash reads a script as it goes) cannot change what runs.
{
here=$(cd "$(dirname "$0")/.." && pwd)

root=/var/tmp/orvane-debian13
repo=$here
rev=
shared=
cpus=
mirror=
keep=0
command="bash scripts/test.sh"
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --rev) rev=$2; shift 2 ;;
    --repo) repo=$2; shift 2 ;;
    --shared) shared=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --mirror) mirror=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --command) command=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "debian13-check: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
say() { echo "debian13-check: $*"; }
die() { echo "debian13-check: $*" >&2; exit 2; }

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot and mounts)"
case "$cpus" in
  "") ;;
  *[-,]*) taskset -c "$cpus" true 2>/dev/null || die "--cpus $cpus: no such cores" ;;
  *) [ "$cpus" -ge 1 ] 2>/dev/null || die "--cpus takes a number of cores or a list of them"; cpus="0-$((cpus - 1))" ;;
esac
rev=${rev:-$(git -C "$repo" rev-parse HEAD)}
rev=$(git -C "$repo" rev-parse --verify "$rev^{commit}") || die "$rev is no commit of $repo"
if [ -z "$shared" ] && [ -d "$repo/../shared" ]; then shared=$(cd "$repo/../shared" && pwd); fi
if [ -z "$mirror" ]; then
  mirror=$(sed -n 's/^[[:space:]]*URIs:[[:space:]]*//p; s/^[[:space:]]*deb[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]*\)\{0,1\}\([^[:space:]]*\).*/\2/p' \
      /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    tr ' ' '\n' | grep -E '^https?://.*/debian/?$' | head -n 1 || true)
  mirror=${mirror:-http://deb.debian.org/debian}
fi
if ! command -v debootstrap >/dev/null; then
  say "installing debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
fi

log="$root.log"
root=$(realpath -m "$root")
unmount_root() {
  # Everything mounted at or under the root, deepest first.
  local m
  for m in $(findmnt -rn -o TARGET | grep -E "^$root(/|\$)" | sort -r); do
    umount -l "$m" 2>/dev/null || true
  done
}
remove_root() {
  unmount_root
  if findmnt -rn -o TARGET | grep -qE "^$root(/|\$)"; then die "$root is still mounted; not removing it"; fi
  rm -rf --one-file-system "$root"
}
if [ -e "$root" ]; then
  say "removing the earlier root $root"
  remove_root
fi
finish() {
  local status=$?
  if [ "$keep" -eq 0 ]; then remove_root; else unmount_root; say "the root is left in $root"; fi
  exit $status
}
trap finish EXIT

exec > >(tee "$log") 2>&1
started=$(date +%s)
say "making a Debian 13 root in $root from $mirror (debootstrap, minbase, git)"
mkdir -p "$root"
debootstrap --variant=minbase --include=git trixie "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  { tail -n 20 "$root.debootstrap.log"; die "debootstrap failed (whole log: $root.debootstrap.log)"; }
rm -f "$root.debootstrap.log"

# `ip netns` needs the root to be a mount point (it makes /run/netns a shared mount); then the
# kernel's file systems, as a booted machine has them.
if ! mountpoint -q "$root"; then mount --rbind "$root" "$root"; fi
mount --make-rprivate "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --make-rslave "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount -t tmpfs tmpfs "$root/run"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

# The repository as a clone of the commit in a folder of the new root, with shared/ beside it.
inside=/srv/orvane
work="$root$inside"
mkdir -p "$work"
git clone -q --no-checkout "$repo" "$work/repo"
git -C "$work/repo" checkout -q --detach "$rev"
if [ -n "$shared" ]; then cp -a "$shared" "$work/shared"; chmod -R a-w "$work/shared"; fi
say "testing $rev ($(git -C "$work/repo" log -1 --format=%s))"

affinity=()
if [ -n "$cpus" ]; then affinity=(taskset -c "$cpus"); fi
say "running: $command (in $inside/repo${cpus:+, on cores $cpus})"
status=0
"${affinity[@]}" chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 CI=true \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd $inside/repo && $command" </dev/null || status=$?
elapsed=$(( $(date +%s) - started ))
if [ "$status" -eq 0 ]; then
  say "passed on Debian 13 ($rev) in $((elapsed / 60)) min $((elapsed % 60)) s"
else
  say "FAILED on Debian 13 ($rev): status $status after $((elapsed / 60)) min $((elapsed % 60)) s (log: $log)"
fi
exit $status
}
