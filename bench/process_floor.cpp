// The floor under every kvscan run: a program of the same toolchain, width
// and static runtime that does nothing.  Built once plainly and once with
// KV_FLOOR_IMPORTS, when it imports (and never calls) one function of each
// DLL that kvscan.exe's import table names, so that Wine loads the same
// DLLs at its start.  tools/kvscan-bench.sh times both beside kvscan.

#ifdef KV_FLOOR_IMPORTS
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <setupapi.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <wincrypt.h>

namespace {
// The table is volatile, so the imports stay although nothing calls them.
void* volatile g_apvImports[] = {
    reinterpret_cast<void*>(&RegOpenKeyExW),      reinterpret_cast<void*>(&CertFreeCertificateContext),
    reinterpret_cast<void*>(&CoInitializeEx),     reinterpret_cast<void*>(&SysAllocString),
    reinterpret_cast<void*>(&SetupDiEnumDeviceInfo), reinterpret_cast<void*>(&CommandLineToArgvW),
    reinterpret_cast<void*>(&SHCreateMemStream),  reinterpret_cast<void*>(&CharUpperA),
    reinterpret_cast<void*>(&WSAStartup),
};
}  // namespace

int main(int argc, char**)
{
    // Never true under the benchmark: the imports are only named.
    return argc > 99 ? static_cast<int>(reinterpret_cast<INT_PTR>(g_apvImports[0])) : 0;
}
#else
int main() { return 0; }
#endif
