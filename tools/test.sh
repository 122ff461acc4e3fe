#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test under Wine.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash tools/bootstrap.sh
cmake --preset win32
cmake --build --preset win32
ctest --preset win32 "$@"
