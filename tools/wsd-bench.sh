#!/usr/bin/env bash
# The WSD driver's benchmark (tools/bench.sh runs it): from the same WS-Scan
# test scanner on loopback, the same 300 dpi colour page of the whole platen
# and the same 10-page feeder batch (100 dpi colour), through the driver and
# through scanimage with sane-airscan's wsd protocol (a private
# configuration, discovery and WS-Discovery off); the fastest of the runs of each, and their ratio.
set -euo pipefail
source "$(dirname "$0")/bench-lib.sh"
bench_setup wsd wsd_bench kvwsd kvscan
bench_start_scanner tests/wsd/wsd_scanner.py
url="http://127.0.0.1:$port/feeder10/wsd"
bench_airscan_config "Kv Bench" "$url" wsd
bench_add_device kvwsd.dll --wsd "$url" --name "WSD bench"

runs=3
bench_driver_against_airscan wsd_bench.exe "WSD bench" "airscan:w0:Kv Bench" \
    "WSD driver against scanimage with sane-airscan (wsd), same test scanner (fastest of 3 runs each)" ""
