#!/bin/sh
# The Debian package with the distribution's own Postfix, end to end:
#   sh tests/debian/package_e2e.sh SOURCE_DIR OUTDIR
# Builds the .deb with scripts/package.sh into OUTDIR, gives Postfix
# Debian's stock "Internet Site" main.cf plus the lines README.Debian
# recommends, runs the maintainer scripts on systems an administrator has
# prepared (in private mount namespaces over copies of /etc and the dpkg
# database), installs the package with apt, checks its units, starts
# Postfix and the filter the way the units do (where systemd is not PID 1,
# with systemd-socket-activate), checks the settings postinst chose for
# the site (site.conf), runs mail through port 25 (signing, verification, and
# unsigned bounce reports held during the rollout, then refused), reloads
# the way the unit does, then reinstalls, reconfigures, removes and purges
# the package. Everything it changes in the system mail setup is saved
# first and restored on exit, whatever happens.
#
# Root only, on Debian with the postfix package installed and its system
# instance unused; otherwise it exits 77 (skipped) with the reason.
set -u

src=${1:?usage: $0 SOURCE_DIR OUTDIR}
out=${2:?usage: $0 SOURCE_DIR OUTDIR}
. "$src/tests/debian/lib.sh"

[ "$(id -u)" -eq 0 ] || skip "needs root"
[ -f /etc/debian_version ] && command -v dpkg >/dev/null && command -v apt-get >/dev/null ||
  skip "not a Debian system"
[ "$(dpkg-query -W -f='${Status}' postfix 2>/dev/null)" = "install ok installed" ] ||
  skip "the postfix package is not installed"
if [ -e /etc/postfix/main.cf ] && postfix status >/dev/null 2>&1; then
  skip "the system Postfix is configured and running: it may be in real use"
fi
case "$(dpkg-query -W -f='${Status}' vellicor 2>/dev/null)" in
  *installed*|*config-files*) skip "the vellicor package is installed on this machine already" ;;
esac
getent passwd vlcuser >/dev/null && skip "the test user vlcuser exists already"
# The package's purge deletes the user and group vellicor.
getent passwd vellicor >/dev/null || getent group vellicor >/dev/null &&
  skip "a user or group vellicor exists already"
for tool in swaks setpriv openssl debconf-communicate systemd-socket-activate; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh installs it)"
done

systemd=no
[ -d /run/systemd/system ] && [ "$(cat /proc/1/comm 2>/dev/null)" = systemd ] && systemd=yes
if [ "$systemd" = no ] && [ ! -e /dev/log ] && ! command -v busybox >/dev/null; then
  skip "no syslog here and no busybox to provide one"
fi

# 1. The package, built from this tree.
build_package
ok "package built: $deb"
version=$(dpkg-deb -f "$deb" Version)
upstream=${version%%-*}

# 2. The state to come back to.
tmp=$(mktemp -d /tmp/vellicor-debian.XXXXXX)
chmod 700 "$tmp"

# Listing (type, mode, owner, size, link target) and checksums of a tree
# below /, to prove it is back as it was.
snapshot() {
  (cd / && find "$@" -printf '%p %y %m %u:%g %s %l\n' | LC_ALL=C sort &&
    find "$@" -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}
tar -C / -cpf "$tmp/postfix-etc.tar" etc/postfix
tar -C / -cpf "$tmp/postfix-var.tar" var/spool/postfix var/lib/postfix
snapshot etc/postfix >"$tmp/etc.before"
snapshot var/spool/postfix var/lib/postfix >"$tmp/var.before"
for f in aliases aliases.db mailname; do
  if [ -e "/etc/$f" ]; then cp -p "/etc/$f" "$tmp/$f.saved"; fi
done
debconf-show postfix | LC_ALL=C sort >"$tmp/debconf.before"
postfix_was_running=no
postfix status >/dev/null 2>&1 && postfix_was_running=yes
policy=/usr/sbin/policy-rc.d
made_policy=no
started_postfix=no
filter_pid=
syslog_pid=
made_devlog=no
made_user=no
mailbox=/var/mail/vlcuser
log_text() { :; }

# debconf-show prints "* name: value" (seen) or "  name: value"; the
# values go back with debconf-set-selections, each with its template's
# type, and the seen flags as they were.
restore_debconf() {
  while IFS= read -r line; do
    name=$(printf '%s\n' "$line" | sed 's/^[* ] \([^:]*\):.*/\1/')
    value=$(printf '%s\n' "$line" | sed 's/^[* ] [^:]*: \{0,1\}//')
    type=$(echo "METAGET $name Type" | debconf-communicate postfix | sed 's/^0 //')
    case "$type" in
      error|note|text|title) echo "SET $name $value" | debconf-communicate postfix >/dev/null ;;
      *) echo "postfix $name $type $value" | debconf-set-selections ;;
    esac
    seen=false
    case "$line" in "*"*) seen=true ;; esac
    echo "FSET $name seen $seen" | debconf-communicate postfix >/dev/null
  done <"$tmp/debconf.before"
}

stop_filter() {
  [ -n "$filter_pid" ] || return 0
  if [ "$systemd" = yes ]; then
    systemctl stop vellicor
  else
    kill "$filter_pid" 2>/dev/null
    # libmilter takes up to its poll timeout (about 5 s) to stop.
    wait_for 100 sh -c "! kill -0 $filter_pid 2>/dev/null" || kill -9 "$filter_pid" 2>/dev/null
    wait "$filter_pid" 2>/dev/null
  fi
  filter_pid=
}

print_logs() {
  echo "--- last lines of the log:"
  log_text | tail -n 60
  if [ -s "$tmp/filter.err" ]; then
    echo "--- the filter's standard error:"
    tail -n 20 "$tmp/filter.err"
  fi
}

