# What the package tests share, sourced by package_e2e.sh and
# systemd_e2e.sh: the checks and their count, bounded polling, skipping,
# the package build, and the way a test ends. Not a script of its own.

skip() { echo "skip - $*"; exit 77; }

failures=0
ok() { echo "ok - $*"; }
fail() { echo "FAIL - $*"; failures=$((failures + 1)); }
check() { # check DESCRIPTION COMMAND...
  desc=$1; shift
  if "$@"; then ok "$desc"; else fail "$desc"; fi
}
# Stops the test at a failure that leaves nothing sensible to check.
abort() { fail "$*"; exit 1; }

# Bounded polling: up to N tries, 0.2 s apart.
wait_for() {
  tries=$1; shift
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.2
  done
}

# Builds the .deb from $src with scripts/package.sh into $out and sets deb
# to its path; aborts the test when the build fails.
build_package() {
  mkdir -p "$out"
  package_log=$(mktemp)
  if ! sh "$src/scripts/package.sh" "$out" >"$package_log" 2>&1; then
    tail -n 40 "$package_log"
    rm -f "$package_log"
    abort "scripts/package.sh built the package"
  fi
  deb=$(tail -n 1 "$package_log")
  rm -f "$package_log"
  [ -f "$deb" ] || abort "scripts/package.sh names the package on its last line (got '$deb')"
}

# Has FUNCTION run when the test exits, an interrupt or a termination
# included; FUNCTION ends with finish.
run_at_exit() {
  trap "$1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Exits with STATUS, or with 1 when a check failed.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  exit "$1"
}
