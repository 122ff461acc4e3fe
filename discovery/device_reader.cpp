/*
 * Builds a device record from the registry-like device store: the class key holds instance keys,
 * and each of those holds a "DeviceData" key. The public readers and CheckDeviceKey all end in
 * ReadDeviceIn, which applies its rules in a fixed order and stops at the first one broken. They
 * differ in who opens the class key, whether the context ID is wanted and whether a device name is
 * required. The small helpers at the end read single values and judge names, and the "DeviceData"
 * value readers use some of them too.
 */
#include "discovery/device_reader.h"

#include "base/chkey.h"
#include "base/guid_text.h"
#include "base/reg_string.h"
#include "base/status.h"
#include "base/text.h"
#include "discovery/driver_client.h"
#include "platform/device_store.h"

#include <cstring>
#include <utility>

namespace {

// Longest instance key name a record can carry (wszDevIndex less its terminator).
constexpr size_t kMaxIndexChars = ARRAYSIZE(SCAN_DEV_INFO_EX::wszDevIndex) - 1;

template <size_t N>
void Clear(WCHAR (&field)[N]) noexcept
{
    memset(field, 0, sizeof(field));
}

// The steps common to every form of the reader, below an open class key;
// pwszContextID (256 units) is filled only when given, *phData handed the
// "DeviceData" key only on success.  Works on copies and writes the caller's
// record once, at the end.  With pCheck, each failure names the rule it
// broke there, and a device without a model number is not asked for one.
HRESULT ReadDeviceIn(HKEY hClass, const char* pszIndex, SCAN_DEV_INFO_EX* pRecord, WCHAR (*pwszContextID)[256],
                     bool bRequireDevName, CHKEY* phData, DEVICE_KEY_CHECK* pCheck = nullptr) noexcept
{
    IDeviceClassStore& store = DeviceClassStore();
    // The copy is taken before the caller's record is zeroed. After a failure from here on the
    // caller holds an all-zero record; after success, fields not set below keep what the caller
    // passed in.
    SCAN_DEV_INFO_EX work = *pRecord;
    memset(pRecord, 0, sizeof(*pRecord));
    WCHAR wszContextID[256] = {};
    if (pwszContextID) Clear(*pwszContextID);
    auto broke = [pCheck](DEVICE_KEY_RULE rule, HRESULT hr) {
        if (pCheck) pCheck->rule = rule;
        return hr;
    };

    if (!IsInstanceKeyName(pszIndex)) return broke(kRuleInstanceKeyName, KVSCN_E_NO_DEVICE_KEY);
    CHKEY hInstance;
    if (store.OpenSubKey(hClass, pszIndex, hInstance.put()) != ERROR_SUCCESS || !hInstance)
        return broke(kRuleInstanceKey, KVSCN_E_NO_DEVICE_KEY);
    CHKEY hData;
    if (store.OpenSubKey(hInstance.get(), kStoreDeviceData.pszName, hData.put()) != ERROR_SUCCESS || !hData)
        return broke(kRuleDeviceData, KVSCN_E_NO_DEVICE_DATA);

    ValueBuffer szValue;
    if (!ReadRegString(hData.get(), kStoreDriverClass.pszName, szValue) || !ParseBracedGuid(szValue, &work.clsidVornic))
        return broke(kRuleDriverClass, KVSCN_E_DATA_INCOMPLETE);
    // Noted at once, so that a check which breaks a later rule still reports the driver class.
    if (pCheck) {
        pCheck->bDriverClass = true;
        pCheck->clsidDriver = work.clsidVornic;
    }

    Clear(work.wszDevIndex);
    NarrowToWide(pszIndex, work.wszDevIndex, ARRAYSIZE(work.wszDevIndex));

    ValueBuffer szDevName;
    // Turns true only for a stored device name outside a check. While it is false, a missing model
    // number just leaves that field empty and the read goes on.
    bool bMayAskDriver = false;
    Clear(work.wszDevName);
    if (ReadRegString(hInstance.get(), kStoreCreateFileName.pszName, szDevName) && szDevName[0] != '\0') {
        if (pCheck) pCheck->bDevName = true;
        // Device names are never cut: a cut name could open another device.
        if (!NarrowToWide(szDevName, work.wszDevName, ARRAYSIZE(work.wszDevName)))
            return broke(kRuleDeviceNameFits, KVSCN_E_DATA_INCOMPLETE);
        bMayAskDriver = pCheck == nullptr;
    } else if (bRequireDevName) {
        return broke(kRulePresent, KVSCN_E_NOT_PRESENT);
    } else {
        szDevName[0] = '\0';
    }

    DWORD dwIOType = 0;
    // A stored number wins over the guess from the name, and only its low word counts: 0x00010002
    // gives 2. The guess uses the stored name, so it must come before wszDevName is cleared or
    // replaced below.
    work.wIOType = ReadRegNumber(hData.get(), kStoreIOType.pszName, &dwIOType) ? LOWORD(dwIOType)
                                                                               : IOTypeFromDevName(szDevName);
    // A parallel device is returned without a name, and a network device carries its network ID
    // there instead. Neither step changes bMayAskDriver, which still reflects the stored name.
    if (work.wIOType == kIOTypeParallel) Clear(work.wszDevName);
    if (work.wIOType == kIOTypeNetwork) {
        Clear(work.wszDevName);
        if (!ReadRegString(hData.get(), kStoreNetworkDeviceId.pszName, szValue) ||
            !NarrowToWide(szValue, work.wszDevName, ARRAYSIZE(work.wszDevName)))
            return broke(kRuleNetworkDeviceId, KVSCN_E_DATA_INCOMPLETE);
    }

    Clear(work.wszFriendlyName);
    if (!ReadRegString(hInstance.get(), kStoreFriendlyName.pszName, szValue) ||
        !NarrowToWide(szValue, work.wszFriendlyName, ARRAYSIZE(work.wszFriendlyName)))
        return broke(kRuleFriendlyName, KVSCN_E_DATA_INCOMPLETE);

    Clear(work.wszModelNumber);
    // The model number may be cut to fit, while a friendly name that does not convert fails the
    // whole read.
    if (ReadRegString(hData.get(), kStoreModelString.pszName, szValue)) {
        NarrowToWideCut(szValue, work.wszModelNumber, ARRAYSIZE(work.wszModelNumber));
    } else if (bMayAskDriver) {
        // Asked last, when the record handed over already holds the class, index, device name, I/O
        // type and friendly name.
        const HRESULT hr = QueryModelNumber(&work);
        if (FAILED(hr)) return broke(kRuleModelNumber, hr);
    }

    if (pwszContextID) {
        // The device ID stands in when there is no context ID; with neither, the text stays empty
        // and the read still succeeds.
        if (ReadRegString(hData.get(), kStoreContextId.pszName, szValue) ||
            ReadRegString(hData.get(), kStoreDeviceId.pszName, szValue))
            NarrowToWideCut(szValue, wszContextID, ARRAYSIZE(wszContextID));
        memcpy(*pwszContextID, wszContextID, sizeof(wszContextID));
    }
    *pRecord = work;
    // Moved only after every rule has held, so on failure the caller's key object is left as it
    // was.
    if (phData) *phData = std::move(hData);
    return S_OK;
}

HRESULT ReadDevice(const char* pszIndex, SCAN_DEV_INFO_EX* pRecord, WCHAR (*pwszContextID)[256],
                   bool bRequireDevName) noexcept
{
    CHKEY hClass;
    // When the class key cannot be opened, ReadDeviceIn never runs and the caller's record is not
    // touched.
    KV_RETURN_IF_FAILED(OpenDeviceClassKey(KEY_QUERY_VALUE, &hClass));
    return ReadDeviceIn(hClass.get(), pszIndex, pRecord, pwszContextID, bRequireDevName, nullptr);
}

}  // namespace