restore() {
  trap '' INT TERM
  [ "$failures" -eq 0 ] || print_logs
  stop_filter
  if [ "$started_postfix" = yes ]; then
    if [ "$systemd" = yes ]; then systemctl stop postfix; else /etc/init.d/postfix stop >/dev/null; fi
  fi
  case "$(dpkg-query -W -f='${Status}' vellicor 2>/dev/null)" in
    *installed*|*config-files*) dpkg -P vellicor >/dev/null 2>&1 ;;
  esac
  if [ "$made_user" = yes ]; then
    userdel vlcuser 2>/dev/null
    rm -f "$mailbox"
  fi
  rm -rf /etc/postfix /var/spool/postfix /var/lib/postfix
  tar -C / -xpf "$tmp/postfix-etc.tar"
  tar -C / -xpf "$tmp/postfix-var.tar"
  for f in aliases aliases.db mailname; do
    if [ -e "$tmp/$f.saved" ]; then cp -p "$tmp/$f.saved" "/etc/$f"; else rm -f "/etc/$f"; fi
  done
  restore_debconf
  [ "$made_policy" = yes ] && rm -f "$policy"
  if [ "$postfix_was_running" = yes ]; then
    if [ "$systemd" = yes ]; then systemctl start postfix; else /etc/init.d/postfix start >/dev/null; fi
  fi
  if [ -n "$syslog_pid" ]; then
    kill "$syslog_pid" 2>/dev/null
    wait "$syslog_pid" 2>/dev/null
  fi
  [ "$made_devlog" = yes ] && rm -f /dev/log

  # What the test changed is back as it was.
  snapshot etc/postfix >"$tmp/etc.after"
  check "/etc/postfix restored exactly" cmp -s "$tmp/etc.before" "$tmp/etc.after"
  snapshot var/spool/postfix var/lib/postfix >"$tmp/var.after"
  check "/var/spool/postfix and /var/lib/postfix restored exactly" \
    cmp -s "$tmp/var.before" "$tmp/var.after"
  debconf-show postfix | LC_ALL=C sort >"$tmp/debconf.after"
  check "postfix's debconf answers restored" cmp -s "$tmp/debconf.before" "$tmp/debconf.after"
  running=no
  postfix status >/dev/null 2>&1 && running=yes
  check "Postfix running afterwards: $running, as before" [ "$running" = "$postfix_was_running" ]
  check "test user and its mailbox gone" \
    sh -c "! getent passwd vlcuser >/dev/null && [ ! -e $mailbox ]"
  rm -rf "$tmp"
}

on_exit() {
  status=$?
  restore
  finish "$status"
}
run_at_exit on_exit

# 3. Debian's stock main.cf for an Internet Site, made by the package's
# own maintainer script; nothing is started while it runs.
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  made_policy=yes
fi
debconf-set-selections <<'EOF'
postfix postfix/main_mailer_type select Internet Site
postfix postfix/mailname string mail.example.org
postfix postfix/destinations string $myhostname, mail.example.org, example.org, localhost.localdomain, localhost
postfix postfix/mynetworks string 127.0.0.0/8 [::ffff:127.0.0.0]/104 [::1]/128
postfix postfix/relayhost string
postfix postfix/mailbox_limit string 0
postfix postfix/recipient_delim string +
postfix postfix/protocols select all
postfix postfix/procmail boolean false
postfix postfix/root_address string
EOF
DEBIAN_FRONTEND=noninteractive dpkg-reconfigure -f noninteractive postfix >"$tmp/reconfigure.log" 2>&1 ||
  { cat "$tmp/reconfigure.log"; abort "dpkg-reconfigure postfix (Internet Site)"; }
if [ "$made_policy" = yes ]; then rm -f "$policy"; made_policy=no; fi
[ -f /etc/postfix/main.cf ] || abort "dpkg-reconfigure wrote /etc/postfix/main.cf"
# The site's answer to "other destinations": the maintainer script keeps a
# preseeded list only once it has asked that question itself, and on a
# machine where Postfix was installed with "No configuration" it makes one
# from the host name instead, without example.org.
postconf -e 'mydestination = $myhostname, mail.example.org, example.org, localhost.localdomain, localhost'

# The recipe: exactly the lines README.Debian gives for main.cf.
postconf -e 'smtpd_milters = unix:/vellicor/vellicor.sock' \
  'non_smtpd_milters = $smtpd_milters' \
  'milter_default_action = tempfail' \
  'virtual_alias_maps = regexp:/etc/postfix/vellicor-untag.regexp'
printf '%s\n' '/^prvs=[0-9]{4}[0-9a-f]{6}=(.+@example\.org)$/ $1' >/etc/postfix/vellicor-untag.regexp

# Test scaffolding, not part of the recipe:
# - the test plays outside clients with XCLIENT from loopback;
# - fail.test fails permanently, so Postfix itself sends a failure notice;
# - Postfix listens on loopback only;
# - postmaster's mail goes to the test user's mailbox.
postconf -e 'smtpd_authorized_xclient_hosts = 127.0.0.0/8' \
  'transport_maps = texthash:/etc/postfix/vellicor-test-transport' \
  'inet_interfaces = loopback-only'
echo 'fail.test error:5.1.1 test failure' >/etc/postfix/vellicor-test-transport
if [ -e /etc/aliases ]; then sed -i '/^postmaster:/d' /etc/aliases; fi
echo 'postmaster: vlcuser' >>/etc/aliases
newaliases

useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin vlcuser ||
  abort "test user vlcuser created"
made_user=yes
rm -f "$mailbox"

# 3b. The maintainer scripts on systems an administrator has prepared,
# each case in a private mount namespace over copies of /etc, the dpkg
# database and /var/spool/postfix, so the host's own files stay as they
# are. The copy of /etc gets the package's conffiles as dpkg would unpack
# them; the scripts run without the sections debhelper adds, which only
# enable and start the unit.
ctl=$tmp/control
dpkg-deb -e "$deb" "$tmp/control.deb" || abort "dpkg-deb -e extracts the maintainer scripts"
mkdir -p "$ctl"
for s in postinst postrm; do
  sed '/^# Automatically added by dh_/,/^# End automatically added section/d' \
    "$tmp/control.deb/$s" >"$ctl/$s"
done
# in_copy NAME SCRIPT: runs the shell SCRIPT as root in such a namespace,
# with $ctl, $deb and $tmp as here; its output goes to $tmp/NAME.out.
# nscd and systemd's user database are hidden, so user and group lookups
# read the copied files; /var/lib is empty but for the dpkg database, so
# that what postinst records there stays in the namespace.
in_copy() {
  root=$tmp/ns-$1
  mkdir -p "$root/spool" "$root/empty"
  cp -a /etc "$root/etc" && cp -a /var/lib/dpkg "$root/dpkg" || return 1
  ctl=$ctl deb=$deb tmp=$tmp unshare -m --propagation private sh -c '
    root=$1
    mount --bind "$root/etc" /etc && mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/dpkg &&
      mount --bind "$root/dpkg" /var/lib/dpkg &&
      mount --bind "$root/spool" /var/spool/postfix || exit 125
    for d in /run/nscd /run/systemd; do
      if [ -d "$d" ]; then mount --bind "$root/empty" "$d" || exit 125; fi
    done
    dpkg-deb --fsys-tarfile "$deb" | tar -xf - -C / ./etc || exit 125
    exec sh -c "$2"' sh "$root" "$2" >"$tmp/$1.out" 2>&1
}
in_copy_ok() { # in_copy_ok NAME DESCRIPTION SCRIPT: a failure to run the case fails it
  in_copy "$1" "$3"
  [ $? -ne 125 ] || { cat "$tmp/$1.out"; fail "$2: the private namespace set up"; }
}
# The facts a case wrote into $tmp/NAME.out as "name: value" lines.
fact() {
  awk -v name="$2: " 'index($0, name) == 1 { v = substr($0, length(name) + 1) } END { print v }' \
    "$tmp/$1.out"
}
show_case() { sed 's/^/#   /' "$tmp/$1.out"; }

