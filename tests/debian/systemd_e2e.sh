#!/bin/sh
# The Debian package under systemd as PID 1, in containers:
#   sh tests/debian/systemd_e2e.sh SOURCE_DIR OUTDIR
# Builds the .deb with scripts/package.sh into OUTDIR and boots Debian 12
# containers (systemd-nspawn -b, private network) from the root that
# nspawn_root.sh keeps in /var/cache. With Postfix: vellicor.socket and the
# Type=notify service as installed, mail signed through Postfix, the
# counters in "systemctl status", reload, a restart and a reinstall that
# refuse none of a stream of milter connections, a start by the first
# connection, and the upgrade from the version whose filter made its own
# socket. With Sendmail: the drop-in postinst writes, the socket in
# /run/vellicor, mail signed through Sendmail, no /var/spool/postfix, the
# example drop-in as an administrator installs it, the upgrade, and purge.
#
# The version before the socket unit is built once from git (commit
# $old_commit below) and kept in the same cache; without that commit the
# upgrade cases are left out. Nothing on the host changes but the cache.
# Root only; exit 77 (skipped) where containers cannot run.
set -u

src=${1:?usage: $0 SOURCE_DIR OUTDIR}
out=${2:?usage: $0 SOURCE_DIR OUTDIR}
src=$(cd "$src" && pwd)
here=$src/tests/debian
. "$here/lib.sh"
cache=${VELLICOR_NSPAWN_CACHE:-/var/cache/vellicor-test}
# The last commit whose package let the filter make its own socket in a
# set-group-ID directory.
old_commit=4ad449321e3c8eb660846e3aa4e0519971b8a172

[ "$(id -u)" -eq 0 ] || skip "needs root"
[ -f /etc/debian_version ] && command -v dpkg-deb >/dev/null || skip "not a Debian system"
for tool in systemd-nspawn debootstrap unshare nsenter flock tar; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh installs it)"
done
unshare -m true 2>/dev/null || skip "no private mount namespace (unshare -m)"

started=$(date +%s)
# Seconds since the test started, for the lines that begin each stage.
elapsed() { echo "$(($(date +%s) - started)) s"; }
tmp=$(mktemp -d /tmp/vellicor-systemd.XXXXXX)
chmod 700 "$tmp"
ns_pid=
ct_pid=
ct_name=

# The container that runs now: its journal when something failed, then a
# clean shutdown (SIGTERM makes nspawn power the container off).
halt() {
  [ -n "$ns_pid" ] || return 0
  if [ "$failures" -ne 0 ] && [ -n "$ct_pid" ]; then
    echo "--- $ct_name: the last lines of the journal:"
    in_ct 'journalctl -q --no-pager -n 80' 2>&1
  fi
  kill "$ns_pid" 2>/dev/null
  wait_for 150 sh -c "! kill -0 $ns_pid 2>/dev/null" || kill -9 "$ns_pid" 2>/dev/null
  wait "$ns_pid" 2>/dev/null
  ns_pid=
  ct_pid=
}

on_exit() {
  status=$?
  trap '' INT TERM
  halt
  rm -rf "$tmp"
  echo "# $(elapsed) in all"
  finish "$status"
}
run_at_exit on_exit

# 1. The package from this tree, the one from before the socket unit, and
# the container root.
build_package
ok "package built: $deb ($(elapsed))"

# old_package: prints the cached package of $old_commit, building it first
# when it is missing; fails with 3 when the commit is not in the
# repository (a shallow clone), with 1 when the build fails.
old_package() {
  mkdir -p "$cache"
  old=$cache/vellicor-$old_commit.deb
  (
    flock 9
    [ -s "$old" ] && exit 0
    git -C "$src" cat-file -e "$old_commit^{commit}" 2>/dev/null || exit 3
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir "$work/src"
    git -C "$src" archive "$old_commit" | tar -C "$work/src" -xf - &&
      sh "$work/src/scripts/package.sh" "$work/out" >"$work/log" 2>&1 &&
      cp "$(tail -n 1 "$work/log")" "$old.new" && mv "$old.new" "$old" ||
      { tail -n 20 "$work/log" >&2; exit 1; }
  ) 9>"$cache/.old-package.lock" || return
  echo "$old"
}
old_deb=$(old_package)
case $? in
  0) ok "package of the version before the socket unit: $old_deb" ;;
  3) old_deb=; echo "note - commit $old_commit is not in the repository: upgrade cases left out" ;;
  *) abort "the package of commit $old_commit built" ;;
