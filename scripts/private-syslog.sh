#!/bin/sh
# Runs a command with a /dev of its own that holds a syslogd's socket, so
# that what the command logs lands in a file and the machine's logging is
# left alone:
#   scripts/private-syslog.sh LOGFILE DEVDIR COMMAND [ARG...]
# Run it inside a mount namespace of its own (unshare --mount): it mounts a
# tmpfs on DEVDIR with the few device nodes programs use, puts it over /dev,
# starts busybox syslogd writing to LOGFILE, waits for /dev/log and then
# becomes COMMAND. The syslogd dies with it.
set -eu
log=$1 dev=$2
shift 2
mkdir -p "$dev"
mount -t tmpfs -o mode=0755 tmpfs "$dev"
for node in null zero full random urandom; do
  : >"$dev/$node"
  mount --bind "/dev/$node" "$dev/$node"
done
mount --rbind "$dev" /dev
setpriv --pdeathsig KILL busybox syslogd -n -O "$log" &
tries=0
until [ -S /dev/log ] || [ "$tries" -ge 200 ]; do
  tries=$((tries + 1))
  sleep 0.05
done
exec "$@"