if ! unshare -m true 2>/dev/null; then
  fail "a private mount namespace (unshare -m) for the maintainer script cases"
else
  # systemd makes the socket and its directory, postinst nothing in
  # /var/spool/postfix; it records the MTA it found once. The filter
  # under systemd ignores the Socket line of vellicor.conf: at that first
  # configuration postinst says so when the administrator's line names
  # another socket than the unit's, and is silent about the shipped line.
  in_copy_ok socket "Socket lines and the spool directory" '
    sh "$ctl/postinst" configure 2>"$tmp/socket-shipped.err" >/dev/null
    echo "status: $?"
    echo "spool: $(ls -A /var/spool/postfix | tr "\n" " ")"
    echo "settled: $(cat /var/lib/vellicor/mta)"
    sed -i "s/^Socket .*/Socket inet:8891@127.0.0.1/" /etc/vellicor/vellicor.conf
    sh "$ctl/postinst" configure 0.5.0 2>"$tmp/socket-again.err" >/dev/null
    rm -r /var/lib/vellicor
    sh "$ctl/postinst" configure 0.5.0 2>"$tmp/socket-changed.err" >/dev/null
    echo "status changed: $?"'
  socket_warning=$(grep -i socket "$tmp/socket-changed.err")
  expected="vellicor: warning: /etc/vellicor/vellicor.conf: the filter under systemd serves"
  expected="$expected /var/spool/postfix/vellicor/vellicor.sock (vellicor.socket) and ignores"
  expected="$expected \"Socket inet:8891@127.0.0.1\"; see \"Another socket\" in /usr/share/doc/vellicor/README.Debian"
  socket_facts="$(fact socket status) $(fact socket "status changed") $(fact socket settled).$(fact socket spool)"
  if [ "$socket_facts" = "0 0 postfix." ] && [ "$socket_warning" = "$expected" ] &&
     ! grep -qi socket "$tmp/socket-shipped.err" "$tmp/socket-again.err"; then
    ok "postinst makes nothing in /var/spool/postfix, records Postfix, warns once about a changed Socket line: $socket_warning"
  else
    show_case socket
    cat "$tmp/socket-shipped.err" "$tmp/socket-again.err" "$tmp/socket-changed.err"
    fail "postinst makes nothing in /var/spool/postfix, records Postfix, warns once about a changed Socket line (got: $socket_facts)"
  fi

  # An administrator's "adduser --system vellicor" gives the user the
  # group nogroup. postinst adds the group vellicor, which the unit and
  # the files need, and leaves the user as it is.
  in_copy_ok nogroup "existing user vellicor without its group" '
    adduser --quiet --system --no-create-home vellicor
    sh "$ctl/postinst" configure
    echo "status: $?"
    echo "group: $(getent group vellicor | cut -d: -f1)"
    echo "primary group: $(id -gn vellicor)"
    for f in /etc/vellicor /etc/vellicor/key /etc/vellicor/site.conf; do
      echo "$f: $(stat -c "%a %U:%G" "$f" 2>&1)"
    done'
  nogroup_facts="$(fact nogroup status) $(fact nogroup group) $(fact nogroup "primary group")"
  nogroup_facts="$nogroup_facts, $(fact nogroup /etc/vellicor), $(fact nogroup /etc/vellicor/key)"
  nogroup_facts="$nogroup_facts, $(fact nogroup /etc/vellicor/site.conf)"
  if [ "$nogroup_facts" = "0 vellicor nogroup, 750 root:vellicor, 600 vellicor:vellicor, 640 root:vellicor" ]; then
    ok "existing user vellicor in nogroup: postinst adds the group vellicor, keeps the user ($nogroup_facts)"
  else
    show_case nogroup
    fail "existing user vellicor in nogroup: postinst succeeds, adds the group vellicor, keeps the user (got: $nogroup_facts)"
  fi

  # Links at the names of files postinst writes in /etc/vellicor are not
  # written through: links left there beforehand, and links that another
  # process puts there again right after a removal (a wrapper of rm plays
  # that process). The site's domains are many, so that site-domains is
  # written too.
  in_copy_ok links "links in /etc/vellicor" '
    printf "victim\n" >/etc/vellicor-victim
    chmod 0644 /etc/vellicor-victim
    for f in key.new site.conf.new site-domains.new; do
      ln -s /etc/vellicor-victim "/etc/vellicor/$f"
    done
    postconf -e "mydestination = $(seq -f "d%g.example.org" 1 60 | paste -s -d, -)"
    mkdir "$tmp/links-bin"
    cat >"$tmp/links-bin/rm" <<"EOF"
