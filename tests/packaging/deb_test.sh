#!/usr/bin/env bash
# Builds the Debian package with CPack into a scratch folder and runs scripts/check-deb on it.
# Usage: deb_test.sh BUILD_FOLDER SOURCE_FOLDER; exit status 77 (skipped) without dpkg-dev.
set -euo pipefail
build=$1
source=$2
command -v dpkg-shlibdeps >/dev/null || { echo "SKIPPED: dpkg-shlibdeps missing (install-deps --packaging)"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$scratch" -G DEB >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; exit 1; }
bash "$source/scripts/check-deb" "$scratch"
