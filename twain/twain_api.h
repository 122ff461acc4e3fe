#pragma once
// The TWAIN declarations: the system's own twain.h (the build names it as
// KV_TWAIN_H), and the few definitions of TWAIN 2 it lacks, with the values
// the TWAIN standard gives them.
//
// That header includes "winbase.h" and "windef.h" from its own folder, which
// are another platform's; the toolchain's windows.h has declared all of it
// already, so their guards are set here to keep them out.

#include <windows.h>

#include <stddef.h>

#ifndef KV_TWAIN_H
#error "KV_TWAIN_H must name the system's twain.h (twain/CMakeLists.txt finds it)"
#endif
#ifndef __WINE_WINBASE_H
#define __WINE_WINBASE_H
#define KV_TWAIN_WINBASE_GUARD
#endif
// The module's .def file exports DS_Entry by its plain name.
#ifndef DECLSPEC_EXPORT
#define DECLSPEC_EXPORT
#endif
#include KV_TWAIN_H
#ifdef KV_TWAIN_WINBASE_GUARD
#undef __WINE_WINBASE_H
#undef KV_TWAIN_WINBASE_GUARD
#endif

#ifndef DF_DSM2
#define DF_DSM2 0x10000000L
#endif
#ifndef DF_APP2
#define DF_APP2 0x20000000L
#endif
#ifndef DAT_CALLBACK
#define DAT_CALLBACK 0x0010
#endif
#ifndef DAT_CALLBACK2
#define DAT_CALLBACK2 0x0011
#endif
#ifndef MSG_STOPFEEDER
#define MSG_STOPFEEDER 0x0702
#endif
#ifndef MSG_REGISTER_CALLBACK
#define MSG_REGISTER_CALLBACK 0x0902
#endif
#ifndef MSG_RESETALL
#define MSG_RESETALL 0x0A01
#endif
#ifndef TWCC_INTERLOCK
#define TWCC_INTERLOCK 24
#endif

#include "pshpack2.h"
/// DAT_CALLBACK: the application's entry point for the source's messages.
typedef struct {
    TW_MEMREF CallBackProc;
    TW_UINT32 RefCon;
    TW_INT16 Message;
} KV_TW_CALLBACK;
/// DAT_CALLBACK2: the same with a pointer-sized reference.
typedef struct {
    TW_MEMREF CallBackProc;
    ULONG_PTR RefCon;
    TW_INT16 Message;
} KV_TW_CALLBACK2;
#include "poppack.h"

/// The application's callback, called as the manager's entry point is.
typedef TW_UINT16(PASCAL* KV_TW_CALLBACKPROC)(pTW_IDENTITY pOrigin, pTW_IDENTITY pDest, TW_UINT32 dg, TW_UINT16 dat,
                                               TW_UINT16 msg, TW_MEMREF pData);