#!/bin/sh
/bin/rm "$@" || exit
for arg; do
  case "$arg" in /etc/vellicor/*.new) ln -s /etc/vellicor-victim "$arg" ;; esac
done
EOF
    chmod 755 "$tmp/links-bin/rm"
    PATH=$tmp/links-bin:$PATH sh "$ctl/postinst" configure
    echo "status: $?"
    echo "victim: $(stat -c "%a %U:%G" /etc/vellicor-victim) $(cat /etc/vellicor-victim)"
    for f in key site.conf site-domains; do
      echo "$f: $(stat -c "%F %a %U" "/etc/vellicor/$f" 2>&1)"
    done'
  links_facts="$(fact links status), victim $(fact links victim), key $(fact links key)"
  links_facts="$links_facts, site.conf $(fact links site.conf), site-domains $(fact links site-domains)"
  if [ "$links_facts" = "0, victim 644 root:root victim, key regular file 600 vellicor, site.conf regular file 640 root, site-domains regular file 640 root" ]; then
    ok "postinst writes key, site.conf and site-domains through no link ($links_facts)"
  else
    show_case links
    fail "postinst writes key, site.conf and site-domains through no link (got: $links_facts)"
  fi

  # remove warns while an MTA still calls the filter: Sendmail's
  # INPUT_MAIL_FILTER line, a master.cf service's smtpd_milters, and
  # sendmail.cf not rebuilt yet; with no such line, or one that dnl
  # comments out, it says nothing.
  in_copy_ok mta "MTA lines at remove" '
    sh "$ctl/postinst" configure >/dev/null 2>&1 || echo "configure failed"
    postconf -X smtpd_milters non_smtpd_milters
    mkdir -p /etc/mail
    rm -f /etc/mail/sendmail.cf
    line="INPUT_MAIL_FILTER(\`vellicor'"'"', \`S=local:/run/vellicor/vellicor.sock, F=T'"'"')dnl"
    echo "dnl $line" >/etc/mail/sendmail.mc
    sh "$ctl/postrm" remove 2>"$tmp/mta-quiet.err"
    echo "$line" >/etc/mail/sendmail.mc
    postconf -P "smtp/inet/smtpd_milters=unix:/vellicor/vellicor.sock"
    sh "$ctl/postrm" remove 2>"$tmp/mta-warned.err"
    echo "dnl $line" >/etc/mail/sendmail.mc
    postconf -PX smtp/inet/smtpd_milters
    echo "Xvellicor, S=local:/run/vellicor/vellicor.sock, F=T" >/etc/mail/sendmail.cf
    sh "$ctl/postrm" remove 2>"$tmp/mta-cf.err"'
  check "remove without the filter in main.cf, master.cf or sendmail.mc: no warning" \
    [ ! -s "$tmp/mta-quiet.err" ]
  warned() { grep -q "^vellicor: warning: $2 still .*: .*\(defers\|rejects\) mail" "$tmp/mta-$1.err"; }
  if warned warned /etc/mail/sendmail.mc && warned warned /etc/postfix/master.cf &&
     warned cf /etc/mail/sendmail.cf; then
    ok "remove warns that mail is deferred while sendmail.mc, master.cf or sendmail.cf names the filter"
    sed 's/^/# /' "$tmp/mta-warned.err" "$tmp/mta-cf.err"
  else
    show_case mta
    cat "$tmp/mta-quiet.err" "$tmp/mta-warned.err" "$tmp/mta-cf.err"
    fail "remove warns that mail is deferred while sendmail.mc, master.cf or sendmail.cf names the filter"
  fi
fi

# 4. Installed as a newcomer would.
# The day refusal begins: installation day + SignatureTTL (7) + 1, UTC.
from_before=$(date -u -d '+8 days' +%F)
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >"$tmp/apt.log" 2>&1; then
  cat "$tmp/apt.log"
  echo "note - apt-get could not install the package; trying dpkg -i"
  dpkg -i "$deb" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; abort "package installed"; }
fi
ok "package installed"
check "user and group vellicor exist" sh -c 'getent passwd vellicor >/dev/null && getent group vellicor >/dev/null'
case " $(id -nG vellicor 2>/dev/null) " in
  *" postfix "*) fail "vellicor is not in the group postfix" ;;
  *) ok "vellicor is not in the group postfix" ;;
esac
mode_of() { stat -c '%a %U:%G' "$1" 2>/dev/null; }
check "/etc/vellicor/key is 600 vellicor:vellicor ($(mode_of /etc/vellicor/key))" \
  [ "$(mode_of /etc/vellicor/key)" = "600 vellicor:vellicor" ]
check "/etc/vellicor is 750 root:vellicor ($(mode_of /etc/vellicor))" \
  [ "$(mode_of /etc/vellicor)" = "750 root:vellicor" ]
check "postinst made no /var/spool/postfix/vellicor: the socket unit does" \
  [ ! -e /var/spool/postfix/vellicor ]
# The units as installed: the filter is Type=notify and bound to the
# socket, which lies in Postfix's chroot with the group postfix.
unit=/lib/systemd/system/vellicor.service
socket_unit=/lib/systemd/system/vellicor.socket
# unit_value FILE KEY: the last value of KEY.
unit_value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }
for setting in Type=notify BindsTo=vellicor.socket User=vellicor Group=vellicor \
               TimeoutStopSec=45s; do
  check "vellicor.service: $setting" [ "$(unit_value $unit "${setting%%=*}")" = "${setting#*=}" ]
done
check "vellicor.service: After=vellicor.socket" \
  sh -c "sed -n 's/^After=//p' $unit | tr ' ' '\n' | grep -qx vellicor.socket"
for setting in ListenStream=/var/spool/postfix/vellicor/vellicor.sock SocketUser=vellicor \
               SocketGroup=postfix SocketMode=0660 DirectoryMode=0755 WantedBy=sockets.target; do
  check "vellicor.socket: $setting" [ "$(unit_value $socket_unit "${setting%%=*}")" = "${setting#*=}" ]
done
# A RuntimeDirectory would remove /run/vellicor, a Sendmail host's socket
# directory, at every stop of the filter.
check "vellicor.service: no RuntimeDirectory" sh -c "! grep -q '^RuntimeDirectory=' $unit"
cp -p /etc/vellicor/key "$tmp/key.installed"

# The settings postinst chose for this site, in a file of its own that
# vellicor.conf includes.
from_after=$(date -u -d '+8 days' +%F)
site=/etc/vellicor/site.conf
site_value() { sed -n "s/^$1[[:space:]]\{1,\}//p" "$site" | tail -n 1; }
check "site.conf is 640 root:vellicor ($(mode_of "$site"))" [ "$(mode_of "$site")" = "640 root:vellicor" ]
check "site.conf is no conffile of the package" \
  sh -c "! dpkg-query -W -f='\${Conffiles}\n' vellicor | grep -q ' $site '"
check "vellicor.conf includes site.conf before its own settings" \
  [ "$(grep -v -e '^#' -e '^[[:space:]]*$' /etc/vellicor/vellicor.conf | head -n 1)" = "Include $site" ]
# The site's domains from mydestination (set above), mydomain and
# /etc/mailname, each once, without the localhost names.
site_domains=$(site_value Domain)
site_names="mail.example.org example.org $(postconf -xh myhostname) $(postconf -xh mydomain)"
domains_ok() {
  case ",$site_domains," in *,example.org,*) ;; *) return 1 ;; esac
  case ",$site_domains," in *,mail.example.org,*) ;; *) return 1 ;; esac
  [ -z "$(printf '%s\n' "$site_domains" | tr , '\n' | sort | uniq -d)" ] || return 1
  for d in $(printf '%s\n' "$site_domains" | tr , ' '); do
    case "$d" in localhost|localhost.*|*.localdomain) return 1 ;; esac
    case " $site_names " in *" $d "*) ;; *) return 1 ;; esac
  done
}
check "site.conf: Domain $site_domains (the site's names, no localhost)" domains_ok
check "site.conf: SetReplies yes" [ "$(site_value SetReplies)" = yes ]
check "site.conf: UnsignedBounces refuse" [ "$(site_value UnsignedBounces)" = refuse ]
site_from=$(site_value UnsignedBouncesFrom)
check "site.conf: UnsignedBouncesFrom $site_from, 8 days after installation" \
  sh -c "[ '$site_from' = '$from_before' ] || [ '$site_from' = '$from_after' ]"
cp -p "$site" "$tmp/site.installed"
settings=$(vellicor-tag -c /etc/vellicor/vellicor.conf config 2>&1)
settings_have() { printf '%s\n' "$settings" | grep -qx "$1"; }
check "vellicor-tag config: UnsignedBounces refuse" settings_have "UnsignedBounces refuse"
check "vellicor-tag config: UnsignedBouncesFrom $site_from" settings_have "UnsignedBouncesFrom $site_from"
exempt_line=$(printf '%s\n' "$settings" | grep '^UnsignedBouncesExempt ')
case "$exempt_line" in
  "UnsignedBouncesExempt /etc/vellicor/unsigned-bounces-exempt "*" 0 entries"*)
    ok "vellicor-tag config: $exempt_line" ;;
  *) fail "vellicor-tag config: the exempt list with no entries (got: ${exempt_line:-nothing})" ;;
esac

# 5. Syslog: the journal, a syslog daemon that runs already, or one for
# the duration of the test.
since=$(date '+%Y-%m-%d %H:%M:%S')
if [ "$systemd" = yes ]; then
  log_text() { journalctl -q --no-pager --since "$since"; }
elif [ -e /dev/log ]; then
  log_text() {
    for f in /var/log/mail.log /var/log/syslog /var/log/messages; do
      [ -f "$f" ] && cat "$f"
    done
  }
else
  busybox syslogd -n -O "$tmp/syslog" &
  syslog_pid=$!
  made_devlog=yes
  wait_for 50 test -S /dev/log || abort "busybox syslogd made /dev/log"
  log_text() { cat "$tmp/syslog" 2>/dev/null; }
fi

# 6. Postfix and the filter, started as the package starts them: under
# systemd by the units; otherwise the socket is made as vellicor.socket
# makes it (its directory, owner, group and mode) by
# systemd-socket-activate, which binds it as root and, at the first
# connection, runs the unit's command line as the unit's user and group
# with the socket passed. That first connection comes from the milter
# client milter_connect.pl as the user postfix, as Postfix's would.
sock=$(unit_value $socket_unit ListenStream)
started_postfix=yes
cmd=$(unit_value $unit ExecStart)
user=$(unit_value $unit User)
group=$(unit_value $unit Group)
[ -n "$cmd" ] && [ -n "$user" ] && [ -n "$group" ] && [ -n "$sock" ] ||
  abort "$unit names ExecStart, User and Group, $socket_unit ListenStream"
# as_unit COMMAND-LINE: becomes the command as systemd runs the unit's
# commands: its user and group, systemd's umask 0022, working directory /,
# a clean environment but for MAINPID. Call it in a subshell of its own.
as_unit() {
  cd / && exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${MAINPID:+MAINPID=$MAINPID} \
    setpriv --reuid="$user" --regid="$group" --init-groups \
    sh -c "umask 0022; exec $1"
}
# socket_activated: the filter as vellicor.service runs it, on a socket
# made as vellicor.socket makes it.
socket_activated() {
  command -v systemd-socket-activate >/dev/null || abort "systemd-socket-activate is missing"
  mkdir -p -m "$(unit_value $socket_unit DirectoryMode)" "${sock%/*}"
  (
    cd / && exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      systemd-socket-activate -l "$sock" \
      setpriv --reuid="$user" --regid="$group" --init-groups sh -c "umask 0022; exec $cmd"
  ) >"$tmp/filter.out" 2>"$tmp/filter.err" &
  filter_pid=$!
  wait_for 50 test -S "$sock" || abort "systemd-socket-activate made $sock"
  # systemd-socket-activate ignores the umask: owner, group and mode are
  # set afterwards, as systemd sets the owner and group.
  chown "$(unit_value $socket_unit SocketUser):$(unit_value $socket_unit SocketGroup)" "$sock"
  chmod "$(unit_value $socket_unit SocketMode)" "$sock"
  first=$(setpriv --reuid=postfix --regid=postfix --init-groups \
    perl "$src/tests/debian/milter_connect.pl" "$sock" 60 1 2>&1)
  case "$first" in
    "connections 1 refused 0 unanswered 0 "*) ok "the first connection starts the filter and is answered" ;;
    *) fail "the first connection starts the filter and is answered (got: $first)" ;;
  esac
}
if [ "$systemd" = yes ]; then
  systemctl start vellicor.socket vellicor postfix || abort "systemctl start vellicor.socket vellicor postfix"
  filter_pid=$(systemctl show -p MainPID --value vellicor)
else
  /etc/init.d/postfix start >"$tmp/postfix-start.log" 2>&1 ||
    { cat "$tmp/postfix-start.log"; abort "/etc/init.d/postfix start"; }
  socket_activated
fi
# systemctl reload, or without systemd the unit's ExecReload lines in
# their order with $MAINPID given, each only after the one before has
# succeeded, as systemd runs them. Standard error in $tmp/reload.err.
reload_filter() {
  if [ "$systemd" = yes ]; then
    systemctl reload vellicor 2>"$tmp/reload.err"
    return
  fi
  : >"$tmp/reload.err"
  # systemd turns $$ into $ and gives the commands MAINPID.
  sed -n 's/^ExecReload=//p' "$unit" | sed 's/\$\$/$/g' >"$tmp/reload.lines"
  [ -s "$tmp/reload.lines" ] || return 1
  while IFS= read -r line; do
    (MAINPID=$filter_pid as_unit "$line") >/dev/null 2>>"$tmp/reload.err" </dev/null || return 1
  done <"$tmp/reload.lines"
}
# The filter says that it listens on the socket it was given.
listening() {
  [ "$systemd" = yes ] || kill -0 "$filter_pid" 2>/dev/null || abort "the filter ended at start-up"
  log_text | grep "vellicor\[$filter_pid\]: listening on " | grep -q "$sock"
}
wait_for 100 listening || abort "the filter logs that it listens on $sock within 20 s"
ok "filter started (pid $filter_pid): $(log_text | grep "vellicor\[$filter_pid\]: listening on " | sed 's/.*: listening/listening/' | head -n 1)"
# smtpd and cleanup (user postfix) connect through the group; others may not.
check "socket is 660 vellicor:postfix ($(mode_of "$sock"))" [ "$(mode_of "$sock")" = "660 vellicor:postfix" ]

# 7. Mail through port 25.
run=$$-$(date +%s)
day() { echo $((($(date +%s) / 86400 + 7) % 1000)); }
# The whole mbox message(s) holding a marker.
message_with() {
  [ -f "$mailbox" ] || return 0
  awk -v m="$1" '/^From / { if (index(buf, m)) printf "%s", buf; buf = "" }
                 { buf = buf $0 "\n" }
                 END { if (index(buf, m)) printf "%s", buf }' "$mailbox"
}
deliveries() { message_with "$1" | grep -c '^From '; }
delivered() { [ "$(deliveries "$1")" -ge 1 ]; }
queue_empty() { [ -z "$(postqueue -j 2>/dev/null)" ]; }
header() { message_with "$1" | sed '/^$/q' | sed -n "s/^$2: //p" | head -n 1; }
send() { # send NAME swaks-arguments...: transcript in $tmp/NAME.smtp
  name=$1; shift
  timeout 120 swaks --server 127.0.0.1 --port 25 --helo client.example.org "$@" >"$tmp/$name.smtp" 2>&1
}
queued_id() { sed -n 's/.*250 2\.0\.0 Ok: queued as \([0-9A-Za-z]*\).*/\1/p' "$tmp/$1.smtp" | tail -n 1; }
wait_delivered() { # wait_delivered MARKER: delivered and the queue drained
  wait_for 150 delivered "$1" && wait_for 150 queue_empty
}

