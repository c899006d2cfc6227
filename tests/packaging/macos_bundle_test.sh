#!/usr/bin/env bash
# scripts/macos-bundle on this build: the bundle's file list, its Info.plist (bundle id, version,
# no Dock icon, the executable that start-up recognises as bundle mode) and the LaunchAgent.
# Usage: macos_bundle_test.sh BUILD_FOLDER SOURCE_FOLDER
set -euo pipefail
build=$1
source=$2
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
: "${version:?no project version in $build/CMakeCache.txt}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

bash "$source/scripts/macos-bundle" "$build" "$scratch" >/dev/null
app=$scratch/Quillmere.app
expected='Contents/Info.plist
Contents/MacOS/quillmere-convert
Contents/MacOS/quillmere-server
Contents/PkgInfo
Contents/Resources/com.quillmere.server.plist'
actual=$(cd "$app" && find . -type f | sed 's|^\./||' | sort)
[[ "$actual" == "$expected" ]] || { diff <(echo "$expected") <(echo "$actual"); echo "FAIL: bundle files"; exit 1; }
[[ -x "$app/Contents/MacOS/quillmere-server" ]] || { echo "FAIL: server not executable"; exit 1; }

python3 - "$app" "$version" <<'PY'
import plistlib, sys
app, version = sys.argv[1:3]
faults = []
def expect(what, got, want):
    if got != want:
        faults.append(f"{what}: {got!r}, expected {want!r}")

with open(f"{app}/Contents/Info.plist", "rb") as f:
    info = plistlib.load(f)
expect("CFBundleIdentifier", info.get("CFBundleIdentifier"), "com.quillmere.server")
expect("CFBundlePackageType", info.get("CFBundlePackageType"), "APPL")
expect("CFBundleShortVersionString", info.get("CFBundleShortVersionString"), version)
expect("LSUIElement", info.get("LSUIElement"), True)
executable = f"{app}/Contents/MacOS/{info.get('CFBundleExecutable')}"
expect("CFBundleExecutable", info.get("CFBundleExecutable"), "quillmere-server")

with open(f"{app}/Contents/Resources/com.quillmere.server.plist", "rb") as f:
    agent = plistlib.load(f)
expect("Label", agent.get("Label"), info.get("CFBundleIdentifier"))
program = agent.get("ProgramArguments", [""])[0]
expect("ProgramArguments", program, "/Applications/Quillmere.app/Contents/MacOS/quillmere-server")
if ".app/Contents/MacOS/" not in program:
    faults.append("the LaunchAgent does not start the bundle's executable")
# Marked as the background copy, so that launchd watches the service rather than a launcher
# that relaunches itself and ends.
expect("QUILLMERE_SERVER", agent.get("EnvironmentVariables", {}).get("QUILLMERE_SERVER"), "1")
expect("RunAtLoad", agent.get("RunAtLoad"), True)
expect("KeepAlive", agent.get("KeepAlive"), {"SuccessfulExit": False})
for key in ("StandardOutPath", "StandardErrorPath"):
    expect(key, agent.get(key), "@HOME@/Library/Logs/Quillmere.log")
if faults:
    print("FAIL:\n  " + "\n  ".join(faults))
    sys.exit(1)
PY
echo "macOS bundle layout: OK"
