#!/usr/bin/env bash
# Installs everything the build and the tests need from Debian's packages.
# Idempotent: packages already present are skipped. Runs as root or through sudo.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

native_pkgs=(
    cmake
    make
    g++-mingw-w64-i686-posix
    gcc-mingw-w64-i686-posix
    binutils-mingw-w64-i686
    g++-mingw-w64-x86-64-posix
    gcc-mingw-w64-x86-64-posix
    binutils-mingw-w64-x86-64
    wine64
    mingw-w64-tools
    libwine-dev
    googletest
    xvfb
    xauth
    locales
    python3
    wixl
    msitools
    pkgconf
    # SANE's daemon, its command-line client and its test backend: the network
    # scanner driver's tests run against them.
    sane-utils
    libsane1
    # zlib for Windows, linked statically into kvscan (PDF and PNG output),
    # and the PDF checkers the scan tests read kvscan's files with.
    libz-mingw-w64-dev
    poppler-utils
    qpdf
    # The TIFF checkers: libtiff's tiffsplit takes a file's frames apart,
    # netpbm's tifftopnm decodes each.
    libtiff-tools
    netpbm
    # SANE's eSCL client: the eSCL driver's tests check their test scanner's
    # pages against it (always with a private configuration, discovery off).
    sane-airscan
    # libjpeg's own encoder and decoder (cjpeg, djpeg): the test scanner's
    # JPEG pages, and the truth check's decoding of them.
    libjpeg-turbo-progs
)
i386_pkgs=(
    wine
    wine32:i386
)

missing=()
for p in "${native_pkgs[@]}" "${i386_pkgs[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    echo "bootstrap: all packages present"
else
    echo "bootstrap: installing ${missing[*]}"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
    fi
    export DEBIAN_FRONTEND=noninteractive
    # Another install in progress holds dpkg's lock: wait for it rather than fail.
    $SUDO apt-get -o DPkg::Lock::Timeout=600 update -q
    $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi

# The posix thread model is the one the project builds with.
for tool in i686-w64-mingw32-gcc i686-w64-mingw32-g++ x86_64-w64-mingw32-gcc x86_64-w64-mingw32-g++; do
    if [ -e "/usr/bin/$tool-posix" ]; then
        $SUDO update-alternatives --set "$tool" "/usr/bin/$tool-posix" >/dev/null 2>&1 || true
    fi
done

# One dialog test runs under a German locale and one key-walk test under a
# Japanese one (code page 932); Wine takes them from the environment, which
# works only for locales the system has generated.
for loc in de_DE ja_JP; do
    if ! locale -a 2>/dev/null | grep -qix "$loc.utf8"; then
        echo "bootstrap: generating the $loc.UTF-8 locale"
        $SUDO sed -i -E "s/^# *($loc.UTF-8 UTF-8)/\\1/" /etc/locale.gen
        grep -q "^$loc.UTF-8 UTF-8" /etc/locale.gen || echo "$loc.UTF-8 UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
        $SUDO locale-gen >/dev/null
    fi
done
echo "bootstrap: done"
