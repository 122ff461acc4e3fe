#!/usr/bin/env bash
# The eSCL driver's benchmark (tools/bench.sh runs it): from the same eSCL
# test scanner on loopback, the same 300 dpi colour page of the whole platen
# and the same 10-page feeder batch (100 dpi colour), through the driver and
# through scanimage with sane-airscan (a private configuration, discovery
# off); the fastest of the runs of each, and their ratio.
set -euo pipefail
source "$(dirname "$0")/bench-lib.sh"
bench_setup escl escl_bench escl_fetch_bench
bench_start_scanner tests/escl/escl_scanner.py
url="http://127.0.0.1:$port/feeder10/eSCL"
bench_airscan_config "Kv Bench" "$url" eSCL
bench_add_device kvescl.dll "$url" --name "eSCL bench"

runs=3
bench_driver_against_airscan escl_bench.exe "eSCL bench" "airscan:e0:Kv Bench" \
    "eSCL driver against scanimage with sane-airscan, same test scanner (fastest of 3 runs each)" "  (goal: at most 1.25)"
# Where the page's time goes: the protocol library's stages, and the same
# body fetched by a bare WinHTTP loop and by bare Winsock, in the same prefix.
echo
"$here/tools/wine-run.sh" "$build/bin/escl_fetch_bench.exe" "http://127.0.0.1:$port/eSCL" "$runs" 300 | tr -d '\r'
