/*
 * Turns the registry values under a class's key into a DRIVER_BEHAVIOUR. The record gets its
 * defaults first, and a value that is present with the expected type then replaces its field, so a
 * missing value is no error. The read fails only when the class id cannot be formatted or the key
 * cannot be opened. Nothing is cached, so a changed value is seen by the next call.
 */
#include "tests/test_driver/driver_behaviour.h"

#include <kvdevmgr/chkey.h>
#include "tests/test_driver/kvtestdrv.h"

#include <objbase.h>

#include <cstring>
#include <cwchar>

namespace {

// Leaves *pdw as it is when the value is absent or not a DWORD: the caller's
// default stands.
void ReadDword(HKEY hKey, const char* pszName, DWORD* pdw) noexcept
{
    DWORD dw = 0;
    DWORD cb = sizeof(dw);
    if (::RegGetValueA(hKey, nullptr, pszName, RRF_RT_REG_DWORD, nullptr, &dw, &cb) == ERROR_SUCCESS) *pdw = dw;
}

void ReadStatus(HKEY hKey, const char* pszName, HRESULT* phr) noexcept
{
    // The bits pass through a DWORD unchanged: a stored 0x80004005 comes back as the failing
    // HRESULT E_FAIL.
    DWORD dw = static_cast<DWORD>(*phr);
    ReadDword(hKey, pszName, &dw);
    *phr = static_cast<HRESULT>(dw);
}

}  // namespace

HRESULT ReadDriverBehaviour(REFCLSID rclsid, DRIVER_BEHAVIOUR* pBehaviour) noexcept
{
    std::memset(pBehaviour, 0, sizeof(*pBehaviour));
    pBehaviour->bScannerFactory = TRUE;

    // 32 hex digits, 4 hyphens, 2 braces and the terminator make 39.
    wchar_t wszClsid[39];
    if (::StringFromGUID2(rclsid, wszClsid, 39) == 0) return E_UNEXPECTED;
    wchar_t wszPath[96];
    ::swprintf(wszPath, ARRAYSIZE(wszPath), L"CLSID\\%ls\\%hs", wszClsid, KVTESTDRV_BEHAVIOUR_KEY);
    CHKEY key;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, wszPath, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
        return CLASS_E_CLASSNOTAVAILABLE;

    // A value shorter than the array leaves zeros behind it; one longer than the array fails the
    // read, and the model number is then cleared as a whole.
    DWORD cb = sizeof(pBehaviour->byModelNumber);
    if (::RegGetValueA(key.get(), nullptr, KVTESTDRV_VALUE_MODEL, RRF_RT_REG_BINARY, nullptr,
                       pBehaviour->byModelNumber, &cb) != ERROR_SUCCESS)
        std::memset(pBehaviour->byModelNumber, 0, sizeof(pBehaviour->byModelNumber));

    ReadStatus(key.get(), KVTESTDRV_VALUE_CLASS_OBJECT, &pBehaviour->hrClassObject);
    ReadStatus(key.get(), KVTESTDRV_VALUE_CREATE_SCANNER, &pBehaviour->hrCreateScanner);
    ReadStatus(key.get(), KVTESTDRV_VALUE_OPEN, &pBehaviour->hrOpen);
    ReadStatus(key.get(), KVTESTDRV_VALUE_LOCK, &pBehaviour->hrLock);
    ReadStatus(key.get(), KVTESTDRV_VALUE_CAPABILITIES, &pBehaviour->hrCapabilities);

    // The flag goes through a DWORD so that any nonzero value becomes TRUE.
    DWORD dwFactory = 1;
    ReadDword(key.get(), KVTESTDRV_VALUE_SCANNER_FACTORY, &dwFactory);
    pBehaviour->bScannerFactory = dwFactory != 0;
    ReadDword(key.get(), KVTESTDRV_VALUE_LOCK_DELAY, &pBehaviour->dwLockDelayMs);
    ReadStatus(key.get(), KVTESTDRV_VALUE_CREATE_INSTANCE, &pBehaviour->hrCreateInstance);
    ReadDword(key.get(), KVTESTDRV_VALUE_FAILURE_LEFTOVER, &pBehaviour->dwFailureLeftover);
    DWORD dwNoObject = 0;
    ReadDword(key.get(), KVTESTDRV_VALUE_NO_OBJECT, &dwNoObject);
    pBehaviour->bNoObject = dwNoObject != 0;
    return S_OK;
}
