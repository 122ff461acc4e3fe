#!/usr/bin/env bash
# Installs what is missing, builds the 32-bit and the 64-bit library with
# everything around them, and runs every test under Wine of the same width,
# with a private X server for the tests that show windows.
# Arguments are passed to both CTest runs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/bootstrap.sh
# The 32-bit build first: the 64-bit tests run its programs beside their own.
for preset in win32 win64; do
    cmake --preset "$preset"
    cmake --build --preset "$preset"
done
bash tools/with-xvfb.sh bash -c 'rc=0
for preset in win32 win64; do
    echo "== tests of the $preset build"
    ctest --preset "$preset" "$@" || rc=1
done
exit $rc' kvtests "$@"