esac

tarball=$(sh "$here/nspawn_root.sh") || abort "nspawn_root.sh made the container root"
ok "container root: $tarball ($(elapsed))"

# 2. Containers.
# in_nspawn ROOT COMMAND...: runs COMMAND in a container over ROOT that
# shares the host's network, without booting it.
in_nspawn() {
  unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /run/systemd/nspawn || exit 125
    root=$1; shift
    exec systemd-nspawn -q -D "$root" --register=no --keep-unit --pipe "$@"' sh "$@"
}
# boot NAME: a fresh root from the tarball with the packages in /root and
# the connection client in /usr/local/bin, the packages' dependencies
# fetched into its apt cache while it still has the host's network, then
# booted with a network of its own (loopback only). Sets ct_pid to its
# PID 1. The first call skips the test when nspawn cannot run here.
probed=no
boot() {
  ct_name=$1
  root=$tmp/$ct_name
  mkdir "$root" && tar -C "$root" -xf "$tarball" || abort "$ct_name: root unpacked"
  echo mail.example.org >"$root/etc/hostname"
  printf '127.0.0.1 localhost\n127.0.1.1 mail.example.org mail example.org\n::1 localhost ip6-localhost\n' \
    >"$root/etc/hosts"
  cp "$deb" "$root/root/vellicor.deb"
  [ -z "$old_deb" ] || cp "$old_deb" "$root/root/vellicor-old.deb"
  install -m 0755 "$here/milter_connect.pl" "$root/usr/local/bin/"
  if [ "$probed" = no ]; then
    in_nspawn "$root" true >"$tmp/probe" 2>&1 || skip "systemd-nspawn cannot run here: $(tail -n 1 "$tmp/probe")"
    probed=yes
  fi
  in_nspawn "$root" apt-get -q -y -d --no-install-recommends install /root/vellicor.deb \
    >"$tmp/$ct_name.fetch" 2>&1 || { cat "$tmp/$ct_name.fetch"; abort "$ct_name: packages fetched"; }
  unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /run/systemd/nspawn || exit 125
    exec systemd-nspawn -b -D "$1" --private-network --register=no --keep-unit \
      --console=read-only' sh "$root" >"$tmp/$ct_name.console" 2>&1 &
  ns_pid=$!
  booted() {
    ct_pid=$(ps -o pid= --ppid "$ns_pid" | tr -d ' ' | head -n 1)
    [ -n "$ct_pid" ] && [ "$(cat "/proc/$ct_pid/comm" 2>/dev/null)" = systemd ] || return 1
    in_ct 'systemctl is-system-running --wait' >"$tmp/$ct_name.state" 2>&1
    case "$(cat "$tmp/$ct_name.state")" in running|degraded) return 0 ;; esac
    return 1
  }
  if ! wait_for 300 booted; then
    ct_pid=
    tail -n 30 "$tmp/$ct_name.console"
    abort "$ct_name: booted with systemd as PID 1"
  fi
  ok "$ct_name: booted, systemd is PID 1 ($(cat "$tmp/$ct_name.state"), $(elapsed))"
}
# in_ct SCRIPT: runs the shell SCRIPT as root inside the container.
in_ct() {
  nsenter -t "$ct_pid" -a env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive sh -c "$1" </dev/null
}
# ct_ok NAME SCRIPT: runs SCRIPT, output in $tmp/NAME.out; shown when it
# fails.
ct_ok() {
  in_ct "$2" >"$tmp/$1.out" 2>&1 && return 0
  sed 's/^/#   /' "$tmp/$1.out"
  return 1
}
show() { in_ct "systemctl show -p $2 --value $1"; }
active() { [ "$(show "$1" ActiveState)" = active ]; }
exists() { in_ct "test -e '$1'"; }
mode_of() { in_ct "stat -c '%F %U:%G %a' '$1'" 2>&1; }
filter_log() { in_ct "journalctl -q --no-pager -t vellicor -o cat"; }
# The number before " signed" in the "since start" part of the status
# line that "systemctl status vellicor" shows.
signed_count() {
  in_ct 'systemctl status --no-pager vellicor' |
    sed -n 's/^ *Status: ".*since start: \([0-9]*\) signed.*/\1/p'
}
signed_at_least() { [ "$(signed_count)" -ge "$1" ] 2>/dev/null; }
# connections NAME SOCKET SECONDS [COUNT]: the connection client in the
# background as the user USER ($client_user), its line in $tmp/NAME.conn.
client_user=postfix
connections() {
  in_ct "runuser -u $client_user -- perl /usr/local/bin/milter_connect.pl $2 $3 ${4:-}" \
    >"$tmp/$1.conn" 2>&1 &
  client_pid=$!
}
# refused_none NAME: the client's line says that every connection was
# answered; prints the line.
refused_none() {
  wait "$client_pid"
  conn=$tmp/$1.conn
  line=$(tail -n 1 "$conn")
  echo "# $1: $line"
  set -- $line
  [ "${1:-}" = connections ] && [ "$2" -gt 0 ] && [ "$4" -eq 0 ] && [ "$6" -eq 0 ] ||
    { sed 's/^/#   /' "$conn"; return 1; }
}

