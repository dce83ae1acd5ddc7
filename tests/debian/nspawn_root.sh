#!/bin/sh
# A Debian 12 root for containers with systemd as PID 1, kept as a tarball
# so that only the first run on a machine downloads anything:
#   sh tests/debian/nspawn_root.sh        prints the tarball's path
# The root is debootstrap's minimal base with systemd and D-Bus, its apt
# lists, and in its apt cache the packages the container tests install
# without a network: Postfix, Sendmail, and the filter's own dependencies.
# The tarball's name carries a hash of everything that goes into it, so a
# change below builds a new one and removes the old. Runs that start
# together build it once (flock); a failed build leaves nothing behind.
#
# Environment: VELLICOR_NSPAWN_CACHE (default /var/cache/vellicor-test),
# VELLICOR_DEBIAN_MIRROR (default http://deb.debian.org/debian).
set -eu

cache=${VELLICOR_NSPAWN_CACHE:-/var/cache/vellicor-test}
mirror=${VELLICOR_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=bookworm
include=dbus,systemd-sysv
# Downloaded into the root's apt cache with what they need beyond the base
# system (libssl3 and adduser are part of it); the two MTAs conflict, so
# each is resolved on its own.
postfix_set="postfix libmilter1.0.1"
sendmail_set="sendmail"
layout=2

key=$(printf '%s\n' "$layout" "$suite" "$mirror" "$include" "$postfix_set" "$sendmail_set" |
  sha256sum | cut -c1-12)
tarball=$cache/$suite-$key.tar

mkdir -p "$cache"
chmod 0700 "$cache"
exec 9>"$cache/.lock"
flock 9

if [ -s "$tarball" ]; then
  echo "$tarball"
  exit 0
fi

work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
log=$work/log

# nspawn (not a plain chroot) gives apt its /proc, /dev and the host's
# resolver; the private mount namespace and the tmpfs over
# /run/systemd/nspawn let it run on a host whose /run is not a tmpfs.
in_root() {
  unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /run/systemd/nspawn 2>/dev/null ||
      { mkdir -p /run/systemd/nspawn && mount -t tmpfs tmpfs /run/systemd/nspawn; } || exit 125
    root=$1; shift
    exec systemd-nspawn -q -D "$root" --register=no --keep-unit --pipe \
      env DEBIAN_FRONTEND=noninteractive "$@"' sh "$root" "$@"
}

build() {
  echo "debootstrap $suite from $mirror into $root"
  debootstrap --variant=minbase --include="$include" "$suite" "$root" "$mirror"
  # Security updates come from their own archive, as on an installed host.
  printf 'deb %s %s main\ndeb %s %s-updates main\ndeb http://deb.debian.org/debian-security %s-security main\n' \
    "$mirror" "$suite" "$mirror" "$suite" "$suite" >"$root/etc/apt/sources.list"
  in_root apt-get -q update
  in_root apt-get -q -y upgrade
  # The base system's own packages need not be kept.
  in_root apt-get -q clean
  in_root apt-get -q -y -d --no-install-recommends install $postfix_set
  in_root apt-get -q -y -d --no-install-recommends install $sendmail_set
  for p in $postfix_set $sendmail_set; do
    ls "$root/var/cache/apt/archives/${p}_"*.deb >/dev/null
  done
  # Each container gets a machine ID of its own at boot.
  rm -f "$root/etc/hostname"
  : >"$root/etc/machine-id"
}

# set -e holds inside the subshell only where its status is not tested.
set +e
(set -e; build) >"$log" 2>&1
status=$?
set -e
if [ "$status" -ne 0 ]; then
  tail -n 40 "$log" >&2
  echo "nspawn_root.sh: building the root failed" >&2
  exit 1
fi

tar -C "$root" --numeric-owner -cf "$work/root.tar" .
for old in "$cache/$suite"-*.tar; do
  [ -e "$old" ] && rm -f "$old"
done
mv "$work/root.tar" "$tarball"
echo "$tarball"