# a. An internal client's message: the envelope sender is signed.
mark_a=vlc-a-$run
day_before=$(day)
send internal --from vlcuser@example.org --to vlcuser@example.org \
  --header "Subject: internal $mark_a" --body "$mark_a"
day_after=$(day)
wait_delivered "$mark_a" || cat "$tmp/internal.smtp"
return_path=$(header "$mark_a" Return-Path)
tag=$(printf '%s\n' "$return_path" | sed -n 's/^<\(prvs=0[0-9]\{3\}[0-9A-F]\{6\}=vlcuser@example\.org\)>$/\1/p')
check "internal message delivered with a tagged Return-Path ($return_path)" [ -n "$tag" ]
# Everything below sends to the tag (swaks given an empty --to would ask
# for one on its terminal).
[ -n "$tag" ] || abort "no tag to send the bounces to"
tag_day=$(printf '%s\n' "$tag" | cut -c7-9)
case "$tag_day" in
  "$(printf %03d "$day_before")"|"$(printf %03d "$day_after")") ok "tag expires on day $tag_day, (unix time / 86400 + 7) mod 1000" ;;
  *) fail "tag expires on day (unix time / 86400 + 7) mod 1000 = $day_before (got '$tag_day')" ;;
esac
verdict=$(vellicor-tag -c /etc/vellicor/vellicor.conf check "$tag" 2>&1)
case "$verdict" in
  "valid: vlcuser@example.org"*) ok "vellicor-tag check: $verdict" ;;
  *) fail "vellicor-tag check says valid (got: $verdict)" ;;
