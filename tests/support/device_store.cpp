/*
 * Writes test devices into the registry as instance keys of one device class under
 * HKEY_LOCAL_MACHINE, and removes them again. The fixture empties that class key and deletes the
 * settings key both before and after a test, so each test starts without devices and adds its own.
 * It works on the machine's real class key: a reset deletes every subkey there, whoever created
 * it.
 */
#include "support/device_store.h"

#include "support/registry.h"

#include <objbase.h>

namespace kvtest {

const char kImageClassKeyPath[] = "System\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

namespace {

// Opens the key or creates it, and the caller closes it. A failure is recorded and gives null;
// ASSERT cannot be used in a function that returns a value, so callers check the handle
// themselves.
HKEY CreateKey(HKEY hParent, const std::string& path)
{
    HKEY hKey = nullptr;
    EXPECT_EQ(ERROR_SUCCESS,
              ::RegCreateKeyExA(hParent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr))
        << path;
    return hKey;
}

void SetBytes(HKEY hKey, const std::string& name, DWORD dwType, const void* pData, size_t cb)
{
    EXPECT_EQ(ERROR_SUCCESS, ::RegSetValueExA(hKey, name.c_str(), 0, dwType, static_cast<const BYTE*>(pData),
                                              static_cast<DWORD>(cb)))
        << name;
}

// No value means the registry value is not written at all, whereas an empty string is written as a
// lone terminator.
void SetString(HKEY hKey, const char* pszName, const std::optional<std::string>& value)
{
    if (value) SetBytes(hKey, pszName, REG_SZ, value->c_str(), value->size() + 1);
}

}  // namespace

void ResetDeviceStore()
{
    HKEY hClass = CreateKey(HKEY_LOCAL_MACHINE, kImageClassKeyPath);
    ASSERT_NE(nullptr, hClass);
    // By their UTF-16 names: a name outside the code page reads back as
    // another name through the narrow functions.
    wchar_t wszName[260];
    for (;;) {
        // The call overwrites the length, so it is set again for every key.
        DWORD cch = ARRAYSIZE(wszName);
        // The index stays 0 because each round deletes the first key and the rest move up.
        if (::RegEnumKeyExW(hClass, 0, wszName, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const LSTATUS l = ::RegDeleteTreeW(hClass, wszName);
        // Leaving here also ends the loop: a key that cannot be deleted would be found at index 0
        // again and again.
        ASSERT_EQ(ERROR_SUCCESS, l) << "deleting an instance key";
    }
    ::RegCloseKey(hClass);
}

void AddDevice(const StoredDevice& device)
{
    HKEY hInstance = CreateKey(HKEY_LOCAL_MACHINE, std::string(kImageClassKeyPath) + "\\" + device.index);
    ASSERT_NE(nullptr, hInstance);
    SetString(hInstance, "FriendlyName", device.friendlyName);
    SetString(hInstance, "CreateFileName", device.createFileName);
    HKEY hData = nullptr;
    // Without this flag the values meant for the subkey are not written.
    if (device.bDeviceData) {
        hData = CreateKey(hInstance, "DeviceData");
        SetString(hData, "VornicCLSID", device.vornicClsid);
        if (device.vornicIOType) SetBytes(hData, "VornicIOType", REG_DWORD, &*device.vornicIOType, sizeof(DWORD));
        SetString(hData, "NetworkDeviceID", device.networkDeviceId);
        SetString(hData, "ModelString", device.modelString);
        SetString(hData, "WendContextID", device.wendContextId);
        SetString(hData, "WendDeviceID", device.wendDeviceId);
        SetString(hData, "ExactModelString", device.exactModelString);
        SetString(hData, "PexoCLSID", device.pexoClsid);
        SetString(hData, "MarnixCLSID", device.marnixClsid);
    }
    // Raw values come last, so one with the name of a value written above replaces it.
    for (const RawValue& raw : device.raw) {
        HKEY hKey = raw.bDeviceData ? hData : hInstance;
        ASSERT_NE(nullptr, hKey) << "raw DeviceData value without a DeviceData key";
        SetBytes(hKey, raw.name, raw.dwType, raw.bytes.data(), raw.bytes.size());
    }
    if (hData) ::RegCloseKey(hData);
    ::RegCloseKey(hInstance);
}

void AddDevices(std::initializer_list<StoredDevice> devices)
{
    for (const StoredDevice& device : devices) AddDevice(device);
}

void RemoveDevice(const std::string& index)
{
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string(kImageClassKeyPath) + "\\" + index).c_str());
}

std::string GuidText(REFGUID guid)
{
    // The braced text has 38 characters, 39 with the terminator.
    WCHAR wsz[40];
    ::StringFromGUID2(guid, wsz, 40);
    char sz[40];
    ::WideCharToMultiByte(CP_ACP, 0, wsz, -1, sz, sizeof(sz), nullptr, nullptr);
    return sz;
}

void DeviceStoreTest::SetUp()
{
    ResetDeviceStore();
    DeleteSettingsKey();
}

void DeviceStoreTest::TearDown()
{
    ResetDeviceStore();
    DeleteSettingsKey();
}

}  // namespace kvtest
