/*
 * Finds one device in the store by friendly name, device name or context identifier. The public
 * lookups differ in the reader and the test they pass to FindDevice, which does the walking for
 * all of them. A requested name is widened once, before the walk, and then compared with each
 * record read. The bodies run inside GuardBoundary because building strings can throw, and an
 * exception leaving a noexcept function ends the process.
 */
#include "discovery/lookups.h"

#include "base/chkey.h"
#include "base/status.h"
#include "base/text.h"
#include "discovery/key_enumerator.h"

#include <cstring>
#include <string>

namespace {

// Only A to Z change, whatever the locale: L'Q' lies 16 after L'A' and becomes L'q', while an
// accented capital stays as it is.
WCHAR FoldAscii(WCHAR ch) noexcept { return (ch >= L'A' && ch <= L'Z') ? static_cast<WCHAR>(ch - L'A' + L'a') : ch; }

// The walk every lookup shares: read each device into an own record, hand the
// first match out.
template <class Record, class Read, class Match>
HRESULT FindDevice(Record* pRecord, Read read, Match match)
{
    // Must stay open for the whole walk: the enumerator keeps the bare handle from its first step
    // and does not own it.
    CHKEY hClass;
    KV_RETURN_IF_FAILED(OpenDeviceClassKey(KEY_READ, &hClass));
    CKeyEnumerator keys;
    DWORD dwCookie = 0;
    char szName[CKeyEnumerator::kNameChars];
    Record own{};
    while (keys.Next(hClass.get(), szName, &dwCookie)) {
        // An unreadable device is passed over, so one broken key does not hide those behind it.
        // Where a device name is required, this also skips absent devices, and a later present one
        // of the same name can still match.
        if (FAILED(read(hClass.get(), szName, &own))) continue;
        if (!match(own)) continue;
        *pRecord = own;
        return S_OK;
    }
    // Also reached when the enumerator stops on an error, since Next returns false for that as
    // well as for the end.
    return KVSCN_E_NO_DEVICE;
}

}  // namespace

bool NamesEqualAsciiCase(const WCHAR* pszA, const WCHAR* pszB) noexcept
{
    for (;; ++pszA, ++pszB) {
        // Testing for a difference first keeps both pointers inside their strings: for "ab" and
        // "abc" the third pair is the terminator against 'c', which ends the loop.
        if (FoldAscii(*pszA) != FoldAscii(*pszB)) return false;
        if (*pszA == L'\0') return true;
    }
}

// Requested names compare in the form they take after the narrow round trip
// (NarrowToWideString of the narrow name), as stored names do.

HRESULT FindByFriendlyName(const char* pszName, SCAN_DEV_INFO_EX* pRecord, bool bRequireDevName) noexcept
{
    return GuardBoundary([&] {
        const std::wstring name = NarrowToWideString(pszName);
        return FindDevice(
            pRecord, [&](HKEY hClass, const char* pszIndex, SCAN_DEV_INFO_EX* p) {
                return ReadDeviceRecordIn(hClass, pszIndex, p, bRequireDevName);
            },
            [&](const SCAN_DEV_INFO_EX& r) { return NamesEqualAsciiCase(name.c_str(), r.wszFriendlyName); });
    });
}

HRESULT FindCtxByFriendlyName(const char* pszName, SCAN_DEV_INFO_CTX* pRecord, bool bRequireDevName) noexcept
{
    return GuardBoundary([&] {
        const std::wstring name = NarrowToWideString(pszName);
        return FindDevice(
            pRecord,
            [&](HKEY hClass, const char* pszIndex, SCAN_DEV_INFO_CTX* p) {
                return ReadDeviceRecordCtxIn(hClass, pszIndex, p, bRequireDevName);
            },
            [&](const SCAN_DEV_INFO_CTX& r) { return NamesEqualAsciiCase(name.c_str(), r.info.wszFriendlyName); });
    });
}

HRESULT FindCtxBySymbolicLink(const char* pszDevName, SCAN_DEV_INFO_CTX* pRecord) noexcept
{
    return GuardBoundary([&] {
        const std::wstring name = NarrowToWideString(pszDevName);
        return FindDevice(
            pRecord, [](HKEY hClass, const char* pszIndex, SCAN_DEV_INFO_CTX* p) {
                // Devices without a device name fail to read here, so an empty request cannot
                // match their empty field.
                return ReadDeviceRecordCtxIn(hClass, pszIndex, p, true);
            },
            [&](const SCAN_DEV_INFO_CTX& r) { return NamesEqualAsciiCase(name.c_str(), r.info.wszDevName); });
    });
}

HRESULT FindCtxBySerialNumber(const char* pszSerial, SCAN_DEV_INFO_CTX* pRecord, bool bRequireDevName) noexcept
{
    return GuardBoundary([&] {
        return FindDevice(
            pRecord,
            [&](HKEY hClass, const char* pszIndex, SCAN_DEV_INFO_CTX* p) {
                return ReadDeviceRecordCtxIn(hClass, pszIndex, p, bRequireDevName);
            },
            [&](const SCAN_DEV_INFO_CTX& r) {
                // Any part of the identifier matches: "123" is found in "SN01234". An empty serial
                // number is contained in every string and so selects the first readable device.
                return strstr(WideToNarrowString(r.wszContextID).c_str(), pszSerial) != nullptr;
            });
    });
}