esac
# The hash, independently: the first three bytes of SHA-1 over key
# number, day, address and the key's first line.
secret=$(head -n 1 /etc/vellicor/key)
hash=$(printf '0%s%s%s' "$tag_day" vlcuser@example.org "$secret" | openssl sha1 -r | cut -c1-6 |
  tr a-f A-F)
check "openssl recomputes the tag's hash ($hash)" [ "prvs=0$tag_day$hash=vlcuser@example.org" = "$tag" ]

# b. A bounce from an outside client to the tag: delivered exactly once to
# the plain mailbox, although both cleanup's virtual alias table and the
# filter's recipient change replace the tagged recipient.
mark_b=vlc-b-$run
send bounce --xclient-addr 192.0.2.10 --xclient-name mx.example.net --from '<>' --to "$tag" \
  --header "Subject: bounce $mark_b" --body "$mark_b"
id_b=$(queued_id bounce)
check "bounce to the tagged address accepted (queue id ${id_b:-none})" [ -n "$id_b" ]
wait_delivered "$mark_b"
count_b=$(deliveries "$mark_b")
sent_b=$(log_text | grep -c "postfix/local\[[0-9]*\]: ${id_b:-none}: .*status=sent")
check "bounce delivered exactly once to $mailbox (mailbox: $count_b, log status=sent: $sent_b)" \
  [ "$count_b.$sent_b" = 1.1 ]
echo "# bounce: X-Original-To: $(header "$mark_b" X-Original-To), Delivered-To: $(header "$mark_b" Delivered-To)"
[ -n "$id_b" ] && log_text | grep "postfix/[a-z]*\[[0-9]*\]: $id_b: " | sed 's/^/# /'

# c. A forged tag: same key number and day, hash 000000.
forged=prvs=0${tag_day}000000=vlcuser@example.org
send forged --xclient-addr 192.0.2.10 --xclient-name mx.example.net --from '<>' --to "$forged" \
  --header "Subject: forged" --body "forged"
reply=$(grep '^<\*\* ' "$tmp/forged.smtp" | head -n 1 | sed 's/^<\*\* //')
case "$reply" in
  "550 5.7.1"*) ok "forged tag refused at RCPT: $reply" ;;
  *) cat "$tmp/forged.smtp"; fail "forged tag refused with 550 5.7.1 (got: ${reply:-no refusal})" ;;
esac

# d. A message submitted with sendmail(1) is signed as well.
mark_d=vlc-d-$run
printf 'Subject: sendmail %s\n\n%s\n' "$mark_d" "$mark_d" |
  /usr/sbin/sendmail -f vlcuser@example.org vlcuser@example.org
wait_delivered "$mark_d"
return_path_d=$(header "$mark_d" Return-Path)
tag_d=$(printf '%s\n' "$return_path_d" | sed -n 's/^<\(prvs=0[0-9]\{3\}[0-9A-F]\{6\}=vlcuser@example\.org\)>$/\1/p')
check "sendmail(1) message delivered with a tagged Return-Path ($return_path_d)" \
  sh -c "[ -n '$tag_d' ] && vellicor-tag -c /etc/vellicor/vellicor.conf check '$tag_d' >/dev/null"

# Mail for a domain outside the site's list leaves untagged.
mark_d2=vlc-d2-$run
printf 'Subject: elsewhere %s\n\n%s\n' "$mark_d2" "$mark_d2" |
  /usr/sbin/sendmail -f someone@elsewhere.test vlcuser@example.org
wait_delivered "$mark_d2"
return_path_d2=$(header "$mark_d2" Return-Path)
check "sendmail -f someone@elsewhere.test: delivered untagged ($return_path_d2)" \
  [ "$return_path_d2" = "<someone@elsewhere.test>" ]

# e. Postfix's own failure notice reaches the signed sender's mailbox:
# the virtual alias table strips the tag the filter never sees. smtpd
# refuses a recipient routed to the error transport at RCPT already, so
# this message comes in through sendmail(1); the queue manager then fails
# it and the bounce daemon writes the notice.
mark_e=vlc-e-$run
printf 'Subject: failing %s\n\n%s\n' "$mark_e" "$mark_e" |
  /usr/sbin/sendmail -f vlcuser@example.org someone@fail.test
