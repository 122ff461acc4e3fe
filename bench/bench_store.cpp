/*
 * Fills the test store with a predictable set of devices and reports the one that comes last in
 * enumeration order, so that lookups by name have to pass all the others. The store and the
 * settings key are emptied first, so nothing from an earlier size remains. Devices name the
 * benchmark's driver class, which must be registered before an operation needs to ask the driver.
 */
#include "bench/bench_store.h"

#include "base/chkey.h"
#include "kit/device_store.h"
#include "kit/registry.h"
#include "kit/test_driver.h"

#include <cstdio>

CLSID BenchDriverClsid() { return kvtest::DriverClsid(0xBE); }

void RegisterBenchDriver() { kvtest::RegisterDriver(BenchDriverClsid(), kvtest::DriverBehaviour("KV-BENCH")); }

void UnregisterBenchDriver() { kvtest::UnregisterDriver(BenchDriverClsid()); }

BENCH_STORE PrepareStore(unsigned cDevices, bool bModelless)
{
    kvtest::ResetDeviceStore();
    kvtest::DeleteSettingsKey();
    const std::string driver = kvtest::GuidText(BenchDriverClsid());
    for (unsigned i = 0; i < cDevices; ++i) {
        char szIndex[8];
        std::snprintf(szIndex, sizeof(szIndex), "%04u", i);
        kvtest::StoredDevice device{.index = szIndex,
                                    .friendlyName = std::string("Bench scanner ") + szIndex,
                                    .vornicClsid = driver,
                                    .wendContextId = std::string("USB\\VID_04A9&PID_BE00\\SN") + szIndex,
                                    .exactModelString = std::string("KV-BENCH 620 rev ") + szIndex,
                                    .marnixClsid = driver};
        // Among indices 0000 to 0009, 0005 gets no device name and, with bModelless, 0003 gets no
        // model.
        if (i % 10 != 5) device.createFileName = std::string("\\\\.\\usbscan") + szIndex;
        if (!(bModelless && i % 10 == 3)) device.modelString = "620";
        kvtest::AddDevice(device);
    }

    BENCH_STORE store;
    store.cDevices = cDevices;
    CHKEY classKey;
    // The last key is taken from the registry's own enumeration, not computed from cDevices,
    // because that order decides how far a lookup walks.
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kvtest::kImageClassKeyPath, 0, KEY_READ, classKey.put()) == ERROR_SUCCESS) {
        const HKEY hClass = classKey.get();
        char szName[260];
        for (DWORD i = 0;; ++i) {
            DWORD cch = ARRAYSIZE(szName);
            if (::RegEnumKeyExA(hClass, i, szName, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            store.lastIndex = szName;
        }
    }
    const std::string name = "Bench scanner " + store.lastIndex;
    const std::string devName = "\\\\.\\usbscan" + store.lastIndex;
    // Widening character by character is enough because these names are plain ASCII.
    store.lastFriendlyName.assign(name.begin(), name.end());
    store.lastDevName.assign(devName.begin(), devName.end());
    kvtest::WriteSetting("FriendlyName", name);
    kvtest::WriteSetting("CLSID", driver);
    return store;
}