# delivered_tagged MARKER: the message with MARKER reached vlcuser's
# mailbox with a tagged envelope sender; its Return-Path in $return_path.
return_path=
delivered_tagged() {
  return_path=$(in_ct "awk -v m='$1' '/^From / { if (index(b, m)) print b; b = \"\" }
      { b = b \$0 \"\\n\" } END { if (index(b, m)) print b }' /var/mail/vlcuser 2>/dev/null |
    sed -n 's/^Return-Path: //p' | head -n 1")
  case "$return_path" in *prvs=*) return 0 ;; esac
  return 1
}

postfix_sock=/var/spool/postfix/vellicor/vellicor.sock
sendmail_sock=/run/vellicor/vellicor.sock

# 3. Postfix.
boot postfix
fresh='apt-get install -y -q --no-install-recommends'
# The package before any MTA: both units enabled, neither started,
# nothing made in /var/spool.
ct_ok postfix-vellicor "$fresh /root/vellicor.deb" || abort "postfix: package installed without an MTA"
waiting() {
  [ "$(in_ct 'systemctl is-enabled vellicor.socket vellicor' | tr '\n' ' ')" = "enabled enabled " ] &&
    ! active vellicor.socket && ! active vellicor && ! exists /var/spool/postfix
}
check "postfix: without an MTA the package enables both units, starts neither, makes no /var/spool/postfix" \
  waiting
# Then Postfix as an Internet Site for example.org, in an apt run of its
# own (its files trigger the package, which starts the units), the lines
# README.Debian gives for main.cf, and a user to receive mail.
ct_ok postfix-install '
  set -e
  debconf-set-selections <<EOF
postfix postfix/main_mailer_type select Internet Site
postfix postfix/mailname string mail.example.org
postfix postfix/destinations string mail.example.org, example.org, localhost
EOF
  apt-get install -y -q --no-install-recommends postfix
  useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin vlcuser
  postconf -e "mydestination = mail.example.org, example.org, localhost" \
    "smtpd_milters = unix:/vellicor/vellicor.sock" "non_smtpd_milters = \$smtpd_milters" \
    "milter_default_action = tempfail" \
    "virtual_alias_maps = regexp:/etc/postfix/vellicor-untag.regexp"
  echo "/^prvs=[0-9]{4}[0-9a-f]{6}=(.+@example\\.org)\$/ \$1" >/etc/postfix/vellicor-untag.regexp
  systemctl reload postfix' || abort "postfix: Postfix installed and configured"
check "postfix: installing Postfix triggered the package" \
  grep -q "^Processing triggers for vellicor" "$tmp/postfix-install.out"

check "postfix: vellicor.socket active" active vellicor.socket
listen=$(show vellicor.socket Listen)
check "postfix: vellicor.socket listens on $listen" [ "$listen" = "$postfix_sock (Stream)" ]
check "postfix: socket is vellicor:postfix 660 ($(mode_of $postfix_sock))" \
  [ "$(mode_of $postfix_sock)" = "socket vellicor:postfix 660" ]
check "postfix: systemd made its directory root:root 755 ($(mode_of ${postfix_sock%/*}))" \
  [ "$(mode_of ${postfix_sock%/*})" = "directory root:root 755" ]
check "postfix: vellicor.service is Type=notify" [ "$(show vellicor Type)" = notify ]
# A Type=notify service is active only once READY=1 has arrived.
check "postfix: vellicor.service active (READY=1 arrived)" wait_for 50 active vellicor
check "postfix: vellicor.service and vellicor.socket enabled" \
  [ "$(in_ct 'systemctl is-enabled vellicor vellicor.socket' | tr '\n' ' ')" = "enabled enabled " ]
pid=$(show vellicor MainPID)
listening=$(filter_log | grep "listening on" | tail -n 1)
case "$listening" in
  *"$postfix_sock"*"passed"*) ok "postfix: the filter says $listening" ;;
  *) fail "postfix: the filter logs that it listens on the socket systemd passed (got: $listening)" ;;
