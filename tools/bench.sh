#!/usr/bin/env bash
# Builds the project and runs the benchmark (kvbench.exe) in its own private
# Wine prefix, build/win32/benchprefix.  Results go to build/win32/bench-results.tsv;
# the previous file, when there is one, is compared against first.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target kvbench >/dev/null
build="$here/build/win32"
export KV_WINEPREFIX="$build/benchprefix"
export KV_WINEARCH=win32
trap '"$here/tools/wine-prefix.sh" stop "$KV_WINEPREFIX" "$KV_WINEARCH"' EXIT
tools/wine-prefix.sh setup "$KV_WINEPREFIX" "$KV_WINEARCH"
cd "$build"
"$here/tools/wine-run.sh" "$build/bin/kvbench.exe" bench-results.tsv || status=$?

# The SANE network driver against SANE's own client, in the same prefix.
bash "$here/tools/sane-bench.sh" || status=$?
# kvscan scan end to end against scanimage: batches into PDF and PNM, and
# single pages against SANE's network client.
bash "$here/tools/kvscan-bench.sh" || status=$?

# A page through the TWAIN data source against kvscan, in the same prefix.
bash "$here/tools/twain-bench.sh" || status=$?

# The eSCL driver against sane-airscan from the same test scanner, in the same prefix.
bash "$here/tools/escl-bench.sh" || status=$?
# kvscan's default (JPEG) PDF of a feeder batch of colour letters against a
# lossless one and against scanimage's PDF from the same scanner.
bash "$here/tools/pages-bench.sh" || status=$?
# The WSD driver against sane-airscan from the same WS-Scan test scanner, in the same prefix.
bash "$here/tools/wsd-bench.sh" || status=$?
exit "${status:-0}"
