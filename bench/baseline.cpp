/*
 * Answers device queries straight from the registry's image device class key, tallying each
 * registry call by kind. A query opens the class key, then either walks its subkeys or opens one
 * by name; the walking queries turn each subkey into a whole record through ReadDevice and keep
 * it, skip it or stop there. The tally is one unsynchronised global that the caller resets through
 * BaselineCounts, so calls must not overlap. Driver calls made for a device without a stored model
 * are not tallied.
 */
#include "bench/baseline.h"

#include <devguid.h>
#include <objbase.h>
#include <setupapi.h>

#include <cstring>

namespace {

BASELINE_COUNTS g_counts;

struct CKey {
    HKEY h = nullptr;
    ~CKey()
    {
        if (h) ::RegCloseKey(h);
    }
};

// SetupDiOpenClassRegKey reports failure as INVALID_HANDLE_VALUE, not null, so the result is
// tested in a local first; stored in CKey, it would be passed to RegCloseKey. The attempt is
// counted even when it fails.
bool OpenClass(CKey* pKey)
{
    ++g_counts.cOpen;
    // Opened the way any client opens a device class key.
    HKEY h = ::SetupDiOpenClassRegKey(&GUID_DEVCLASS_IMAGE, KEY_READ);
    if (h == INVALID_HANDLE_VALUE) return false;
    pKey->h = h;
    return true;
}

bool Open(HKEY hParent, const char* pszName, CKey* pKey)
{
    ++g_counts.cOpen;
    return ::RegOpenKeyExA(hParent, pszName, 0, KEY_READ, &pKey->h) == ERROR_SUCCESS;
}

// One byte is held back because the registry does not guarantee a terminator. A value longer than
// 259 bytes makes the query fail and so reads as missing, not as cut text.
bool Text(HKEY hKey, const char* pszName, char (&sz)[260])
{
    ++g_counts.cQueryValue;
    DWORD cb = sizeof(sz) - 1;
    if (::RegQueryValueExA(hKey, pszName, nullptr, nullptr, reinterpret_cast<BYTE*>(sz), &cb) != ERROR_SUCCESS)
        return false;
    sz[cb] = '\0';
    return true;
}

// A stored value shorter than four bytes overwrites only part of *pdw, so the caller zeroes it
// first; a longer one fails.
bool Number(HKEY hKey, const char* pszName, DWORD* pdw)
{
    ++g_counts.cQueryValue;
    DWORD cb = sizeof(*pdw);
    return ::RegQueryValueExA(hKey, pszName, nullptr, nullptr, reinterpret_cast<BYTE*>(pdw), &cb) == ERROR_SUCCESS;
}

bool Guid(const char* psz, GUID* pGuid)
{
    // A braced GUID takes 38 characters and a terminator, so 40 units suffice; longer text fails
    // to convert and is rejected.
    WCHAR wsz[40];
    return ::MultiByteToWideChar(CP_ACP, 0, psz, -1, wsz, 40) > 0 && SUCCEEDED(::CLSIDFromString(wsz, pGuid));
}

// Text that does not fit becomes empty instead of being cut: with cch 5, "0012" fits with its
// terminator and "00012" gives "".
void Wide(const char* psz, WCHAR* pwsz, int cch)
{
    if (::MultiByteToWideChar(CP_ACP, 0, psz, -1, pwsz, cch) == 0) pwsz[0] = L'\0';
}

bool AskDriver(SCAN_DEV_INFO_EX* pRecord)
{
    IScanner* pScanner = nullptr;
    if (FAILED(::CoCreateInstance(pRecord->clsidVornic, nullptr, CLSCTX_ALL, IID_IScanner,
                                  reinterpret_cast<void**>(&pScanner))))
        return false;
    DWORD hSession = 0, dwError = 0;
    SCANNER_CAPABILITIES caps{};
    bool bOk = SUCCEEDED(pScanner->OpenScannerSession(pRecord->wszDevName, pRecord->wIOType, &hSession, &dwError)) &&
               SUCCEEDED(pScanner->LockScanner(hSession, 0, 5000, &dwError)) &&
               SUCCEEDED(pScanner->GetScannerCapabilities(hSession, &caps, &dwError));
    if (bOk) {
        char szModel[17];
        memcpy(szModel, caps.byModelNumber, 16);
        // Ending the text at 15 characters makes it fit the 16 units given to Wide, whether or not
        // the driver terminated its 16 bytes.
        szModel[15] = '\0';
        Wide(szModel, pRecord->wszModelNumber, 16);
        pScanner->UnlockScanner(hSession, &dwError);
        pScanner->CloseScannerSession(hSession, &dwError);
    }
    pScanner->Release();
    return bOk;
}

// One device: what a record (and optionally its context identifier or
// companion class) needs.
struct DEVICE_READ {
    // When set, a device without a non-empty "CreateFileName" is rejected.
    bool bPresent = false;
    WCHAR* pwszContextID = nullptr;  // 256 units
    GUID* pMarnix = nullptr;
};

// The record is built in r and copied out only at the end, so a rejected device leaves *pRecord as
// it was. The context identifier goes straight to the caller's buffer and may be overwritten by a
// device that is then rejected.
bool ReadDevice(HKEY hClass, const char* pszIndex, const DEVICE_READ& want, SCAN_DEV_INFO_EX* pRecord)
{
    CKey instance, data;
    if (!Open(hClass, pszIndex, &instance) || !Open(instance.h, "DeviceData", &data)) return false;
    SCAN_DEV_INFO_EX r{};
    char sz[260];
    if (!Text(data.h, "VornicCLSID", sz) || !Guid(sz, &r.clsidVornic)) return false;
    Wide(pszIndex, r.wszDevIndex, 5);
    char szDevName[260];
    const bool bDevName = Text(instance.h, "CreateFileName", szDevName) && szDevName[0];
    if (!bDevName && want.bPresent) return false;
    if (bDevName) Wide(szDevName, r.wszDevName, 256);
    DWORD dwIOType = 0;
    r.wIOType = Number(data.h, "VornicIOType", &dwIOType) ? LOWORD(dwIOType) : 1;
    if (!Text(instance.h, "FriendlyName", sz)) return false;
    Wide(sz, r.wszFriendlyName, 256);
    // A stored model spares the driver call. Without one the driver is asked, but only if there is
    // a device name to open; a device lacking both is kept with an empty model, while a driver
    // that fails drops the device.
    if (Text(data.h, "ModelString", sz)) {
        sz[15] = '\0';
        Wide(sz, r.wszModelNumber, 16);
    } else if (bDevName && !AskDriver(&r)) {
        return false;
    }
    if (want.pwszContextID) {
        want.pwszContextID[0] = L'\0';
        // "WendDeviceID" is read only when "WendContextID" cannot be. Having neither leaves an
        // empty string and does not reject the device.
        if (Text(data.h, "WendContextID", sz) || Text(data.h, "WendDeviceID", sz)) Wide(sz, want.pwszContextID, 256);
    }
    if (want.pMarnix && (!Text(data.h, "MarnixCLSID", sz) || !Guid(sz, want.pMarnix))) return false;
    *pRecord = r;
    return true;
}

// Walks the class key; f(name) returns true to stop.
template <class F>
void Walk(HKEY hClass, F f)
{
    char szName[260];
    for (DWORD i = 0;; ++i) {
        ++g_counts.cEnum;
        // RegEnumKeyExA replaces cch with the length of the name it returned, so the full size
        // must be set again before each call.
        DWORD cch = ARRAYSIZE(szName);
        // Running out of keys ends the walk like any error, so a full walk of n keys counts n + 1
        // enumerations.
        if (::RegEnumKeyExA(hClass, i, szName, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return;
        if (f(szName)) return;
    }
}

// Folds only A to Z, so "USBSCAN" equals "usbscan", while other letters must match exactly.
// Testing *a alone for the end is enough, since both characters are known to be equal there.
bool EqualAsciiCase(const WCHAR* a, const WCHAR* b)
{
    for (;; ++a, ++b) {
        WCHAR ca = (*a >= L'A' && *a <= L'Z') ? WCHAR(*a + 32) : *a;
        WCHAR cb = (*b >= L'A' && *b <= L'Z') ? WCHAR(*b + 32) : *b;
        if (ca != cb) return false;
        if (!*a) return true;
    }
}

// Only devices with a device name can match, and the first match in key order ends the walk. The
// context buffer is rewritten for each device read, so after a match it holds that device's
// identifier.
bool FindBy(bool bDevName, const std::wstring& name, SCAN_DEV_INFO_EX* pRecord, WCHAR* pwszContextID)
{
    CKey hClass;
    if (!OpenClass(&hClass)) return false;
    bool bFound = false;
    Walk(hClass.h, [&](const char* pszIndex) {
        SCAN_DEV_INFO_EX r;
        if (!ReadDevice(hClass.h, pszIndex, {.bPresent = true, .pwszContextID = pwszContextID}, &r)) return false;
        if (!EqualAsciiCase(name.c_str(), bDevName ? r.wszDevName : r.wszFriendlyName)) return false;
        *pRecord = r;
        bFound = true;
        return true;
    });
    return bFound;
}

}  // namespace

BASELINE_COUNTS& BaselineCounts() noexcept { return g_counts; }

// Zero means either no devices or no class key. Ten accepted devices with a stored model cost 21
// opens, 50 value reads, 1 count query and 11 enumerations, which Total() makes 42 + 50 + 1 + 11 =
// 104.
size_t BaselineEnumerate(bool bPresent, std::vector<SCAN_DEV_INFO_EX>* pDevices)
{
    pDevices->clear();
    CKey hClass;
    if (!OpenClass(&hClass)) return 0;
    ++g_counts.cQueryInfo;
    DWORD cSubKeys = 0;
    ::RegQueryInfoKeyA(hClass.h, nullptr, nullptr, nullptr, &cSubKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr);
    // The count only sizes the vector; if the query failed it stays 0 and the walk still finds
    // every device.
    pDevices->reserve(cSubKeys);
    Walk(hClass.h, [&](const char* pszIndex) {
        SCAN_DEV_INFO_EX r;
        if (ReadDevice(hClass.h, pszIndex, {.bPresent = bPresent}, &r)) pDevices->push_back(r);
        return false;
    });
    return pDevices->size();
}

bool BaselineFindByFriendlyName(const std::wstring& name, SCAN_DEV_INFO_EX* pRecord)
{
    return FindBy(false, name, pRecord, nullptr);
}

bool BaselineContextIDBySymbolicLink(const std::wstring& devName, std::wstring* pContextID)
{
    SCAN_DEV_INFO_EX r;
    WCHAR wszContextID[256];
    if (!FindBy(true, devName, &r, wszContextID)) return false;
    *pContextID = wszContextID;
    return true;
}

bool BaselineCurrentScanner(HKEY hSettings, SCAN_DEV_INFO_EX* pRecord)
{
    char szName[260], szClsid[260];
    if (!Text(hSettings, "FriendlyName", szName) || !Text(hSettings, "CLSID", szClsid)) return false;
    WCHAR wszName[256];
    Wide(szName, wszName, 256);
    if (!FindBy(false, wszName, pRecord, nullptr)) return false;
    char szFound[260];
    ::WideCharToMultiByte(CP_ACP, 0, pRecord->wszFriendlyName, -1, szFound, sizeof(szFound), nullptr, nullptr);
    // The name goes back in the device's own spelling, which can differ in case from the stored
    // one that matched it.
    g_counts.cWrite += 2;
    ::RegSetValueExA(hSettings, "FriendlyName", 0, REG_SZ, reinterpret_cast<BYTE*>(szFound),
                     static_cast<DWORD>(strlen(szFound) + 1));
    return ::RegSetValueExA(hSettings, "CLSID", 0, REG_SZ, reinterpret_cast<BYTE*>(szClsid),
                            static_cast<DWORD>(strlen(szClsid) + 1)) == ERROR_SUCCESS;
}

size_t BaselineEnumCompanions(bool bPresent, std::vector<KVMX_DEV_INFO>* pDevices)
{
    pDevices->clear();
    CKey hClass;
    if (!OpenClass(&hClass)) return 0;
    Walk(hClass.h, [&](const char* pszIndex) {
        KVMX_DEV_INFO d{};
        SCAN_DEV_INFO_EX r;
        if (ReadDevice(hClass.h, pszIndex, {.bPresent = bPresent, .pMarnix = &d.clsidMarnix}, &r)) {
            // The copy comes after ReadDevice has filled d.clsidMarnix, so it relies on
            // KVMX_DEV_INFO starting with the layout of SCAN_DEV_INFO_EX and keeping clsidMarnix
            // beyond it.
            memcpy(&d, &r, sizeof(r));
            pDevices->push_back(d);
        }
        return false;
    });
    return pDevices->size();
}

// Goes to the instance key by name without a walk, so the cost does not grow with the store: three
// opens and one value read, 7 in Total().
bool BaselineDeviceDataString(const char* pszIndex, const char* pszName, std::wstring* pValue)
{
    CKey hClass, instance, data;
    if (!OpenClass(&hClass) || !Open(hClass.h, pszIndex, &instance) || !Open(instance.h, "DeviceData", &data))
        return false;
    char sz[260];
    if (!Text(data.h, pszName, sz)) return false;
    WCHAR wsz[260];
    Wide(sz, wsz, 260);
    *pValue = wsz;
    return true;
}
