/*
 * Writes and removes the registry entries through which COM loads this DLL for a driver's class
 * and finds that class among the scanner drivers. Both entry points run their work inside WithCom,
 * because the category manager is itself a COM object. Registering writes the class key first,
 * then the category and the membership. The DLL's path comes from Module().Instance(), so
 * OnDllMain must have recorded the handle by then.
 */
#include <kvdevmgr/driverkit/registration.h>

#include <kvdevmgr.h>
#include <kvdevmgr/chkey.h>
#include <kvdevmgr/com_ptr.h>
#include <kvdevmgr/driverkit/module.h>
#include <kvdevmgr/status.h>

#include <comcat.h>
#include <objbase.h>

#include <string>

namespace kvdriver {
namespace {

std::wstring ClassKeyPath(const CLSID& clsid)
{
    // A CLSID in text takes 38 characters with its braces and hyphens, so 39 holds it and the
    // terminator.
    wchar_t wszClsid[39];
    ::StringFromGUID2(clsid, wszClsid, ARRAYSIZE(wszClsid));
    return std::wstring(L"CLSID\\") + wszClsid;
}

HRESULT SetString(HKEY hKey, LPCWSTR pszName, LPCWSTR pszValue) noexcept
{
    // REG_SZ data is sized in bytes and includes the terminator: "Both" gives (4 + 1) * 2 = 10.
    const DWORD cb = static_cast<DWORD>((::lstrlenW(pszValue) + 1) * sizeof(wchar_t));
    KV_RETURN_IF_WIN32_ERROR(::RegSetValueExW(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszValue), cb));
    return S_OK;
}

HRESULT RegisterClassKey(const SCANNER_DRIVER_CLASS& driver)
{
    wchar_t wszPath[MAX_PATH];
    const DWORD cch = ::GetModuleFileNameW(Module().Instance(), wszPath, ARRAYSIZE(wszPath));
    // A path that does not fit answers the full buffer size, so cch == MAX_PATH means a cut-off
    // path, which must not be registered.
    KV_RETURN_HR_IF(cch == 0 || cch >= ARRAYSIZE(wszPath), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));

    CHKEY hClass;
    KV_RETURN_IF_WIN32_ERROR(::RegCreateKeyExW(HKEY_CLASSES_ROOT, ClassKeyPath(*driver.pclsid).c_str(), 0, nullptr,
                                               0, KEY_WRITE, nullptr, hClass.put(), nullptr));
    KV_RETURN_IF_FAILED(SetString(hClass.get(), nullptr, driver.pszClassName));
    CHKEY hServer;
    KV_RETURN_IF_WIN32_ERROR(::RegCreateKeyExW(hClass.get(), L"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr,
                                               hServer.put(), nullptr));
    KV_RETURN_IF_FAILED(SetString(hServer.get(), nullptr, wszPath));
    return SetString(hServer.get(), L"ThreadingModel", driver.pszThreadingModel);
}

HRESULT CategoryRegistrar(CComPtr<ICatRegister>* ppRegister) noexcept
{
    return ::CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                              ppRegister->put_void());
}

HRESULT RegisterInCategory(const SCANNER_DRIVER_CLASS& driver) noexcept
{
    CComPtr<ICatRegister> pRegister;
    KV_RETURN_IF_FAILED(CategoryRegistrar(&pRegister));
    CATEGORYINFO info{};
    info.catid = CATID_ScannerDrivers;
    info.lcid = driver.lcidCategory;
    lstrcpynW(info.szDescription, driver.pszCategoryName, ARRAYSIZE(info.szDescription));
    KV_RETURN_IF_FAILED(pRegister->RegisterCategories(1, &info));
    CATID catid = CATID_ScannerDrivers;
    return pRegister->RegisterClassImplCategories(*driver.pclsid, 1, &catid);
}

// Runs body with COM initialised on this thread.
template <class F>
HRESULT WithCom(F&& body) noexcept
{
    // This fails with RPC_E_CHANGED_MODE on a thread already in the multithreaded apartment. COM
    // is usable there, so body still runs, but only a successful call (S_FALSE included) is paired
    // with CoUninitialize.
    const HRESULT hrInit = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const HRESULT hr = GuardBoundary(body);
    if (SUCCEEDED(hrInit)) ::CoUninitialize();
    return hr;
}

}  // namespace

HRESULT RegisterScannerDriver(const SCANNER_DRIVER_CLASS& driver) noexcept
{
    return WithCom([&] {
        KV_RETURN_IF_FAILED(RegisterClassKey(driver));
        return RegisterInCategory(driver);
    });
}

HRESULT UnregisterScannerDriver(const SCANNER_DRIVER_CLASS& driver) noexcept
{
    return WithCom([&] {
        // Local to the body, so that it is released before WithCom uninitialises COM.
        CComPtr<ICatRegister> pRegister;
        // Failure here is passed over: memberships are stored below the class key, which is
        // deleted next.
        if (SUCCEEDED(CategoryRegistrar(&pRegister))) {
            CATID catid = CATID_ScannerDrivers;
            pRegister->UnRegisterClassImplCategories(*driver.pclsid, 1, &catid);
        }
        const LSTATUS l = ::RegDeleteTreeW(HKEY_CLASSES_ROOT, ClassKeyPath(*driver.pclsid).c_str());
        return l == ERROR_SUCCESS || l == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(l);
    });
}

}  // namespace kvdriver
