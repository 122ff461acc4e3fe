#pragma once
// The device class store as the manager reads it and installers write it:
// the names of an instance key's values and the I/O type codes.  Installed
// as <kvdevmgr/store_schema.h>; C++ only.  The scan mode bits the drivers of
// this SDK share (KV_SCAN_MODE_*) are kvscanopt.h's, usable from C; this
// header includes it for the drivers and tools that name them from here.

#include <kvscanopt.h>
#include <windows.h>

/// \brief One name of the store, in the narrow form the manager reads it by
/// and the UTF-16 form installers write it with.
struct KV_STORE_NAME {
    const char* pszName;
    const wchar_t* pwszName;
};

#define KV_STORE_NAME_OF(text) KV_STORE_NAME{text, L"" text}

/// On the instance key: the name users choose by (required).
inline constexpr KV_STORE_NAME kStoreFriendlyName = KV_STORE_NAME_OF("FriendlyName");
/// On the instance key: the device name the driver opens; a device without
/// one is installed but not present.
inline constexpr KV_STORE_NAME kStoreCreateFileName = KV_STORE_NAME_OF("CreateFileName");
/// The subkey of the instance key that holds the values below (required).
inline constexpr KV_STORE_NAME kStoreDeviceData = KV_STORE_NAME_OF("DeviceData");
/// The driver's class identifier in braces (required).
inline constexpr KV_STORE_NAME kStoreDriverClass = KV_STORE_NAME_OF("VornicCLSID");
/// The I/O type, one of the codes below; without it the device name decides.
inline constexpr KV_STORE_NAME kStoreIOType = KV_STORE_NAME_OF("VornicIOType");
/// The network device's name, required for the network I/O type; it stands
/// for the device name.
inline constexpr KV_STORE_NAME kStoreNetworkDeviceId = KV_STORE_NAME_OF("NetworkDeviceID");
/// The model number; without it the driver of a present device is asked.
inline constexpr KV_STORE_NAME kStoreModelString = KV_STORE_NAME_OF("ModelString");
/// The context identifier, and the value read when it is absent.
inline constexpr KV_STORE_NAME kStoreContextId = KV_STORE_NAME_OF("WendContextID");
inline constexpr KV_STORE_NAME kStoreDeviceId = KV_STORE_NAME_OF("WendDeviceID");
/// The device's full model text (GetExactModelString).
inline constexpr KV_STORE_NAME kStoreExactModelString = KV_STORE_NAME_OF("ExactModelString");
/// The companion class of a device.
inline constexpr KV_STORE_NAME kStoreCompanionClass = KV_STORE_NAME_OF("PexoCLSID");

#undef KV_STORE_NAME_OF

/// I/O type codes of the store's VornicIOType and of a record's wIOType.
enum : WORD {
    kIOTypeUsb = KVIO_USB,
    kIOTypeParallel = KVIO_PARALLEL,
    kIOTypeScsi = KVIO_SCSI,
    kIOTypeDot4 = KVIO_DOT4,
    kIOTypeNetwork = KVIO_NETWORK,
};
