#include "server/self_registration.h"

#include "base/chkey.h"
#include "base/bstr.h"
#include "base/com_ptr.h"
#include "base/status.h"

#include <oleauto.h>

namespace {

// Single quotes doubled: the path is replaced into a quoted script string,
// where the processor takes '' back to one quote.
std::wstring DoubleSingleQuotes(const std::wstring& text)
{
    std::wstring doubled;
    doubled.reserve(text.size() + 8);
    for (WCHAR ch : text) {
        doubled.push_back(ch);
        if (ch == L'\'') doubled.push_back(L'\'');
    }
    return doubled;
}

// The registry view of the other width: the 32-bit one for a 64-bit library,
// the 64-bit one for a 32-bit library on a 64-bit system (a 32-bit system has
// one view and ignores the flag).
constexpr REGSAM kOtherRegistryView = sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;

}  // namespace

HRESULT GetModulePathW(HINSTANCE hInstance, std::wstring* pPath) noexcept
{
    // The module's own UTF-16 path: a folder whose name the ANSI code page
    // cannot spell is registered as it is, not as question marks.
    WCHAR wszPath[MAX_PATH];
    wszPath[0] = L'\0';
    ::SetLastError(ERROR_SUCCESS);
    const DWORD cch = ::GetModuleFileNameW(hInstance, wszPath, MAX_PATH);
    if (cch == 0) return HResultFromLastError();
    // A path that fills the buffer was cut: with its terminator it did not fit.
    if (cch >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    return GuardBoundary([&] {
        *pPath = wszPath;
        return S_OK;
    });
}

HRESULT AddModuleReplacements(const std::wstring& path, bool bExecutable, CRegReplacements* pReplacements) noexcept
{
    return GuardBoundary([&] {
        const std::wstring raw = DoubleSingleQuotes(path);
        // A server that is the process's executable is started through its
        // path, which may hold spaces; a library is loaded by it as it is.
        const std::wstring module = bExecutable ? L"\"" + raw + L"\"" : raw;
        KV_RETURN_IF_FAILED(pReplacements->Add(L"Module", module.c_str()));
        KV_RETURN_IF_FAILED(pReplacements->Add(L"Module_Raw", raw.c_str()));
        KV_RETURN_IF_FAILED(pReplacements->Add(L"APPID", L""));
        return S_OK;
    });
}

HRESULT AddModuleReplacements(HINSTANCE hInstance, CRegReplacements* pReplacements) noexcept
{
    std::wstring path;
    KV_RETURN_IF_FAILED(GetModulePathW(hInstance, &path));
    return AddModuleReplacements(path, hInstance == ::GetModuleHandleW(nullptr), pReplacements);
}

HRESULT LoadRegistryScript(HMODULE hModule, UINT nId, const char** ppchScript, size_t* pcbScript) noexcept
{
    HRSRC hResource = ::FindResourceW(hModule, MAKEINTRESOURCEW(nId), L"REGISTRY");
    KV_RETURN_HR_IF_NULL(hResource, HResultFromLastError());
    const DWORD cbScript = ::SizeofResource(hModule, hResource);
    HGLOBAL hScript = ::LoadResource(hModule, hResource);
    KV_RETURN_HR_IF_NULL(hScript, HResultFromLastError());
    const void* pvScript = ::LockResource(hScript);
    KV_RETURN_HR_IF_NULL(pvScript, E_FAIL);
    *ppchScript = static_cast<const char*>(pvScript);
    *pcbScript = cbScript;
    return S_OK;
}

HRESULT UpdateRegistryFromResource(HINSTANCE hInstance, UINT nId, bool bRegister, HKEY hRoot) noexcept
{
    CRegReplacements replacements;
    KV_RETURN_IF_FAILED(AddModuleReplacements(hInstance, &replacements));
    const char* pchScript = nullptr;
    size_t cbScript = 0;
    KV_RETURN_IF_FAILED(LoadRegistryScript(hInstance, nId, &pchScript, &cbScript));
    return RunRegistryScript(pchScript, cbScript, replacements, hRoot, bRegister);
}

std::wstring TypeLibFallbackPath(const std::wstring& path)
{
    const size_t iSeparator = path.find_last_of(L"\\/:");
    const size_t iDot = path.find_last_of(L'.');
    if (iDot != std::wstring::npos && (iSeparator == std::wstring::npos || iDot > iSeparator))
        return path.substr(0, iDot) + L".tlb";
    return path + L".tlb";
}

bool HelpDirectoryOf(LPCWSTR pszHelpFile, std::wstring* pDirectory)
{
    pDirectory->clear();
    if (pszHelpFile == nullptr || pszHelpFile[0] == L'\0') return false;
    const std::wstring helpFile(pszHelpFile);
    const size_t iSeparator = helpFile.find_last_of(L"\\/:");
    if (iSeparator != std::wstring::npos) pDirectory->assign(helpFile, 0, iSeparator);
    return true;
}

HRESULT LoadModuleTypeLib(HINSTANCE hInstance, ITypeLib** ppTypeLib, std::wstring* pPath) noexcept
{
    KV_RETURN_HR_IF_NULL(ppTypeLib, E_POINTER);
    *ppTypeLib = nullptr;
    std::wstring path;
    KV_RETURN_IF_FAILED(GetModulePathW(hInstance, &path));
    return GuardBoundary([&] {
        CComPtr<ITypeLib> typeLib;
        HRESULT hr = ::LoadTypeLib(path.c_str(), typeLib.put());
        if (FAILED(hr)) {
            path = TypeLibFallbackPath(path);
            hr = ::LoadTypeLib(path.c_str(), typeLib.put());
        }
        KV_RETURN_IF_FAILED(hr);
        *pPath = std::move(path);
        *ppTypeLib = typeLib.release();
        return S_OK;
    });
}

std::vector<std::wstring> ProxyStubEntries(const PROXY_STUB_TABLE& proxies)
{
    std::vector<std::wstring> entries;
    for (const IID& iid : proxies.iidInterfaces) {
        WCHAR wszIid[40];  // room for every GUID
        ::StringFromGUID2(iid, wszIid, ARRAYSIZE(wszIid));
        const std::wstring interfaceKey = std::wstring(L"Interface\\") + wszIid;
        entries.push_back(interfaceKey + L"\\ProxyStubClsid32");
        entries.push_back(interfaceKey + L"\\ProxyStubClsid");
    }
    return entries;
}

HRESULT ReclaimProxyStubEntries(const PROXY_STUB_TABLE& proxies, HKEY hRoot) noexcept
{
    WCHAR wszClsid[40];
    KV_RETURN_HR_IF(::StringFromGUID2(proxies.clsidProxyStub, wszClsid, ARRAYSIZE(wszClsid)) == 0, E_UNEXPECTED);
    const DWORD cbClsid = static_cast<DWORD>((wcslen(wszClsid) + 1) * sizeof(WCHAR));
    return GuardBoundary([&] {
        for (const std::wstring& entry : ProxyStubEntries(proxies)) {
            for (const REGSAM samView : {REGSAM{0}, kOtherRegistryView}) {
                CHKEY hEntry;
                const LSTATUS lOpen = ::RegOpenKeyExW(hRoot, entry.c_str(), 0, KEY_SET_VALUE | samView, hEntry.put());
                if (lOpen == ERROR_SUCCESS) {
                    KV_RETURN_IF_WIN32_ERROR(::RegSetValueExW(hEntry.get(), nullptr, 0, REG_SZ,
                                                           reinterpret_cast<const BYTE*>(wszClsid), cbClsid));
                } else if (samView == 0 && lOpen != ERROR_FILE_NOT_FOUND) {
                    // An entry of this view that cannot be written is a
                    // failure; the other width's view is given back where it can be.
                    return HRESULT_FROM_WIN32(lOpen);
                }
            }
        }
        return S_OK;
    });
}

HRESULT RegisterModuleTypeLib(HINSTANCE hInstance) noexcept
{
    return GuardBoundary([&] {
        CComPtr<ITypeLib> typeLib;
        std::wstring path;
        KV_RETURN_IF_FAILED(LoadModuleTypeLib(hInstance, typeLib.put(), &path));
        CBstr helpFile;
        // A library that cannot name its help file is registered without one.
        typeLib->GetDocumentation(-1, nullptr, nullptr, nullptr, helpFile.put());
        std::wstring helpDirectory;
        const bool bHelpDirectory = HelpDirectoryOf(helpFile.get(), &helpDirectory);
        // RegisterTypeLib writes below HKEY_LOCAL_MACHINE, for every user of
        // the machine; the per-user variant is never wanted here.
        return ::RegisterTypeLib(typeLib.get(), path.data(), bHelpDirectory ? helpDirectory.data() : nullptr);
    });
}

HRESULT UnregisterModuleTypeLib(HINSTANCE hInstance) noexcept
{
    CComPtr<ITypeLib> typeLib;
    std::wstring path;
    KV_RETURN_IF_FAILED(LoadModuleTypeLib(hInstance, typeLib.put(), &path));
    TLIBATTR* pAttr = nullptr;
    KV_RETURN_IF_FAILED(typeLib->GetLibAttr(&pAttr));
    const GUID libid = pAttr->guid;
    const WORD wMajor = pAttr->wMajorVerNum;
    const WORD wMinor = pAttr->wMinorVerNum;
    const LCID lcid = pAttr->lcid;
    const SYSKIND syskind = pAttr->syskind;
    typeLib->ReleaseTLibAttr(pAttr);
    return ::UnRegisterTypeLib(libid, wMajor, wMinor, lcid, syskind);
}
