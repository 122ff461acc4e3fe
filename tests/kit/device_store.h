#pragma once
// Test fixtures for the device class store of the private prefix: a store is
// written as a table of devices, each a row of the values it holds.

#include <gtest/gtest.h>
#include <windows.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kvtest {

/// A value of any registry type and content, for stores a real machine can have.
struct RawValue {
    bool bDeviceData;  // under "DeviceData", else on the instance key
    std::string name;
    DWORD dwType;
    std::string bytes;  // stored as they are, no terminator added
};

/// One instance key; an absent optional is a value not stored.
struct StoredDevice {
    std::string index;
    std::optional<std::string> friendlyName;
    std::optional<std::string> createFileName;
    bool bDeviceData = true;  // whether the "DeviceData" subkey exists
    std::optional<std::string> vornicClsid;
    std::optional<DWORD> vornicIOType;
    std::optional<std::string> networkDeviceId;
    std::optional<std::string> modelString;
    std::optional<std::string> wendContextId;
    std::optional<std::string> wendDeviceId;
    std::optional<std::string> exactModelString;
    std::optional<std::string> pexoClsid;
    std::optional<std::string> marnixClsid;
    std::vector<RawValue> raw;
};

/// Registry path (below HKLM) of the imaging device class key.
extern const char kImageClassKeyPath[];

/// Removes every instance key of the imaging device class.
void ResetDeviceStore();
void AddDevice(const StoredDevice& device);
/// The device under a key of the given UTF-16 name instead of its index.
void AddDevice(const StoredDevice& device, const std::wstring& keyName);
void AddDevices(std::initializer_list<StoredDevice> devices);
void RemoveDevice(const std::string& index);

/// Narrow text in the process's code page (as the narrow registry calls take
/// it) in UTF-16, up to its first null character.
std::wstring Wide(const std::string& text);

/// Braced upper-case text of a GUID, as installers store it.
std::string GuidText(REFGUID guid);

/// Base for tests on the device store: each case starts from an empty store
/// and no stored current scanner.
class DeviceStoreTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace kvtest
