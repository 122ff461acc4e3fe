/*
 * Writes, empties and edits the imaging device class key under HKLM, so that a test can describe a
 * device store as plain data. AddDevice turns a StoredDevice into an instance key with an optional
 * DeviceData subkey, and ResetDeviceStore deletes all such keys. The fixture resets the store and
 * the settings before and after each test. Registry errors on writing show up as test failures,
 * not as return values.
 */
#include "kit/device_store.h"

#include "kit/registry.h"

#include <objbase.h>

namespace kvtest {

const char kImageClassKeyPath[] = "System\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

std::wstring Wide(const std::string& text)
{
    // With length -1 the call converts the terminator too and counts it: "abc" needs four
    // characters, reports 4 and is cut to 3. A failed conversion reports 0 and yields an empty
    // string.
    std::wstring wide(text.size() + 1, L'\0');
    const int cch = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), static_cast<int>(wide.size()));
    wide.resize(cch > 0 ? static_cast<size_t>(cch) - 1 : 0);
    return wide;
}

namespace {

HKEY CreateKey(HKEY hParent, const std::wstring& path)
{
    // Opens the key if it exists. On failure the handle stays null, which callers must check;
    // otherwise they close it.
    HKEY hKey = nullptr;
    EXPECT_EQ(ERROR_SUCCESS,
              ::RegCreateKeyExW(hParent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr))
        << testing::PrintToString(path);
    return hKey;
}

std::wstring ClassKeyPath() { return Wide(kImageClassKeyPath); }

void SetBytes(HKEY hKey, const std::string& name, DWORD dwType, const void* pData, size_t cb)
{
    EXPECT_EQ(ERROR_SUCCESS, ::RegSetValueExA(hKey, name.c_str(), 0, dwType, static_cast<const BYTE*>(pData),
                                              static_cast<DWORD>(cb)))
        << name;
}

void SetString(HKEY hKey, const char* pszName, const std::optional<std::string>& value)
{
    // An absent value is skipped, not deleted, so rewriting an existing device keeps old values
    // that the new description lacks. The size includes the terminating null.
    if (value) SetBytes(hKey, pszName, REG_SZ, value->c_str(), value->size() + 1);
}

}  // namespace

void ResetDeviceStore()
{
    HKEY hClass = CreateKey(HKEY_LOCAL_MACHINE, ClassKeyPath());
    ASSERT_NE(nullptr, hClass);
    // By their UTF-16 names: a narrow walk cannot name every key a store can hold.
    WCHAR wszName[256];
    for (;;) {
        // The call overwrites the length with that of the name found, so it is set again on each
        // pass.
        DWORD cch = ARRAYSIZE(wszName);
        // Index 0 every time, because each deletion moves the remaining keys up.
        if (::RegEnumKeyExW(hClass, 0, wszName, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // Fatal, since a key that could not be deleted would be found again forever.
        ASSERT_EQ(ERROR_SUCCESS, ::RegDeleteTreeW(hClass, wszName)) << testing::PrintToString(std::wstring(wszName));
    }
    ::RegCloseKey(hClass);
}

void AddDevice(const StoredDevice& device) { AddDevice(device, Wide(device.index)); }

void AddDevice(const StoredDevice& device, const std::wstring& keyName)
{
    HKEY hInstance = CreateKey(HKEY_LOCAL_MACHINE, ClassKeyPath() + L"\\" + keyName);
    ASSERT_NE(nullptr, hInstance);
    SetString(hInstance, "FriendlyName", device.friendlyName);
    SetString(hInstance, "CreateFileName", device.createFileName);
    HKEY hData = nullptr;
    if (device.bDeviceData) {
        hData = CreateKey(hInstance, L"DeviceData");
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
    // Raw values come last, so one with the name of an ordinary value replaces it.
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
    // A braced GUID has 38 characters, 39 with its terminator.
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
