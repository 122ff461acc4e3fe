# Cross toolchain: 64-bit Windows through mingw-w64 (posix thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KV_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${KV_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KV_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER  ${KV_TRIPLET}-windres)
set(KV_WIDL            ${KV_TRIPLET}-widl)
set(KV_WIDL_TARGET     -m64)
set(KV_WINE_STDOLE_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
set(KV_WINEARCH        win64)

set(CMAKE_FIND_ROOT_PATH /usr/${KV_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
