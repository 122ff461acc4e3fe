/* Compiles the generated proxy/stub code.  mingw's unknwn.h declares the
 * IUnknown proxy helpers for C++ only; the generated file needs them in C.
 * rpcproxy.h must not come first: the generated file defines
 * USE_STUBLESS_PROXY before it includes it. */
#include <objbase.h>

HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown *This, REFIID riid, void **ppvObject);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown *This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown *This);

#include "kvscanopt_p.c"