wait_delivered "$mark_e"
from_e=$(message_with "$mark_e" | head -n 1 | cut -d' ' -f2)
orig_to_e=$(header "$mark_e" X-Original-To)
delivered_to_e=$(header "$mark_e" Delivered-To)
count_e=$(deliveries "$mark_e")
tagged_orig_to_e=$(printf '%s\n' "$orig_to_e" | sed -n '/^prvs=0[0-9]\{3\}[0-9A-F]\{6\}=vlcuser@example\.org$/p')
if [ "$from_e" = MAILER-DAEMON ] && [ -n "$tagged_orig_to_e" ] &&
   [ "$delivered_to_e" = vlcuser@example.org ] && [ "$count_e" -eq 1 ]; then
  ok "Postfix's failure notice delivered once to $mailbox (X-Original-To: $orig_to_e, Delivered-To: $delivered_to_e)"
else
  fail "Postfix's failure notice from MAILER-DAEMON delivered once to $mailbox with the tagged X-Original-To and Delivered-To vlcuser@example.org (from: ${from_e:-none}, deliveries: $count_e, X-Original-To: $orig_to_e, Delivered-To: $delivered_to_e)"
fi

# f. The filter's lines in syslog or the journal, under its own name and
# process ID.
logged() { log_text | grep -q "vellicor\[$filter_pid\]: $1"; }
if wait_for 50 logged "Vellicor v$upstream starting"; then
  ok "syslog: vellicor[$filter_pid]: Vellicor v$upstream starting"
else
  fail "syslog has vellicor[$filter_pid]: Vellicor v$upstream starting"
fi
check "syslog: the filter's line about the forged tag" logged ".*BATV .* in \`$forged'"

# g. Reload and SIGHUP, under systemd only.
if [ "$systemd" = yes ]; then
  systemctl reload vellicor
  check "systemctl reload keeps the filter running" \
    sh -c "systemctl is-active --quiet vellicor && [ \"\$(systemctl show -p MainPID --value vellicor)\" = $filter_pid ]"
  kill -HUP "$filter_pid"
  restarted() {
    pid=$(systemctl show -p MainPID --value vellicor)
    [ "$pid" != 0 ] && [ "$pid" != "$filter_pid" ] && systemctl is-active --quiet vellicor
  }
  if wait_for 150 restarted; then
    filter_pid=$(systemctl show -p MainPID --value vellicor)
    ok "after SIGHUP systemd restarts the filter (pid $filter_pid)"
  else
    fail "after SIGHUP systemd restarts the filter"
  fi
else
  echo "note - systemd is not PID 1: reload and SIGHUP restart not checked"
fi

# h. Delivery status reports to addresses without a tag, from an outside
# client. mail_file FILE KIND MARKER writes a message from the null
# sender: KIND dsn (a delivery status report), mdn (a read receipt) or
# reply (an auto-reply).
mail_file() {
  if [ "$2" = reply ]; then
    cat >"$1" <<EOF
From: someone@example.net
To: vlcuser@example.org
Subject: Away $3
Auto-Submitted: auto-replied
Content-Type: text/plain

$3: I am away.
EOF
    return
  fi
  if [ "$2" = dsn ]; then
    type=delivery-status
    part="Reporting-MTA: dns; mx.example.net

Final-Recipient: rfc822; someone@example.net
Action: failed
Status: 5.1.1"
  else
    type=disposition-notification
    part="Reporting-UA: mx.example.net; reader
Final-Recipient: rfc822; someone@example.net
Disposition: manual-action/MDN-sent-manually; displayed"
  fi
  cat >"$1" <<EOF
From: MAILER-DAEMON@mx.example.net
To: vlcuser@example.org
Subject: Report $3
MIME-Version: 1.0
Content-Type: multipart/report; report-type=$type;
	boundary="b-$3"

--b-$3
Content-Type: text/plain

$3
--b-$3
Content-Type: message/$type

$part
--b-$3--
EOF
}
outside() { # outside NAME RECIPIENT FILE
  send "$1" --xclient-addr 192.0.2.10 --xclient-name mx.example.net --from '<>' --to "$2" \
    --data "@$3"
}
# The first line of the server's reply to the client's line LINE.
reply_to() { # reply_to NAME LINE
  awk -v line=" -> $2" 'seen && /^<(-|\*\*) / { sub(/^<(-|\*\*) +/, ""); print; exit }
                        $0 == line { seen = 1 }' "$tmp/$1.smtp"
}
in_hold() { postqueue -j | grep "\"queue_id\": *\"$1\"" | grep -q '"queue_name": *"hold"'; }
unsigned_logged() { # unsigned_logged QUEUEID VERB
  log_text | grep -q "vellicor\[[0-9]*\]: $1: BATV unsigned bounce report from 192\.0\.2\.10 $2: "
}

# During the rollout a report is held, and postsuper -H releases it.
mark_h=vlc-h-$run
mail_file "$tmp/h.eml" dsn "$mark_h"
outside held vlcuser@example.org "$tmp/h.eml"
id_h=$(queued_id held)
if [ -n "$id_h" ] && wait_for 50 in_hold "$id_h"; then
  ok "rollout: unsigned report accepted and held ($id_h in the hold queue)"
else
  cat "$tmp/held.smtp"
  postqueue -j
  fail "rollout: unsigned report accepted and held (queue id ${id_h:-none})"
fi
check "rollout: syslog says the report was quarantined" wait_for 50 unsigned_logged "${id_h:-none}" quarantined
check "rollout: the held report is not delivered" [ "$(deliveries "$mark_h")" -eq 0 ]
postsuper -H "${id_h:-none}" 2>/dev/null && postqueue -i "${id_h:-none}"
wait_delivered "$mark_h"
check "rollout: released with postsuper -H, delivered once" [ "$(deliveries "$mark_h")" -eq 1 ]

# The administrator's line in vellicor.conf wins over site.conf: a past
# day ends the rollout.
printf '\n# The package test: refuse from now on.\nUnsignedBouncesFrom 2000-01-01\n' \
  >>/etc/vellicor/vellicor.conf
check "vellicor-tag config: vellicor.conf's UnsignedBouncesFrom wins" \
  sh -c 'vellicor-tag -c /etc/vellicor/vellicor.conf config | grep -qx "UnsignedBouncesFrom 2000-01-01"'
reloads() { log_text | grep -c "vellicor\[$filter_pid\]: settings reloaded"; }
reloads_before=$(reloads)
reloaded() { [ "$(reloads)" -gt "$reloads_before" ]; }
# A reload fails, visibly and before the filter is signalled, while a file
# cannot be read by the user vellicor: here the internal hosts.
chmod 0600 /etc/vellicor/internal-hosts
denied="vellicor-tag: /etc/vellicor/internal-hosts: fopen(): Permission denied"
reload_message() {
  if [ "$systemd" = yes ]; then log_text | grep -qF "$denied"; else grep -qxF "$denied" "$tmp/reload.err"; fi
}
if reload_filter; then
  fail "reload with internal-hosts unreadable for vellicor fails"
elif wait_for 50 reload_message; then
  ok "reload with internal-hosts unreadable for vellicor fails: $denied"
