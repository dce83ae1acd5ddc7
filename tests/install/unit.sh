#!/bin/sh
# Runs systemd-analyze verify on the staged units, the service and the
# socket together, and on the socket with the Sendmail drop-in. The service
# names the installed binary, which does not exist outside the staging
# directory, so copies that point into the staging directory are verified,
# with the staged manual pages on MANPATH for their Documentation= lines.
# Any diagnostic fails the test; exit 77 (skip) without systemd-analyze.
#   unit.sh STAGE PREFIX
set -eu
stage=$1 prefix=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze not installed: skipped"
  exit 77
fi
units=$stage$prefix/lib/systemd/system
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s#^ExecStart=$prefix/sbin/vellicor #ExecStart=$stage$prefix/sbin/vellicor #" \
  "$units/vellicor.service" >"$dir/vellicor.service"
grep -q "^ExecStart=$stage$prefix/sbin/vellicor " "$dir/vellicor.service" ||
  { echo "FAIL: no ExecStart line for $prefix/sbin/vellicor in $units/vellicor.service" >&2; exit 1; }
cp "$units/vellicor.socket" "$dir/"
# verify UNIT...: fails on any output.
verify() {
  out=$(MANPATH=$stage$prefix/share/man SYSTEMD_LOG_COLOR=0 systemd-analyze verify "$@" 2>&1) ||
    { printf 'FAIL: systemd-analyze verify %s:\n%s\n' "$*" "$out" >&2; exit 1; }
  if [ -n "$out" ]; then
    printf 'FAIL: systemd-analyze verify %s warns:\n%s\n' "$*" "$out" >&2
    exit 1
  fi
}
verify "$dir/vellicor.service" "$dir/vellicor.socket"
echo "systemd-analyze verify vellicor.service vellicor.socket: ok"
# systemd-analyze verify reads drop-ins from the unit search path only; a
# copy of the socket unit with the drop-in's lines appended stands for it.
mkdir "$dir/sendmail"
cat "$dir/vellicor.socket" "$stage$prefix/share/doc/vellicor/vellicor-sendmail.conf" \
  >"$dir/sendmail/vellicor.socket"
cp "$dir/vellicor.service" "$dir/sendmail/"
verify "$dir/sendmail/vellicor.service" "$dir/sendmail/vellicor.socket"
echo "systemd-analyze verify with the Sendmail drop-in: ok"
