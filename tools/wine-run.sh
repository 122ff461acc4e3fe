#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's private prefix.
# The prefix comes from KV_WINEPREFIX; the user's own ~/.wine is never used.
set -euo pipefail
: "${KV_WINEPREFIX:?KV_WINEPREFIX must name the private Wine prefix}"
export WINEPREFIX="$KV_WINEPREFIX"
export WINEARCH="${KV_WINEARCH:-win32}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"
