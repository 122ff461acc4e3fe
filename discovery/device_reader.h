#pragma once
// Turns one instance key of the device class store into a device record.
// The one place where the store's values are interpreted.

#include "base/chkey.h"
#include "base/records.h"
#include "idl/store_schema.h"

/// \brief A device record with its context identifier; never passed to clients.
///
/// Its leading part is a whole SCAN_DEV_INFO_EX, so a client's record is a
/// copy of those leading bytes.
struct SCAN_DEV_INFO_CTX {
    SCAN_DEV_INFO_EX info;
    WCHAR wszContextID[256];
};
static_assert(sizeof(SCAN_DEV_INFO_CTX) == 1600);
static_assert(offsetof(SCAN_DEV_INFO_CTX, wszContextID) == sizeof(SCAN_DEV_INFO_EX));

/// Reads the instance key named pszIndex into *pRecord.  With
/// bRequireDevName, a device without a device name (not present) fails with
/// KVSCN_E_NOT_PRESENT.  On failure the record is all zero, except when the
/// class key itself cannot be opened (KVSCN_E_STORE_UNAVAILABLE): then it is
/// untouched.
HRESULT ReadDeviceRecord(const char* pszIndex, SCAN_DEV_INFO_EX* pRecord, bool bRequireDevName) noexcept;

/// ReadDeviceRecord, and the device's context identifier besides.
HRESULT ReadDeviceRecordCtx(const char* pszIndex, SCAN_DEV_INFO_CTX* pRecord, bool bRequireDevName) noexcept;

/// ReadDeviceRecord below the class key hClass that the caller's walk holds
/// open, with the same outcomes for every instance key.  With phData, the
/// device's open "DeviceData" key is handed over on success, for further
/// values of the same device within the same call.
HRESULT ReadDeviceRecordIn(HKEY hClass, const char* pszIndex, SCAN_DEV_INFO_EX* pRecord, bool bRequireDevName,
                           CHKEY* phData = nullptr) noexcept;

/// ReadDeviceRecordCtx below the class key hClass that the caller holds open.
HRESULT ReadDeviceRecordCtxIn(HKEY hClass, const char* pszIndex, SCAN_DEV_INFO_CTX* pRecord,
                              bool bRequireDevName) noexcept;

/// \brief The reader's rules, in the order it applies them: the first one an
/// instance key breaks is why the manager does not list the device.
enum DEVICE_KEY_RULE {
    kRuleNone,             // every rule holds
    kRuleInstanceKeyName,  // the name is no instance key name (IsInstanceKeyName)
    kRuleInstanceKey,      // the instance key cannot be opened
    kRuleDeviceData,       // no "DeviceData" subkey
    kRuleDriverClass,      // "VornicCLSID" missing or no braced class identifier
    kRuleDeviceNameFits,   // "CreateFileName" longer than a record's field
    kRulePresent,          // no device name where a present device was asked for
    kRuleNetworkDeviceId,  // the network I/O type without a "NetworkDeviceID" that fits
    kRuleFriendlyName,     // "FriendlyName" missing or longer than a record's field
    kRuleModelNumber,      // no "ModelString", and the driver gave no model number
};

/// \brief What the reader makes of one instance key.
struct DEVICE_KEY_CHECK {
    DEVICE_KEY_RULE rule;  // the first rule broken; kRuleNone when the key reads
    bool bDriverClass;     // the driver class was read (clsidDriver)
    CLSID clsidDriver;
    bool bDevName;  // a device name is stored: the device is present
};

/// Applies the reader's rules to the instance key pszIndex below hClass, in
/// the reader's order, as for a device that need not be present, and without
/// asking any driver: a device without a model number passes.
DEVICE_KEY_CHECK CheckDeviceKey(HKEY hClass, const char* pszIndex) noexcept;

/// Size of the buffer every text value of the store is read into.
inline constexpr DWORD kValueBuffer = 260;
using ValueBuffer = char[kValueBuffer];

/// Reads a value as narrow text whatever its registry type, terminated at the
/// length the store reports.  False, with buf emptied, when it is absent or
/// does not fit with its terminator.
bool ReadRegString(HKEY hKey, LPCSTR pszName, ValueBuffer& buf) noexcept;

/// Reads up to 4 bytes of a value of any type into a zeroed 32-bit number.
/// False when it is absent or longer; *pdwValue is written only on success.
bool ReadRegNumber(HKEY hKey, LPCSTR pszName, DWORD* pdwValue) noexcept;

/// Opens the class key of the store: KEY_QUERY_VALUE to read one device,
/// KEY_READ to walk its instance keys.  KVSCN_E_STORE_UNAVAILABLE when it
/// cannot be opened.
HRESULT OpenDeviceClassKey(REGSAM samDesired, CHKEY* phClass) noexcept;

/// True for a name an instance key of the store can have and a record can
/// carry: one to four characters, none of them a path separator.
bool IsInstanceKeyName(const char* pszIndex) noexcept;

/// The I/O type that a device name implies: "USB" 1, "SCSI" 3, "PAR" 2,
/// "DOT4" 4, tested in that order without regard to case; 1 otherwise.
WORD IOTypeFromDevName(const char* pszDevName) noexcept;
