#!/usr/bin/env bash
# Renders the "Select a device" dialog in each of its languages to PNG files,
#   render-dialogs.sh [OUTDIR] [LANGID...]   (default build/win32/dialogs, all 21)
# Each language is shown under its own locale, as on that language's system,
# in a Wine virtual desktop under a private Xvfb, so that Wine draws the
# caption and frame itself (there is no window manager).  Installs its own
# picture tools: ImageMagick, xwd, Wine's fonts, a CJK font, the locales.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

# LANGID and the locale that language's system runs.
table="
1028 zh_TW.UTF-8
1029 cs_CZ.UTF-8
1030 da_DK.UTF-8
1031 de_DE.UTF-8
1032 el_GR.UTF-8
1033 en_US.UTF-8
1034 es_ES.UTF-8
1035 fi_FI.UTF-8
1036 fr_FR.UTF-8
1038 hu_HU.UTF-8
1040 it_IT.UTF-8
1041 ja_JP.UTF-8
1042 ko_KR.UTF-8
1043 nl_NL.UTF-8
1044 nb_NO.UTF-8
1045 pl_PL.UTF-8
1046 pt_BR.UTF-8
1049 ru_RU.UTF-8
1053 sv_SE.UTF-8
1055 tr_TR.UTF-8
2052 zh_CN.UTF-8
"
# A prefix of its own, with Wine's fonts in it.
prefix="$here/build/win32/wineprefix-pictures"
program="$here/build/win32/bin/selection_dialog_preview.exe"

if [ "${1:-}" = "--inside-xvfb" ]; then
    shift
    out=$1
    shift
    bash tools/wine-prefix.sh setup "$prefix" win32
    trap 'bash tools/wine-prefix.sh stop "$prefix" win32' EXIT
    export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all
    # The caption buttons are drawn with Wine's Marlett, which this Wine looks
    # for only in the prefix's Fonts folder, where nothing puts it.  Wine's
    # other fonts stay out: their Tahoma and MS Sans Serif lack Greek and CJK
    # letters, while the system's fonts that stand in for them have those.
    cp -n /usr/share/wine/fonts/marlett.ttf "$prefix/drive_c/windows/Fonts/"
    log=$(mktemp)
    status=0
    for lang in "$@"; do
        locale=$(awk -v l="$lang" '$1 == l { print $2 }' <<<"$table")
        : >"$log"
        LC_ALL=$locale wine explorer /desktop=shot,800x600 "$program" "$lang" 2 </dev/null >"$log" 2>/dev/null &
        pid=$!
        shown=""
        for _ in $(seq 1 200); do
            shown=$(grep -m1 '^shown' "$log" | tr -d '\r' || true)
            [ -n "$shown" ] && break
            sleep 0.1
        done
        if [ -z "$shown" ]; then
            echo "render-dialogs: $lang: the dialog did not show" >&2
            status=1
            wait "$pid" || true
            continue
        fi
        # Time for the first paint of the dialog and its controls.
        sleep 1
        read -r _ left top right bottom <<<"$shown"
        margin=12
        x=$((left > margin ? left - margin : 0))
        y=$((top > margin ? top - margin : 0))
        w=$((right - left + 2 * margin))
        h=$((bottom - top + 2 * margin))
        xwd -root -silent -display "$DISPLAY" |
            convert xwd:- -crop "${w}x${h}+${x}+${y}" +repage "$out/select-device-$lang.png"
        echo "render-dialogs: $out/select-device-$lang.png ($locale)"
        wait "$pid" || { echo "render-dialogs: $lang: the preview ended badly" >&2; status=1; }
    done
    rm -f "$log"
    exit "$status"
fi

out=$(realpath -m "${1:-build/win32/dialogs}")
shift || true
languages=("$@")
[ "${#languages[@]}" -gt 0 ] || read -r -a languages <<<"$(awk 'NF { printf "%s ", $1 }' <<<"$table")"

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
picture_pkgs=(imagemagick x11-apps fonts-wine fonts-wqy-zenhei locales)
missing=()
for p in "${picture_pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "render-dialogs: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Wine takes each language's locale from the environment: the system must
# have generated it.
generate=0
for lang in "${languages[@]}"; do
    locale=$(awk -v l="$lang" '$1 == l { print $2 }' <<<"$table")
    [ -n "$locale" ] || { echo "render-dialogs: no template language $lang" >&2; exit 2; }
    if ! locale -a | grep -qix "${locale%.UTF-8}.utf8"; then
        $SUDO sed -i -E "s/^# *(${locale} UTF-8)/\\1/" /etc/locale.gen
        grep -q "^${locale} UTF-8" /etc/locale.gen || echo "${locale} UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
        generate=1
    fi
done
[ "$generate" -eq 0 ] || $SUDO locale-gen >/dev/null

bash tools/bootstrap.sh >/dev/null
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target selection_dialog_preview >/dev/null
mkdir -p "$out"
KV_XVFB_SCREEN=800x600x24 exec bash tools/with-xvfb.sh bash "$0" --inside-xvfb "$out" "${languages[@]}"
