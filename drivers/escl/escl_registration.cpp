// kvescl.dll's self-registration: its class key and its membership in the
// scanner-driver category, which is what makes the device manager consider
// it when it probes for drivers.

#include "base/chkey.h"
#include "base/com_ptr.h"
#include "base/module.h"
#include "base/status.h"
#include "drivers/escl/kvescl.h"
#include "drivers/escl/escl_scanner.h"
#include "kvdevmgr.h"

#include <comcat.h>
#include <objbase.h>

#include <string>

namespace {

const wchar_t kClassName[] = L"eSCL network scanner";
const wchar_t kCategoryName[] = L"Scanner drivers";

std::wstring ClassKeyPath()
{
    wchar_t wszClsid[39];
    ::StringFromGUID2(CLSID_KVEsclScanner, wszClsid, ARRAYSIZE(wszClsid));
    return std::wstring(L"CLSID\\") + wszClsid;
}

HRESULT SetString(HKEY hKey, LPCWSTR pszName, const std::wstring& value) noexcept
{
    KV_RETURN_IF_WIN32_ERROR(::RegSetValueExW(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
    return S_OK;
}

HRESULT RegisterClassKey()
{
    wchar_t wszPath[MAX_PATH];
    const DWORD cch = ::GetModuleFileNameW(Module().GetModuleInstance(), wszPath, ARRAYSIZE(wszPath));
    KV_RETURN_HR_IF(cch == 0 || cch >= ARRAYSIZE(wszPath), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));

    CHKEY hClass;
    KV_RETURN_IF_WIN32_ERROR(::RegCreateKeyExW(HKEY_CLASSES_ROOT, ClassKeyPath().c_str(), 0, nullptr, 0, KEY_WRITE,
                                            nullptr, hClass.put(), nullptr));
    KV_RETURN_IF_FAILED(SetString(hClass.get(), nullptr, kClassName));
    CHKEY hServer;
    KV_RETURN_IF_WIN32_ERROR(::RegCreateKeyExW(hClass.get(), L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr,
                                            hServer.put(), nullptr));
    KV_RETURN_IF_FAILED(SetString(hServer.get(), nullptr, wszPath));
    // Objects may be called from any apartment: the session table guards
    // itself, so no proxy stands between a client and the driver.
    return SetString(hServer.get(), L"ThreadingModel", L"Both");
}

HRESULT CategoryRegistrar(CComPtr<ICatRegister>* ppRegister) noexcept
{
    return ::CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                              ppRegister->put_void());
}

HRESULT RegisterInCategory() noexcept
{
    CComPtr<ICatRegister> pRegister;
    KV_RETURN_IF_FAILED(CategoryRegistrar(&pRegister));
    CATEGORYINFO info{};
    info.catid = CATID_ScannerDrivers;
    info.lcid = 0x409;
    lstrcpynW(info.szDescription, kCategoryName, ARRAYSIZE(info.szDescription));
    KV_RETURN_IF_FAILED(pRegister->RegisterCategories(1, &info));
    CATID catid = CATID_ScannerDrivers;
    return pRegister->RegisterClassImplCategories(CLSID_KVEsclScanner, 1, &catid);
}

// Runs body with COM initialised on this thread: regsvr32 calls the
// registration exports without doing so.
template <class F>
HRESULT WithCom(F&& body) noexcept
{
    const HRESULT hrInit = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const HRESULT hr = GuardBoundary(body);
    if (SUCCEEDED(hrInit)) ::CoUninitialize();
    return hr;
}

}  // namespace

STDAPI DllRegisterServer()
{
    return WithCom([] {
        KV_RETURN_IF_FAILED(RegisterClassKey());
        return RegisterInCategory();
    });
}

STDAPI DllUnregisterServer()
{
    return WithCom([] {
        // The category itself stays: other drivers may be members of it.
        CComPtr<ICatRegister> pRegister;
        if (SUCCEEDED(CategoryRegistrar(&pRegister))) {
            CATID catid = CATID_ScannerDrivers;
            pRegister->UnRegisterClassImplCategories(CLSID_KVEsclScanner, 1, &catid);
        }
        const LSTATUS l = ::RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKeyPath().c_str());
        return l == ERROR_SUCCESS || l == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(l);
    });
}
