// Current-scanner resolution and driver creation on faults the real registry
// cannot produce, and in probing mode.

#include "base/com_ptr.h"
#include "manager/kvscnmgr.h"
#include "platform/platform_version.h"
#include "platform/settings_store.h"
#include "kit/device_store.h"
#include "kit/registry.h"
#include "kit/test_driver.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using kvtest::DriverBehaviour;
using kvtest::DriverClsid;

// Opening and creating a key both fail here, so a manager under this store can neither read a
// stored pair nor keep a new one.
class CNoKeyStore : public CRegistrySettingsStore {
public:
    LSTATUS OpenKey(LPCSTR, REGSAM, HKEY*) override { return ERROR_ACCESS_DENIED; }
    LSTATUS CreateKey(LPCSTR, REGSAM, HKEY*) override { return ERROR_ACCESS_DENIED; }
};

// Keys still open and values still read through the base class. Only string writes fail, so a
// stored pair can be found but not written back.
class CNoWriteStore : public CRegistrySettingsStore {
public:
    LSTATUS SetString(HKEY, LPCSTR, const char*, DWORD) override { return ERROR_WRITE_FAULT; }
};

// NT 4.0 is a version on which the manager probes the drivers instead of reading the device store.
class CNT4 : public IPlatformVersion {
public:
    bool GetVersion(DWORD* pdwPlatformId, DWORD* pdwMajor, DWORD* pdwMinor) override
    {
        *pdwPlatformId = VER_PLATFORM_WIN32_NT;
        *pdwMajor = 4;
        *pdwMinor = 0;
        return true;
    }
};

kvtest::StoredDevice Device(const char* pszIndex, const char* pszName, const GUID& driver)
{
    return {.index = pszIndex,
            .friendlyName = pszName,
            .createFileName = std::string("\\\\.\\usbscan") + pszIndex,
            .vornicClsid = kvtest::GuidText(driver),
            .modelString = "620"};
}

// EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failure the
// caller goes on with whatever pointer came back.
CComPtr<IKVScnMgr7> CreateManager()
{
    CComPtr<IKVScnMgr7> p;
    EXPECT_EQ(S_OK, CKVScnMgrObject::CreateInstance(nullptr, IID_IKVScnMgr7, p.put_void()));
    return p;
}

// The order of the two devices matters: "First" is the answer expected when no stored scanner can
// be established, so a test that gets "Second" knows the stored pair was used.
class CurrentResolution : public kvtest::DeviceStoreTest {
protected:
    void SetUp() override
    {
        DeviceStoreTest::SetUp();
        kvtest::AddDevices({Device("0000", "First", DriverClsid(1)), Device("0001", "Second", DriverClsid(2))});
    }
    // Reads through the test kit, which does not pass the settings seam, so it shows what the
    // registry really holds. The result of the read is dropped; an absent value counts as an empty
    // name.
    static std::string StoredName()
    {
        std::string name;
        kvtest::ReadSetting("FriendlyName", &name);
        return name;
    }
};

}  // namespace

TEST_F(CurrentResolution, WithoutASettingsKeyTheFirstDeviceComesBackEveryTime)
{
    CNoKeyStore noKey;
    // The store is declared before the seam and the manager after it, so destruction runs manager,
    // seam, store and nothing uses a store that is gone.
    CScopedSeam<ISettingsStore> seam(SettingsStoreSeam(), noKey);
    CComPtr<IKVScnMgr7> pMgr = CreateManager();
    // The first round cannot record its answer, so the second has to resolve from nothing again
    // and must reach the same device.
    for (int i = 0; i < 2; ++i) {
        SCAN_DEV_INFO_EX info{};
        ASSERT_EQ(S_OK, pMgr->GetCurrentScanner2(&info));
        EXPECT_STREQ(L"First", info.wszFriendlyName);
    }
    SCAN_DEV_INFO_EX wanted{};
    wcscpy(wanted.wszFriendlyName, L"Second");
    EXPECT_EQ(S_OK, pMgr->SetCurrentScanner2(&wanted)) << "the resolve's status, though nothing is stored";
    EXPECT_EQ("", StoredName());
}

