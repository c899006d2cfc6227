#!/usr/bin/env bash
# systemd-analyze verify on the installed user and system units, and the system unit's
# exposure as systemd rates its hardening. Installed under a real prefix (no DESTDIR) so that
# ExecStart names a program that exists and man finds the pages named in Documentation=.
# Usage: units_test.sh BUILD_FOLDER; exit status 77 (skipped) where systemd-analyze cannot run.
set -euo pipefail
build=$1
skip() { echo "SKIPPED: $*"; exit 77; }
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (Debian package systemd)"
systemd-analyze --version >/dev/null 2>&1 || skip "systemd-analyze does not run here"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
export MANPATH=$prefix/share/man

system_unit=$prefix/lib/systemd/system/quillmere.service
user_unit=$prefix/lib/systemd/user/quillmere.service
# The user manager wants a runtime folder even for an offline check.
export XDG_RUNTIME_DIR=$scratch/run
mkdir -m 700 "$XDG_RUNTIME_DIR"

verify() {
  local what=$1 out
  shift
  out=$(systemd-analyze "$@" 2>&1) || true
  if grep -q 'Failed to initialize manager' <<<"$out"; then skip "systemd-analyze cannot load units here: $out"; fi
  # verify ends with status 0 on unknown keys and bad values too: any line naming the unit is
  # a fault (the path and the unit's name both say quillmere).
  if grep -q 'quillmere' <<<"$out"; then echo "$out"; echo "FAIL: $what"; exit 1; fi
}
verify "system unit" verify "$system_unit"
verify "user unit" --user verify "$user_unit"
echo "systemd-analyze verify: both units clean"

# The hardening, as systemd scores it (0 = fully locked down, 10 = none). The dedicated-user unit
# must stay well protected; a lost line of hardening shows up here.
exposure=$(systemd-analyze security --offline=yes "$system_unit" 2>&1 |
           sed -n 's/.*Overall exposure level for quillmere.service: \([0-9.]*\).*/\1/p')
[[ -n "$exposure" ]] || skip "systemd-analyze security --offline is not available here"
echo "system unit exposure: $exposure"
awk -v e="$exposure" 'BEGIN {exit !(e <= 3.0)}' || { echo "FAIL: exposure $exposure above 3.0"; exit 1; }
