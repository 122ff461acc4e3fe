/*
 * Patches a loaded module's import table so that its registry key opens and closes pass through
 * wrappers that keep the set of keys still open. CountKeysOf walks the import descriptors and
 * hands each slot it recognises to Redirect, which saves the original pointer in a global that the
 * wrapper then calls. Successful opens reach the set through Opened, successful closes leave it,
 * and OpenKeys and KeysOpened read the two figures under the same mutex. Keys opened before the
 * redirection, or through addresses fetched with GetProcAddress, are not seen.
 */
#include "soak/key_count.h"

#include <setupapi.h>

#include <cstring>
#include <mutex>
#include <set>

namespace kvsoak {

namespace {

std::mutex g_lock;
std::set<HKEY> g_open;
// Goes up on each counted open and never down, while g_open shrinks on a close: three opens and
// two closes of different keys leave 3 here and one handle in the set.
size_t g_cOpened = 0;

void Opened(LSTATUS lStatus, HKEY hKey)
{
    // The handle is tested as well as the status because ClassKey has no status to pass:
    // SetupDiOpenClassRegKey signals failure by returning INVALID_HANDLE_VALUE.
    if (lStatus != ERROR_SUCCESS || hKey == nullptr || hKey == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) return;
    std::lock_guard<std::mutex> guard(g_lock);
    g_open.insert(hKey);
    ++g_cOpened;
}

using PFN_OPEN_A = LSTATUS(WINAPI*)(HKEY, LPCSTR, DWORD, REGSAM, PHKEY);
using PFN_OPEN_W = LSTATUS(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
using PFN_CREATE_A = LSTATUS(WINAPI*)(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, const SECURITY_ATTRIBUTES*, PHKEY,
                                      LPDWORD);
using PFN_CREATE_W = LSTATUS(WINAPI*)(HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, const SECURITY_ATTRIBUTES*, PHKEY,
                                      LPDWORD);
using PFN_CLASS_KEY = HKEY(WINAPI*)(const GUID*, REGSAM);
using PFN_CLOSE = LSTATUS(WINAPI*)(HKEY);

// One original per function, shared by whatever modules are redirected. Redirect fills it before
// the slot changes, so a wrapper reached through a slot finds its target set.
PFN_OPEN_A g_pfnOpenA;
PFN_OPEN_W g_pfnOpenW;
PFN_CREATE_A g_pfnCreateA;
PFN_CREATE_W g_pfnCreateW;
PFN_CLASS_KEY g_pfnClassKey;
PFN_CLOSE g_pfnClose;

LSTATUS WINAPI OpenA(HKEY h, LPCSTR psz, DWORD dw, REGSAM sam, PHKEY ph)
{
    const LSTATUS l = g_pfnOpenA(h, psz, dw, sam, ph);
    Opened(l, ph ? *ph : nullptr);
    return l;
}

LSTATUS WINAPI OpenW(HKEY h, LPCWSTR psz, DWORD dw, REGSAM sam, PHKEY ph)
{
    const LSTATUS l = g_pfnOpenW(h, psz, dw, sam, ph);
    Opened(l, ph ? *ph : nullptr);
    return l;
}

LSTATUS WINAPI CreateA(HKEY h, LPCSTR psz, DWORD dw, LPSTR pszClass, DWORD dwOptions, REGSAM sam,
                       const SECURITY_ATTRIBUTES* psa, PHKEY ph, LPDWORD pdw)
{
    const LSTATUS l = g_pfnCreateA(h, psz, dw, pszClass, dwOptions, sam, psa, ph, pdw);
    Opened(l, ph ? *ph : nullptr);
    return l;
}

LSTATUS WINAPI CreateW(HKEY h, LPCWSTR psz, DWORD dw, LPWSTR pszClass, DWORD dwOptions, REGSAM sam,
                       const SECURITY_ATTRIBUTES* psa, PHKEY ph, LPDWORD pdw)
{
    const LSTATUS l = g_pfnCreateW(h, psz, dw, pszClass, dwOptions, sam, psa, ph, pdw);
    Opened(l, ph ? *ph : nullptr);
    return l;
}

HKEY WINAPI ClassKey(const GUID* pGuid, REGSAM sam)
{
    const HKEY h = g_pfnClassKey(pGuid, sam);
    Opened(ERROR_SUCCESS, h);
    return h;
}

LSTATUS WINAPI Close(HKEY h)
{
    const LSTATUS l = g_pfnClose(h);
    if (l == ERROR_SUCCESS) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_open.erase(h);
    }
    return l;
}

template <class PFN>
void Redirect(ULONG_PTR* pSlot, PFN* ppfnOriginal, PFN pfnWrapper)
{
    // Import slots usually lie in read-only pages once the module is loaded, so the page is made
    // writable and its protection put back. The original is saved before the slot changes, because
    // another thread may call through it at once. A slot must be redirected once: a second pass
    // would save the wrapper as its own original.
    DWORD dwOld = 0;
    ::VirtualProtect(pSlot, sizeof(*pSlot), PAGE_READWRITE, &dwOld);
    *ppfnOriginal = reinterpret_cast<PFN>(*pSlot);
    *pSlot = reinterpret_cast<ULONG_PTR>(pfnWrapper);
    ::VirtualProtect(pSlot, sizeof(*pSlot), dwOld, &dwOld);
}

}  // namespace

bool CountKeysOf(HMODULE hModule)
{
    BYTE* pBase = reinterpret_cast<BYTE*>(hModule);
    const auto* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
    const auto* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) return false;
    unsigned cRedirected = 0;
    for (auto* pImport = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(pBase + dir.VirtualAddress);
         pImport->Name != 0; ++pImport) {
        // The original thunk array still holds the names after loading, when the slots of
        // FirstThunk hold addresses; without it there is nothing to match.
        if (pImport->OriginalFirstThunk == 0) continue;
        auto* pNames = reinterpret_cast<const IMAGE_THUNK_DATA*>(pBase + pImport->OriginalFirstThunk);
        auto* pSlots = reinterpret_cast<IMAGE_THUNK_DATA*>(pBase + pImport->FirstThunk);
        for (; pNames->u1.AddressOfData != 0; ++pNames, ++pSlots) {
            // An import by ordinal carries no name.
            if (IMAGE_SNAP_BY_ORDINAL(pNames->u1.Ordinal)) continue;
            const char* pszName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(pBase + pNames->u1.AddressOfData)->Name;
            ULONG_PTR* pSlot = reinterpret_cast<ULONG_PTR*>(&pSlots->u1.Function);
            if (std::strcmp(pszName, "RegOpenKeyExA") == 0) Redirect(pSlot, &g_pfnOpenA, &OpenA);
            else if (std::strcmp(pszName, "RegOpenKeyExW") == 0) Redirect(pSlot, &g_pfnOpenW, &OpenW);
            else if (std::strcmp(pszName, "RegCreateKeyExA") == 0) Redirect(pSlot, &g_pfnCreateA, &CreateA);
            else if (std::strcmp(pszName, "RegCreateKeyExW") == 0) Redirect(pSlot, &g_pfnCreateW, &CreateW);
            else if (std::strcmp(pszName, "SetupDiOpenClassRegKey") == 0) Redirect(pSlot, &g_pfnClassKey, &ClassKey);
            else if (std::strcmp(pszName, "RegCloseKey") == 0) Redirect(pSlot, &g_pfnClose, &Close);
            else continue;
            ++cRedirected;
        }
    }
    return cRedirected != 0;
}

size_t OpenKeys()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_open.size();
}

size_t KeysOpened()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_cOpened;
}

}  // namespace kvsoak
