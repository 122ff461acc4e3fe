/*
 * Supplies two kinds of device stores, along with the arguments that match them. The leak store is
 * a fixed set of five devices, and its arguments can be built without writing it. Load devices are
 * derived from their number alone, so names, keys and arguments made in different places agree.
 * ChangeLoadStore then alters such a store at random while it is in use.
 */
#include "kit/known_stores.h"

#include "kit/store_generator.h"
#include "kit/manager_test.h"
#include "kit/registry.h"

#include <cstdio>

namespace kvrobust {

OperationInputs WriteLeakStore()
{
    const GeneratorDrivers d = Drivers();
    kvtest::StoredDevice asked = kvtest::PresentDevice("0000", "Asked", d.answering, nullptr);
    asked.wendContextId = "USB\\SN0000";
    asked.marnixClsid = kvtest::GuidText(d.answering);
    asked.pexoClsid = kvtest::GuidText(d.answering);
    kvtest::StoredDevice known = kvtest::PresentDevice("0001", "Known", d.answering, "620");
    known.exactModelString = "KV-620 exact";
    known.marnixClsid = kvtest::GuidText(d.fullModel);
    kvtest::StoredDevice absent = kvtest::PresentDevice("0002", "Absent", d.answering, "630");
    // Without its CreateFileName the device counts as not present, though its other values remain.
    absent.createFileName.reset();
    absent.wendDeviceId = "USB\\SN0002";
    kvtest::StoredDevice broken = kvtest::PresentDevice("0003", "Broken", d.answering, "640");
    broken.vornicClsid = "{not a class}";
    kvtest::StoredDevice closed = kvtest::PresentDevice("0004", "Closed", d.failingOpen, nullptr);
    kvtest::AddDevices({asked, known, absent, broken, closed});
    kvtest::WriteSetting("FriendlyName", "Known");
    kvtest::WriteSetting("CLSID", kvtest::GuidText(d.answering));
    return LeakStoreInputs();
}

OperationInputs LeakStoreInputs()
{
    OperationInputs inputs;
    // "known" differs in case from the stored name, and "Nobody" belongs to no device. Each list
    // below mixes hits with misses in this way where it can.
    inputs.friendlyNames = {L"Asked", L"known", L"Absent", L"Nobody"};
    inputs.indices = {L"0000", L"0001", L"0002", L"0003"};
    inputs.devNames = {L"\\\\.\\usbscan0000", L"\\\\.\\usbscan0001", L"\\\\.\\nothing"};
    // The first two are the tails of the USB identifiers stored above; SN9 matches no device.
    inputs.serials = {L"SN0000", L"SN0002", L"SN9"};
    inputs.valueNames = {"ExactModelString", "ModelString", "Missing"};
    return inputs;
}

std::string LoadDeviceName(unsigned i) { return "Load scanner " + std::to_string(i); }

std::string LoadDeviceIndex(unsigned i)
{
    // Holds seven digits and the terminator: 7 gives "0007".
    char sz[8];
    std::snprintf(sz, sizeof(sz), "%04u", i);
    return sz;
}

kvtest::StoredDevice LoadDevice(unsigned i)
{
    const GeneratorDrivers d = Drivers();
    // Every third device has its model number from the driver.
    kvtest::StoredDevice device = kvtest::PresentDevice(LoadDeviceIndex(i).c_str(), LoadDeviceName(i).c_str(),
                                                         d.answering, i % 3 == 1 ? nullptr : "620");
    // Devices 3, 7 and 11 are not present. Number 7 also lacks a model number, as 7 % 3 is 1.
    if (i % 4 == 3) device.createFileName.reset();
    device.wendContextId = "USB\\SN" + LoadDeviceIndex(i);
    device.marnixClsid = kvtest::GuidText(d.fullModel);
    return device;
}

void LoadInputs(unsigned cDevices, OperationInputs* pInputs, AnswerRules* pRules)
{
    for (unsigned i = 0; i < cDevices; ++i) {
        const std::string name = LoadDeviceName(i);
        // Copies character by character, which is enough because the generated names are plain
        // ASCII.
        pInputs->friendlyNames.emplace_back(name.begin(), name.end());
        const std::string index = LoadDeviceIndex(i);
        pInputs->indices.emplace_back(index.begin(), index.end());
        pInputs->devNames.push_back(L"\\\\.\\usbscan" + std::wstring(index.begin(), index.end()));
        pInputs->serials.push_back(L"SN" + std::wstring(index.begin(), index.end()));
        pRules->validFriendlyNames.insert(std::wstring(name.begin(), name.end()));
    }
    pInputs->valueNames = {"ModelString", "WendContextID"};
}

LoadStoreChange ChangeLoadStore(std::mt19937& rng, bool bDeleteWholeKeys)
{
    // With bDeleteWholeKeys, 0 to 2 deletes the class key, 3 to 9 the settings key, and 10 to 24
    // rewrites a staying device before the usual change. Otherwise the number has no effect.
    const unsigned uAction = rng() % 100;
    if (bDeleteWholeKeys && uAction < 3) {
        ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, kvtest::kImageClassKeyPath);
        ::Sleep(rng() % 20);
        // Only devices 0 to 5 return at once; the others reappear when a later change picks them.
        for (unsigned i = 0; i < kStableLoadDevices; ++i) kvtest::AddDevice(LoadDevice(i));
        return LoadStoreChange::ClassKeyDeleted;
    }
    if (bDeleteWholeKeys && uAction < 10) {
        kvtest::DeleteSettingsKey();
        return LoadStoreChange::SettingsKeyDeleted;
    }
    if (bDeleteWholeKeys && uAction < 25) kvtest::AddDevice(LoadDevice(rng() % kStableLoadDevices));
    // Gives 6 to 11, so this step never removes a staying device.
    const unsigned i = kStableLoadDevices + rng() % kChurnLoadDevices;
    if (rng() % 2)
        kvtest::AddDevice(LoadDevice(i));
    else
        kvtest::RemoveDevice(LoadDeviceIndex(i));
    const std::string clsids[] = {kvtest::GuidText(Drivers().answering), "{junk}"};
    // One time in four the name matches no device. The class is drawn separately, so a valid name
    // can be paired with junk.
    kvtest::WriteSetting("FriendlyName",
                         rng() % 4 ? LoadDeviceName(rng() % (kStableLoadDevices + kChurnLoadDevices)) : "Nobody");
    kvtest::WriteSetting("CLSID", clsids[rng() % 2]);
    return LoadStoreChange::Devices;
}

}  // namespace kvrobust
