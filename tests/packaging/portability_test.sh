#!/usr/bin/env bash
# scripts/check-portability: first on a fixture, which must yield exactly the unguarded Linux-only
# lines (a Linux header, a call after the platform branches, a call in the macOS branch), then
# on the sources, which must have none.
# Usage: portability_test.sh SOURCE_FOLDER
set -euo pipefail
source=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch"/{common,core,engine,io,server,tools}
cat >"$scratch/engine/fixture.cpp" <<'CPP'
#include <linux/fs.h>
#ifdef __APPLE__
int a = 0;
#else
int b = gettid();
#endif
int c = gettid();  // a Linux-only call that the macOS build compiles
#if defined(__linux__)
int d = pipe2(fds, O_CLOEXEC);
#elif defined(__APPLE__)
int e = pipe2(fds, 0);
#endif
// pipe2 in a comment is no call
CPP
expected='engine/fixture.cpp:1: #include <linux/fs.h>
engine/fixture.cpp:7: int c = gettid();  // a Linux-only call that the macOS build compiles
engine/fixture.cpp:11: int e = pipe2(fds, 0);'
actual=$(python3 "$source/scripts/check-portability" "$scratch" | grep '^engine/' || true)
[[ "$actual" == "$expected" ]] || { diff <(echo "$expected") <(echo "$actual"); echo "FAIL: the scan misjudges the fixture"; exit 1; }
python3 "$source/scripts/check-portability" "$source"
