#!/usr/bin/env bash
# Installs into a DESTDIR under two prefixes and checks: exactly the expected files (and the
# manifest saying so), programs that run, units that start the installed program, manual pages
# that document every option of the help text; then the uninstall script removes every file.
# Usage: install_test.sh BUILD_FOLDER SOURCE_FOLDER
set -euo pipefail
build=$1
source=$2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
: "${version:?no project version in $build/CMakeCache.txt}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL ($prefix): $*" >&2; exit 1; }

check_prefix() {
  prefix=$1
  local system_units=$2 root=$scratch/root${1//\//_}
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >/dev/null
  cp "$build/install_manifest.txt" "$scratch/manifest"

  local expected actual
  expected=$(sort <<LIST
$prefix/bin/quillmere-convert
$prefix/bin/quillmere-server
$prefix/lib/systemd/user/quillmere.service
$prefix/lib/sysusers.d/quillmere.conf
$prefix/share/man/man1/quillmere-convert.1.gz
$prefix/share/man/man1/quillmere-server.1.gz
$system_units/quillmere.service
LIST
)
  actual=$(cd "$root" && find . -type f -o -type l | sed 's|^\.||' | sort)
  [[ "$actual" == "$expected" ]] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$actual"))"
  [[ "$(sort "$scratch/manifest")" == "$expected" ]] || fail "the manifest does not list them"
  echo "installed under $prefix:"; sed 's/^/  /' <<<"$actual"

  [[ "$("$root$prefix/bin/quillmere-server" --version)" == "quillmere-server $version" ]] || fail "server --version"
  for unit in "$root$system_units/quillmere.service" "$root$prefix/lib/systemd/user/quillmere.service"; do
    grep -q "^ExecStart=$prefix/bin/quillmere-server\( \|$\)" "$unit" || fail "$unit starts another program"
  done
  grep -q '^User=quillmere$' "$root$system_units/quillmere.service" || fail "the system unit runs as root"

  local program page option
  for program in quillmere-server quillmere-convert; do
    page=$(zcat "$root$prefix/share/man/man1/$program.1.gz")
    grep -q "^\.TH ${program^^} \"1\"" <<<"$page" || fail "$program.1 has no title line"
    ! grep -qF '??' <<<"$page" || fail "$program.1 lost the umlauts of the help text"
    for option in $("$root$prefix/bin/$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
      grep -qF -- "${option//-/\\-}" <<<"$page" || fail "$program.1 does not document $option"
    done
    if command -v man >/dev/null; then
      # As Debian's checks do: groff must not complain about the page.
      warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
                 "$root$prefix/share/man/man1/$program.1.gz" 2>&1 >/dev/null || true)
      [[ -z "$warnings" ]] || fail "$program.1: $warnings"
    fi
  done

  cmake -DDESTDIR="$root" -DMANIFEST="$scratch/manifest" -P "$source/packaging/uninstall.cmake" >/dev/null
  local left
  left=$(cd "$root" && find . -type f -o -type l)
  [[ -z "$left" ]] || fail "uninstall left: $left"
}

# Debian keeps the units of /usr in /lib/systemd/system; any other prefix keeps them below itself.
check_prefix /usr/local /usr/local/lib/systemd/system
check_prefix /usr /lib/systemd/system
echo "install and uninstall: OK"
