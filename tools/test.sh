#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test under Wine,
# with a private X server for the tests that show windows.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/bootstrap.sh
cmake --preset win32
cmake --build --preset win32
bash tools/with-xvfb.sh ctest --preset win32 "$@"