esac

# Mail submitted with sendmail(1) (non_smtpd_milters) and mail from an
# SMTP client on 127.0.0.1 is signed; Postfix's chrooted cleanup and smtpd
# reach the socket as the user postfix.
mark=vlc-postfix-$$
in_ct "printf 'Subject: %s\n\n%s\n' $mark $mark | sendmail -f vlcuser@example.org vlcuser@example.org"
check "postfix: sendmail(1) message delivered with a tagged envelope sender" \
  wait_for 100 delivered_tagged "$mark"
echo "# Return-Path: $return_path"
ct_ok postfix-smtp "smtp-source -f vlcuser@example.org -t vlcuser@example.org -S smtp-$mark \
  -m 1 127.0.0.1:25" || fail "postfix: smtp-source sent a message to 127.0.0.1:25"
check "postfix: SMTP message from 127.0.0.1 delivered with a tagged envelope sender" \
  wait_for 100 delivered_tagged "smtp-$mark"
if wait_for 25 signed_at_least 2; then
  ok "postfix: systemctl status shows the messages signed ($(signed_count))"
else
  fail "postfix: systemctl status shows 2 messages signed (status: \"$(show vellicor StatusText)\")"
fi
in_ct 'systemctl status --no-pager vellicor' | grep -E '^ *Status:' | sed 's/^ */# /'

# Reload: the same process, RELOADING=1 and READY=1 from the filter.
if ct_ok postfix-reload 'systemctl reload vellicor'; then
  ok "postfix: systemctl reload vellicor"
else
  fail "postfix: systemctl reload vellicor"
fi
same_process() { [ "$(show vellicor MainPID)" = "$pid" ] && active vellicor; }
check "postfix: the reload keeps the process and the unit active" same_process
reloaded() { filter_log | grep -q "settings reloaded"; }
check "postfix: the filter reloaded its settings" wait_for 50 reloaded