HRESULT ReadDeviceRecord(const char* pszIndex, SCAN_DEV_INFO_EX* pRecord, bool bRequireDevName) noexcept
{
    return ReadDevice(pszIndex, pRecord, nullptr, bRequireDevName);
}

HRESULT ReadDeviceRecordCtx(const char* pszIndex, SCAN_DEV_INFO_CTX* pRecord, bool bRequireDevName) noexcept
{
    return ReadDevice(pszIndex, &pRecord->info, &pRecord->wszContextID, bRequireDevName);
}

HRESULT ReadDeviceRecordIn(HKEY hClass, const char* pszIndex, SCAN_DEV_INFO_EX* pRecord, bool bRequireDevName,
                           CHKEY* phData) noexcept
{
    return ReadDeviceIn(hClass, pszIndex, pRecord, nullptr, bRequireDevName, phData);
}

HRESULT ReadDeviceRecordCtxIn(HKEY hClass, const char* pszIndex, SCAN_DEV_INFO_CTX* pRecord,
                              bool bRequireDevName) noexcept
{
    return ReadDeviceIn(hClass, pszIndex, &pRecord->info, &pRecord->wszContextID, bRequireDevName, nullptr);
}

DEVICE_KEY_CHECK CheckDeviceKey(HKEY hClass, const char* pszIndex) noexcept
{
    DEVICE_KEY_CHECK check{};
    SCAN_DEV_INFO_EX scratch{};
    // The status is dropped because the check carries the outcome: rule keeps its zero value
    // unless a step sets it. Since no device name is required and a check never asks the driver,
    // kRulePresent and kRuleModelNumber cannot come up here.
    ReadDeviceIn(hClass, pszIndex, &scratch, nullptr, false, nullptr, &check);
    return check;
}