TEST_F(CurrentResolution, StoredDeviceThatCannotBeWrittenBackIsNotEstablished)
{
    // The pair is valid and names the second device. Getting "First" below therefore comes from
    // the failed write, not from a bad pair.
    kvtest::WriteSetting("FriendlyName", "Second");
    kvtest::WriteSetting("CLSID", kvtest::GuidText(DriverClsid(2)));
    CNoWriteStore noWrite;
    CScopedSeam<ISettingsStore> seam(SettingsStoreSeam(), noWrite);
    CComPtr<IKVScnMgr7> pMgr = CreateManager();
    SCAN_DEV_INFO_EX info{};
    ASSERT_EQ(S_OK, pMgr->GetCurrentScanner2(&info));
    EXPECT_STREQ(L"First", info.wszFriendlyName);
}

TEST_F(CurrentResolution, ProbingModeResolvesTheComposedName)
{
    CNT4 nt4;
    CScopedSeam<IPlatformVersion> version(PlatformVersionSeam(), nt4);
    // The stored name differs from the composed one in letter case, and no driver in the scope has
    // identifier 9. The result must take both name and identifier from driver 2.
    kvtest::WriteSetting("FriendlyName", "korvane brimline KV2c");
    kvtest::WriteSetting("CLSID", kvtest::GuidText(DriverClsid(9)));
    {
        kvtest::DriverScope scope({{DriverClsid(2), DriverBehaviour("KV2"), true}});
        CComPtr<IKVScnMgr7> pMgr = CreateManager();
        SCAN_DEV_INFO_EX info{};
        ASSERT_EQ(S_OK, pMgr->GetCurrentScanner2(&info));
        EXPECT_STREQ(L"Korvane Brimline KV2c", info.wszFriendlyName) << "the driver's own composed name";
        EXPECT_TRUE(IsEqualGUID(DriverClsid(2), info.clsidVornic));
        // The resolve replaced the stored spelling, so the next block starts with this name in the
        // settings.
        EXPECT_EQ("Korvane Brimline KV2c", StoredName());
    }
    {
        // Another driver now answers first: it becomes the current scanner.
        kvtest::DriverScope scope({{DriverClsid(1), DriverBehaviour("KV1"), true},
                                   {DriverClsid(2), DriverBehaviour("KV2"), true}});
        CComPtr<IKVScnMgr7> pMgr = CreateManager();
        SCAN_DEV_INFO_EX info{};
        ASSERT_EQ(S_OK, pMgr->GetCurrentScanner2(&info));
        EXPECT_STREQ(L"Korvane Brimline KV1c", info.wszFriendlyName);
        EXPECT_EQ("Korvane Brimline KV1c", StoredName());
    }
    // Counted once managers and scopes are gone: probing creates driver objects to ask for their
    // names and must release them.
    EXPECT_EQ(0, kvtest::LiveDriverObjects());
}

namespace {

// A record step that succeeds with a status other than 0.
class CPositiveStepMgr : public CKVScnMgr {
public:
    // Turns S_OK into S_FALSE and passes failures on unchanged, so a caller that compares with
    // S_OK instead of using SUCCEEDED would stop early.
    STDMETHODIMP GetScannerByFriendlyName2(LPWSTR pszName, SCAN_DEV_INFO_EX* pInfo) override
    {
        const HRESULT hr = CKVScnMgr::GetScannerByFriendlyName2(pszName, pInfo);
        return hr == S_OK ? S_FALSE : hr;
    }
};

}  // namespace

TEST_F(CurrentResolution, ASuccessOtherThanZeroStillLeadsToCreation)
{
    kvtest::DriverScope scope({{DriverClsid(1), DriverBehaviour("A")}});
    CComPtr<IKVScnMgr7> pMgr;
    // The object is built straight from the template, since the manager's own CreateInstance would
    // not give the derived class with the override.
    ASSERT_EQ(S_OK, CComObject<CPositiveStepMgr>::CreateInstance(nullptr, IID_IKVScnMgr7, pMgr.put_void()));
    SCAN_DEV_INFO_EX info{};
    IScanner* pScanner = nullptr;
    // S_OK is the status of the creation; the S_FALSE of the record step must not reach the
    // caller.
    EXPECT_EQ(S_OK, pMgr->GetScannerInterfaceByFriendlyName(const_cast<LPWSTR>(L"First"), &info, &pScanner));
    ASSERT_NE(nullptr, pScanner);
    // The returned pointer carries a reference that belongs to the caller. The manager is still
    // alive at the count below, so zero also shows that it keeps no driver itself.
    pScanner->Release();
    EXPECT_EQ(0, kvtest::LiveDriverObjects());
}