# A restart refuses none of the connections that arrive meanwhile: they
# wait in the socket for the next process.
connections restart $postfix_sock 12
sleep 3
if ct_ok postfix-restart 'systemctl restart vellicor'; then
  ok "postfix: systemctl restart vellicor"
else
  fail "postfix: systemctl restart vellicor"
fi
check "postfix: restart refused no connection and left none unanswered" refused_none restart
new_pid=$(show vellicor MainPID)
new_process() { [ "$new_pid" != "$pid" ] && [ "$new_pid" != 0 ]; }
check "postfix: a new filter process ($pid, then $new_pid)" new_process
pid=$new_pid

# Stopped, the filter is started again by the next connection.
in_ct 'systemctl stop vellicor'
only_socket() { ! active vellicor && active vellicor.socket; }
check "postfix: after systemctl stop vellicor the socket stays active" only_socket
connections activation $postfix_sock 60 1
check "postfix: a connection starts the stopped filter and is answered" refused_none activation
check "postfix: vellicor.service active again" active vellicor
pid=$(show vellicor MainPID)

# An upgrade (here a reinstall) restarts the filter but not the socket:
# again nothing is refused.
socket_since=$(show vellicor.socket ActiveEnterTimestampMonotonic)
connections reinstall $postfix_sock 15
sleep 3
if ct_ok postfix-reinstall 'dpkg -i /root/vellicor.deb'; then
  ok "postfix: package reinstalled"
else
  fail "postfix: package reinstalled"
fi
check "postfix: the reinstall refused no connection" refused_none reinstall
new_filter_same_socket() {
  [ "$(show vellicor MainPID)" != "$pid" ] && active vellicor &&
    [ "$(show vellicor.socket ActiveEnterTimestampMonotonic)" = "$socket_since" ]
}
check "postfix: the reinstall restarted the filter and kept the socket" new_filter_same_socket

# Purge, then the upgrade from the version whose filter made its own
# socket in a set-group-ID directory: that directory and the socket file
# left in it do not keep vellicor.socket from starting.
ct_ok postfix-purge 'apt-get purge -y -q vellicor' || fail "postfix: package purged"
purged() { ! active vellicor.socket && ! active vellicor && ! exists "${postfix_sock%/*}"; }
check "postfix: purge stops both units and removes the socket and its directory" purged
if [ -n "$old_deb" ]; then
  ct_ok postfix-old 'apt-get install -y -q --no-install-recommends /root/vellicor-old.deb' ||
    abort "postfix: the old package installed"
  old_socket() { [ "$(mode_of $postfix_sock)" = "socket vellicor:postfix 770" ]; }
  check "postfix: the old filter made its own socket ($(mode_of $postfix_sock))" wait_for 100 old_socket
  check "postfix: the old socket directory is 2750 vellicor:postfix" \
    [ "$(mode_of ${postfix_sock%/*})" = "directory vellicor:postfix 2750" ]
  if ct_ok postfix-upgrade 'dpkg -i /root/vellicor.deb'; then
    ok "postfix: upgrade from the version before the socket unit"
  else
    fail "postfix: upgrade from the version before the socket unit"
  fi
  check "postfix: after the upgrade vellicor.socket is active" active vellicor.socket
  check "postfix: after the upgrade the socket is systemd's, vellicor:postfix 660 ($(mode_of $postfix_sock))" \
    [ "$(mode_of $postfix_sock)" = "socket vellicor:postfix 660" ]
  check "postfix: after the upgrade vellicor.service is active" wait_for 50 active vellicor
  mark=vlc-upgrade-$$
  in_ct "printf 'Subject: %s\n\n%s\n' $mark $mark | sendmail -f vlcuser@example.org vlcuser@example.org"
  check "postfix: after the upgrade mail is signed again" wait_for 100 delivered_tagged "$mark"
fi
halt