HRESULT OpenDeviceClassKey(REGSAM samDesired, CHKEY* phClass) noexcept
{
    // Success with a null handle is treated as a failure too, so S_OK guarantees a usable key.
    if (DeviceClassStore().OpenClassKey(samDesired, phClass->put()) != ERROR_SUCCESS || !*phClass) {
        phClass->reset();
        return KVSCN_E_STORE_UNAVAILABLE;
    }
    return S_OK;
}

bool ReadRegString(HKEY hKey, LPCSTR pszName, ValueBuffer& buf) noexcept
{
    // Goes in as the buffer's capacity and comes back as the value's size, which
    // TerminateRegString needs because stored text may lack its terminator. On failure the buffer
    // becomes an empty string, so it can still be read as text.
    DWORD cb = kValueBuffer;
    if (DeviceClassStore().QueryValue(hKey, pszName, reinterpret_cast<BYTE*>(buf), &cb) == ERROR_SUCCESS &&
        TerminateRegString(buf, cb, kValueBuffer))
        return true;
    buf[0] = '\0';
    return false;
}

bool ReadRegNumber(HKEY hKey, LPCSTR pszName, DWORD* pdwValue) noexcept
{
    DWORD dwValue = 0;
    // Starting from zero lets a shorter value fill just the low-order bytes: the two bytes 34 12
    // give 0x1234. On failure *pdwValue keeps the caller's value.
    DWORD cb = sizeof(dwValue);
    if (DeviceClassStore().QueryValue(hKey, pszName, reinterpret_cast<BYTE*>(&dwValue), &cb) != ERROR_SUCCESS)
        return false;
    *pdwValue = dwValue;
    return true;
}

bool IsInstanceKeyName(const char* pszIndex) noexcept
{
    // A longer name could not be handed back in wszDevIndex, and a cut one
    // could name another device's key; a separator would open a key below
    // an instance key instead of an instance key.
    const size_t cch = strlen(pszIndex);
    return cch > 0 && cch <= kMaxIndexChars && strchr(pszIndex, '\\') == nullptr;
}

WORD IOTypeFromDevName(const char* pszDevName) noexcept
{
    if (pszDevName == nullptr || pszDevName[0] == '\0') return kIOTypeUsb;
    char szUpper[kValueBuffer];
    strncpy(szUpper, pszDevName, kValueBuffer - 1);
    // strncpy adds no terminator when the name fills the space it was given.
    szUpper[kValueBuffer - 1] = '\0';
    ::CharUpperA(szUpper);
    static const struct {
        const char* pszText;
        WORD wIOType;
    } kNames[] = {{"USB", kIOTypeUsb}, {"SCSI", kIOTypeScsi}, {"PAR", kIOTypeParallel}, {"DOT4", kIOTypeDot4}};
    // The first match in table order wins, so a name containing both "USB" and "SCSI" counts as
    // USB. Matching is on upper case: "\\.\Scsi0" finds "SCSI".
    for (const auto& name : kNames)
        if (strstr(szUpper, name.pszText)) return name.wIOType;
    return kIOTypeUsb;
}