else
  cat "$tmp/reload.err"
  fail "reload with internal-hosts unreadable for vellicor fails with: $denied"
fi
chmod 0644 /etc/vellicor/internal-hosts
if reload_filter; then
  ok "reload succeeds with every file readable"
else
  cat "$tmp/reload.err"
  fail "reload succeeds with every file readable"
fi
check "the filter reloads its settings" wait_for 100 reloaded
no_failed_reload() { ! log_text | grep -q "vellicor\[$filter_pid\]: reload failed"; }
check "the failed reload never reached the filter (no \"reload failed\" in the log)" no_failed_reload

# A report to a plain address: refused after the data, nothing queued.
mark_r=vlc-r-$run
mail_file "$tmp/r.eml" dsn "$mark_r"
outside refused vlcuser@example.org "$tmp/r.eml"
reply_rcpt=$(reply_to refused "RCPT TO:<vlcuser@example.org>")
reply_data=$(reply_to refused ".")
if [ "${reply_rcpt%% *}" = 250 ] && [ "$reply_data" = "550 5.7.1 BATV signature missing" ]; then
  ok "unsigned report: RCPT $reply_rcpt, then $reply_data after the data"
else
  cat "$tmp/refused.smtp"
  fail "unsigned report: RCPT 250, then 550 5.7.1 BATV signature missing after the data (RCPT: $reply_rcpt; data: $reply_data)"
fi
check "unsigned report: nothing queued" queue_empty
check "syslog: the report was rejected" wait_for 50 unsigned_logged '[0-9A-Za-z]*' rejected
# README.Debian's other way to play an outside client: a second loopback
# address, which internal-hosts does not name.
send refused2 --local-interface 127.0.0.2 --from '<>' --to vlcuser@example.org --data "@$tmp/r.eml"
reply_data2=$(reply_to refused2 ".")
if [ "$reply_data2" = "550 5.7.1 BATV signature missing" ]; then
  ok "unsigned report from 127.0.0.2: $reply_data2"
else
  cat "$tmp/refused2.smtp"
  fail "unsigned report from 127.0.0.2: 550 5.7.1 BATV signature missing (got: $reply_data2)"
fi

# A sender verification callout to the same address still passes.
send callout --xclient-addr 192.0.2.10 --xclient-name mx.example.net --from '<>' \
  --to vlcuser@example.org --quit-after RCPT
reply_callout=$(reply_to callout "RCPT TO:<vlcuser@example.org>")
check "callout MAIL FROM:<> RCPT TO:<vlcuser@example.org>: $reply_callout" [ "${reply_callout%% *}" = 250 ]

# Delivered: a read receipt and an auto-reply to the same address, a
# report to a valid tag (once, to the plain address), a report to
# postmaster.
tag_h=$(vellicor-tag -c /etc/vellicor/vellicor.conf sign vlcuser@example.org)
for c in mdn:vlcuser@example.org reply:vlcuser@example.org dsn:"$tag_h" dsn:postmaster@example.org; do
  kind=${c%%:*}
  rcpt=${c#*:}
  mark=vlc-$kind-$(echo "$rcpt" | cut -c1-4)-$run
  mail_file "$tmp/$kind.eml" "$kind" "$mark"
  outside "deliver-$kind" "$rcpt" "$tmp/$kind.eml"
  wait_delivered "$mark"
  count=$(deliveries "$mark")
  if [ "$count" -eq 1 ]; then
    ok "$kind to $rcpt delivered once"
  else
    cat "$tmp/deliver-$kind.smtp"
    fail "$kind to $rcpt delivered once (deliveries: $count)"
  fi
done
mark_tag=vlc-dsn-prvs-$run
check "the report to the tag reached vlcuser@example.org without the tag" \
  [ "$(header "$mark_tag" Delivered-To)" = vlcuser@example.org ]

# 8. The package's life cycle: reinstall (the upgrade path), remove, purge.
if DEBIAN_FRONTEND=noninteractive apt-get install --reinstall -y -q "$deb" >"$tmp/apt.log" 2>&1 ||
   dpkg -i "$deb" >"$tmp/apt.log" 2>&1; then
  ok "package reinstalled"
else
  cat "$tmp/apt.log"
  fail "package reinstalled"
fi
check "reinstall keeps the key byte for byte" cmp -s "$tmp/key.installed" /etc/vellicor/key
check "reinstall keeps the key 600 vellicor:vellicor" [ "$(mode_of /etc/vellicor/key)" = "600 vellicor:vellicor" ]
check "reinstall keeps site.conf and its date byte for byte" cmp -s "$tmp/site.installed" "$site"
check "reinstall keeps site.conf 640 root:vellicor" [ "$(mode_of "$site")" = "640 root:vellicor" ]
check "reinstall keeps the administrator's vellicor.conf" \
  grep -qx "UnsignedBouncesFrom 2000-01-01" /etc/vellicor/vellicor.conf
# Without site.conf the filter would not start: configuring the package
# again writes it anew.
rm -f "$site"
dpkg-reconfigure -f noninteractive vellicor >"$tmp/reconfigure.log" 2>&1 ||
  { cat "$tmp/reconfigure.log"; fail "dpkg-reconfigure vellicor"; }
check "dpkg-reconfigure writes a missing site.conf again (Domain $(site_value Domain))" \
  sh -c "[ '$(site_value Domain)' = '$site_domains' ] && [ \"\$(stat -c '%a %U:%G' $site)\" = '640 root:vellicor' ]"

stop_filter
dpkg -r vellicor >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -r vellicor"; }
# main.cf still has the README's lines: remove says that Postfix defers
# mail until they are gone.
milter_warning=$(grep '^vellicor: warning: /etc/postfix/main.cf ' "$tmp/dpkg.log")
case "$milter_warning" in
  *"still names the filter in smtpd_milters and non_smtpd_milters: Postfix defers mail (milter_default_action = tempfail) until"*)
    ok "remove warns: $milter_warning" ;;
  *) cat "$tmp/dpkg.log"; fail "remove warns that main.cf still names the filter and Postfix defers mail" ;;
esac
check "after remove: user vellicor, key and vellicor.conf remain" \
  sh -c "getent passwd vellicor >/dev/null && cmp -s '$tmp/key.installed' /etc/vellicor/key &&
         [ -f /etc/vellicor/vellicor.conf ]"
check "after remove: socket directory gone" [ ! -e /var/spool/postfix/vellicor ]
dpkg -P vellicor >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -P vellicor"; }
check "after purge: /etc/vellicor gone, site.conf with it" [ ! -e /etc/vellicor ]
check "after purge: /var/lib/vellicor gone" [ ! -e /var/lib/vellicor ]
check "after purge: user and group vellicor gone" \
  sh -c '! getent passwd vellicor >/dev/null && ! getent group vellicor >/dev/null'
