#!/usr/bin/env bash
# The LaunchAgent that make install writes on macOS, written here by the same script under a
# prefix with a space: its keys, and its start command run for real with a stand-in service
# (the log folder is made, both streams land in the log, the exit status reaches launchd).
# Usage: launch_agent_test.sh BUILD_FOLDER SOURCE_FOLDER
set -euo pipefail
source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="/opt/quillmere test"
DESTDIR=$scratch/root cmake -DCMAKE_INSTALL_PREFIX="$prefix" -DQUILLMERE_BINDIR=bin -DQUILLMERE_DATADIR=share \
  -DQUILLMERE_STAGING="$scratch/staging" -P "$source/packaging/macos/launch-agent.cmake" >/dev/null
agent=$scratch/root$prefix/share/quillmere/com.quillmere.server.plist
[[ -f "$agent" ]] || fail "no LaunchAgent at $agent"

python3 - "$agent" "$prefix/bin/quillmere-server" "$scratch" <<'PY'
import os, plistlib, subprocess, sys
path, program, scratch = sys.argv[1:4]
faults = []
def expect(what, got, want):
    if got != want:
        faults.append(f"{what}: {got!r}, expected {want!r}")

with open(path, "rb") as f:
    agent = plistlib.load(f)
expect("Label", agent.get("Label"), "com.quillmere.server")
expect("RunAtLoad", agent.get("RunAtLoad"), True)
# Started again after a crash, not after the page's quit request (status 0).
expect("KeepAlive", agent.get("KeepAlive"), {"SuccessfulExit": False})
arguments = agent.get("ProgramArguments", [])
expect("the program started", arguments[-1:], [program])
# launchd expands nothing in its keys: no "~", "$HOME" or "@...@" may be left for it.
for key in ("StandardOutPath", "StandardErrorPath", "WorkingDirectory"):
    if key in agent:
        faults.append(f"{key}: launchd would take {agent[key]!r} literally")
if "@" in "".join(arguments):
    faults.append(f"an unfilled placeholder: {arguments}")

# The start command as launchd runs it, with a stand-in for the service at the installed path.
stand_in = os.path.join(scratch, "stand in")
with open(stand_in, "w") as f:
    f.write("#!/bin/sh\necho 'to stdout'\necho 'to stderr' >&2\nexit 3\n")
os.chmod(stand_in, 0o755)
home = os.path.join(scratch, "home")
os.mkdir(home)
run = subprocess.run(arguments[:-1] + [stand_in], env={"HOME": home, "PATH": "/usr/bin:/bin"})
expect("exit status seen by launchd", run.returncode, 3)
log = os.path.join(home, "Library/Logs/Quillmere/quillmere-server.log")
if not os.path.isfile(log):
    faults.append(f"no log at {log}")
else:
    with open(log) as f:
        expect("log", f.read(), "to stdout\nto stderr\n")
if faults:
    print("FAIL:\n  " + "\n  ".join(faults))
    sys.exit(1)
PY
echo "LaunchAgent of make install: OK"