# 4. Sendmail: no Postfix on the host.
boot sendmail
client_user=root
# Sendmail and the package in one apt run, Sendmail without DNS (host
# names from /etc/hosts) and with example.org a local domain; sendmail.mc
# gets the lines README.Debian gives. For the test, sendmail.mc and
# submit.mc lift the limits on the load average, above which Sendmail
# queues mail or refuses connections, on a busy test machine.
load_lines="define(\`confQUEUE_LA', \`1000')dnl
define(\`confREFUSE_LA', \`1000')dnl
define(\`confDELAY_LA', \`0')dnl"
sendmail_lines="$load_lines
define(\`confMILTER_MACROS_CONNECT', \`j, _, {daemon_name}, {if_name}, {if_addr}')dnl
define(\`confMILTER_MACROS_ENVFROM', \`i, {auth_type}, {auth_authen}, {auth_ssf}, {auth_author}, {mail_mailer}, {mail_host}, {mail_addr}')dnl
INPUT_MAIL_FILTER(\`vellicor', \`S=local:$sendmail_sock, F=T, T=C:10s;S:30s;R:30s;E:5m')dnl"
printf '%s\n' "$sendmail_lines" >"$tmp/sendmail/root/milter.mc"
printf '%s\n' "$load_lines" >"$tmp/sendmail/root/load.mc"
ct_ok sendmail-install '
  set -e
  apt-get install -y -q --no-install-recommends sendmail /root/vellicor.deb
  useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin vlcuser
  echo "hosts files" >/etc/mail/service.switch
  echo example.org >>/etc/mail/local-host-names
  # insert LINES PATTERN FILE: the lines before the first line matching.
  insert() {
    awk -v pattern="$2" "NR == FNR { lines = lines \$0 \"\\n\"; next }
         \$0 ~ pattern && !done { printf \"%s\", lines; done = 1 } { print }" "$1" "$3" >/root/mc
    cat /root/mc >"$3"
  }
  insert /root/milter.mc "^MAILER" /etc/mail/sendmail.mc
  insert /root/load.mc "^FEATURE..msp" /etc/mail/submit.mc
  make -C /etc/mail >/dev/null
  systemctl restart sendmail' || abort "sendmail: Sendmail installed and configured"
check "sendmail: sendmail.cf calls the filter" grep -q '^Xvellicor, S=local:' "$tmp/sendmail/etc/mail/sendmail.cf"
no_load_limits() {
  for cf in sendmail.cf submit.cf; do
    grep -q '^O QueueLA=1000' "$tmp/sendmail/etc/mail/$cf" || return 1
  done
}
check "sendmail: sendmail.cf and submit.cf have no load limits" no_load_limits

# install_vellicor NAME COMMAND: installs the package with COMMAND, then
# sets SendmailFormat and reloads the filter, as README.Debian says.
install_vellicor() {
  ct_ok "$1" "$2 && echo 'SendmailFormat yes' >>/etc/vellicor/vellicor.conf &&
              systemctl reload vellicor"
}
install_vellicor sendmail-vellicor true || fail "sendmail: SendmailFormat set"
dropin=/etc/systemd/system/vellicor.socket.d/sendmail.conf
check "sendmail: postinst says where the socket is" \
  grep -q "^vellicor: Sendmail without Postfix: the filter's socket is $sendmail_sock" \
  "$tmp/sendmail-install.out"
check "sendmail: postinst does not warn about the shipped Socket line" \
  eval '! grep -q "^vellicor: warning:" "$tmp/sendmail-install.out"'
# The settings of a drop-in file, without comments and blank lines.
settings() { sed -e '/^#/d' -e '/^$/d' "$@"; }
settings "$src/dist/vellicor-sendmail.conf" >"$tmp/example.settings"
if [ -f "$tmp/sendmail$dropin" ] && settings "$tmp/sendmail$dropin" | cmp -s - "$tmp/example.settings"; then
  ok "sendmail: postinst wrote $dropin with the settings of the example"
else
  cat "$tmp/sendmail$dropin"
  fail "sendmail: postinst wrote $dropin with the settings of the example"
fi

# sendmail_checks NAME: the socket in /run/vellicor, nothing in
# /var/spool/postfix, mail through Sendmail signed.
sendmail_checks() {
  listen=$(show vellicor.socket Listen)
  check "$1: vellicor.socket active, listening on $listen" \
    eval 'active vellicor.socket && [ "$listen" = "$sendmail_sock (Stream)" ]'
  check "$1: socket is vellicor:root 660 ($(mode_of $sendmail_sock))" \
    [ "$(mode_of $sendmail_sock)" = "socket vellicor:root 660" ]
  check "$1: vellicor.service active (READY=1 arrived)" wait_for 50 active vellicor
  check "$1: no /var/spool/postfix" eval '! exists /var/spool/postfix'
  mark=vlc-$1-$$
  in_ct "printf 'Subject: %s\n\n%s\n' $mark $mark | sendmail -f vlcuser@example.org vlcuser@example.org"
  if wait_for 150 delivered_tagged "$mark"; then
    ok "$1: message through Sendmail delivered with a tagged envelope sender ($return_path)"
  else
    in_ct 'tail -n 20 /var/log/mail.log; journalctl -q --no-pager -n 20 -t sm-mta' 2>&1 | sed 's/^/#   /'
    fail "$1: message through Sendmail delivered with a tagged envelope sender"
  fi
  if wait_for 25 signed_at_least 1; then
    ok "$1: systemctl status shows the message signed ($(signed_count))"
  else
    fail "$1: systemctl status shows the message signed (status: \"$(show vellicor StatusText)\")"
  fi
}
sendmail_checks sendmail
connections sendmail-restart $sendmail_sock 10
sleep 3
ct_ok sendmail-restart 'systemctl restart vellicor' || fail "sendmail: systemctl restart vellicor"
check "sendmail: restart refused no connection" refused_none sendmail-restart

ct_ok sendmail-purge 'apt-get purge -y -q vellicor' || fail "sendmail: package purged"
gone() { ! exists "${dropin%/*}" && ! exists /run/vellicor; }
check "sendmail: purge removes the drop-in postinst wrote, its directory and /run/vellicor" gone

# The administrator installs the example as README.Debian says, before
# the package: postinst keeps it, the socket follows it, purge leaves it.
cp "$src/dist/vellicor-sendmail.conf" "$tmp/sendmail/root/vellicor-sendmail.conf"
ct_ok sendmail-example "install -D -m 0644 /root/vellicor-sendmail.conf $dropin" ||
  fail "sendmail: example drop-in installed"
install_vellicor sendmail-admin "$fresh /root/vellicor.deb" || fail "sendmail: package installed again"
check "sendmail: postinst keeps the administrator's drop-in" \
  cmp -s "$tmp/sendmail$dropin" "$src/dist/vellicor-sendmail.conf"
sendmail_checks sendmail-example
ct_ok sendmail-purge2 'apt-get purge -y -q vellicor' || fail "sendmail: package purged again"
check "sendmail: purge leaves the administrator's drop-in" [ -f "$tmp/sendmail$dropin" ]
in_ct "rm -r ${dropin%/*} && systemctl daemon-reload"

# The upgrade from the version that made /var/spool/postfix/vellicor on
# every host: postinst writes the drop-in and removes what that version
# left in /var/spool/postfix.
if [ -n "$old_deb" ]; then
  ct_ok sendmail-old "$fresh /root/vellicor-old.deb" || abort "sendmail: the old package installed"
  check "sendmail: the old package made /var/spool/postfix/vellicor" \
    [ "$(mode_of ${postfix_sock%/*})" = "directory vellicor:vellicor 750" ]
  install_vellicor sendmail-upgrade "dpkg -i /root/vellicor.deb" ||
    fail "sendmail: upgrade from the version before the socket unit"
  check "sendmail: the upgrade wrote the drop-in" [ -f "$tmp/sendmail$dropin" ]
  sendmail_checks sendmail-upgrade
fi
halt
