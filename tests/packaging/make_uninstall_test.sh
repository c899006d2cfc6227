#!/usr/bin/env bash
# make install into a scratch DESTDIR, then make uninstall, with DESTDIR given again on its
# command line (make exports it to the recipe) and without it (the manifest holds it): each way
# every file make install wrote must be gone, and so must the manifest.
# The build itself is not repeated (make -o build): the build folder is the one ctest runs in.
# Usage: make_uninstall_test.sh BUILD_FOLDER SOURCE_FOLDER
set -euo pipefail
build=$1
source=$2
scratch=$(mktemp -d)
# The manifest of a real make install from this build folder is kept aside and put back.
manifest=$build/installed-files.txt
[[ -e "$manifest" ]] && mv "$manifest" "$scratch/kept-manifest"
trap '[[ -e "$scratch/kept-manifest" ]] && mv "$scratch/kept-manifest" "$manifest"; rm -rf "$scratch"' EXIT
fail() { echo "FAIL ($case): $*" >&2; exit 1; }
# Nothing of an outer make (make test) may reach these: a DESTDIR in its flags would hide the fault.
run_make() { env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u DESTDIR make -s -C "$source" "$@" >/dev/null; }

for case in "DESTDIR given to uninstall" "DESTDIR only in the manifest"; do
  root=$scratch/root
  rm -rf "$root"
  run_make -o build install BUILD="$build" PREFIX=/usr/local DESTDIR="$root"
  installed=$(cd "$root" && find . -type f -o -type l | sort)
  grep -qx './usr/local/bin/quillmere-server' <<<"$installed" || fail "make install wrote no server: $installed"
  [[ -f "$manifest" ]] || fail "make install kept no manifest"

  if [[ "$case" == "DESTDIR given to uninstall" ]]; then
    run_make uninstall BUILD="$build" DESTDIR="$root"
  else
    run_make uninstall BUILD="$build"
  fi
  left=$(cd "$root" && find . -type f -o -type l)
  [[ -z "$left" ]] || fail "uninstall left:"$'\n'"$left"
  [[ ! -e "$manifest" ]] || fail "the manifest is still there"
  echo "$case: $(wc -l <<<"$installed") files installed and removed"
done
echo "make install and make uninstall: OK"
