// The key reader and the two index operations on the faults that the real
// registry cannot produce, and the argument order in probing mode.

#include "base/chkey.h"
#include "base/com_ptr.h"
#include "discovery/device_reader.h"
#include "manager/kvscnmgr.h"
#include "platform/device_store.h"
#include "platform/platform_version.h"
#include "kit/device_store.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const GUID kDriver = {0x5C0A7E11, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

// Replaces only the opening of the class key, which then fails with a null handle. Other store
// operations are inherited unchanged.
class CNoClassKeyStore : public CRegistryDeviceClassStore {
public:
    LSTATUS OpenClassKey(REGSAM, HKEY* phKey) override
    {
        *phKey = nullptr;
        return ERROR_FILE_NOT_FOUND;
    }
};

// Reports Windows NT 4.0, which puts a manager created under it into probing mode.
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

// Each test starts with one fully described device under index "0000", so a failure on that index
// comes from the replaced store or mode and not from missing data.
class DeviceReader : public kvtest::DeviceStoreTest {
protected:
    void SetUp() override
    {
        DeviceStoreTest::SetUp();
        kvtest::AddDevice({.index = "0000",
                           .friendlyName = "Scanner A",
                           .createFileName = "\\\\.\\usbscan0",
                           .vornicClsid = kvtest::GuidText(kDriver),
                           .modelString = "620",
                           .wendContextId = "SN-0001"});
    }
};

}  // namespace

TEST_F(DeviceReader, UnavailableClassKeyLeavesTheRecordUntouched)
{
    CNoClassKeyStore noClassKey;
    // The replacement store is declared before the seam, so it is still alive when the seam goes
    // out of scope.
    CScopedSeam<IDeviceClassStore> seam(DeviceClassStoreSeam(), noClassKey);
    SCAN_DEV_INFO_EX info;
    // The fill pattern and the saved copy show a write to any byte of the record, even a write of
    // zeros.
    memset(&info, 0x77, sizeof(info));
    const SCAN_DEV_INFO_EX before = info;
    EXPECT_EQ(KVSCN_E_STORE_UNAVAILABLE, ReadDeviceRecord("0000", &info, true));
    EXPECT_EQ(0, memcmp(&before, &info, sizeof(info)));

    // The same failure is then checked through the manager, which must pass the code on and leave
    // the outputs alone too.
    CComPtr<IKVScnMgr7> pMgr;
    ASSERT_EQ(S_OK, CKVScnMgrObject::CreateInstance(nullptr, IID_IKVScnMgr7, pMgr.put_void()));
    EXPECT_EQ(KVSCN_E_STORE_UNAVAILABLE, pMgr->GetScannerByIndex(const_cast<LPWSTR>(L"0000"), &info));
    EXPECT_EQ(0, memcmp(&before, &info, sizeof(info)));
    // The marker is never dereferenced. It differs from null, so an output that was set to null
    // would be noticed.
    LPWSTR psz = reinterpret_cast<LPWSTR>(0x1);
    EXPECT_EQ(KVSCN_E_STORE_UNAVAILABLE, pMgr->GetContextIDByIndex(const_cast<LPWSTR>(L"0000"), &psz));
    EXPECT_EQ(reinterpret_cast<LPWSTR>(0x1), psz);
}

TEST_F(DeviceReader, FailureZeroesTheCallersRecord)
{
    SCAN_DEV_INFO_CTX ctx;
    memset(&ctx, 0x77, sizeof(ctx));
    // The class key opens here and only the instance key "0009" is missing. In that case the
    // record is cleared, unlike the failure to open the class key, which leaves it as it was.
    EXPECT_EQ(KVSCN_E_NO_DEVICE_KEY, ReadDeviceRecordCtx("0009", &ctx, false));
    const SCAN_DEV_INFO_CTX zero{};
    EXPECT_EQ(0, memcmp(&zero, &ctx, sizeof(ctx)));
}

TEST_F(DeviceReader, ArgumentsAreCheckedBeforeTheMode)
{
    CNT4 nt4;
    CScopedSeam<IPlatformVersion> seam(PlatformVersionSeam(), nt4);
    CComPtr<IKVScnMgr7> pMgr;
    ASSERT_EQ(S_OK, CKVScnMgrObject::CreateInstance(nullptr, IID_IKVScnMgr7, pMgr.put_void()));
    SCAN_DEV_INFO_EX info{};
    LPWSTR psz = nullptr;
    // The rows fix the order of the checks: output pointer, then index, then mode. The first row
    // breaks all three rules and must report E_POINTER; the third has a good pointer but an empty
    // index and must report E_INVALIDARG; only the last one gets as far as the mode.
    struct {
        const char* pszCase;
        HRESULT hrRecord;
        HRESULT hrContext;
        LPCWSTR pszIndex;
        bool bNullOut;
    } cases[] = {
        {"null out before empty index", E_POINTER, E_POINTER, L"", true},
        {"null index", E_INVALIDARG, E_INVALIDARG, nullptr, false},
        {"empty index before the mode", E_INVALIDARG, E_INVALIDARG, L"", false},
        {"probing mode", KVSCN_E_NEEDS_STORE, KVSCN_E_NEEDS_STORE, L"0000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        LPWSTR pszIndex = const_cast<LPWSTR>(c.pszIndex);
        EXPECT_EQ(c.hrRecord, pMgr->GetScannerByIndex(pszIndex, c.bNullOut ? nullptr : &info));
        EXPECT_EQ(c.hrContext, pMgr->GetContextIDByIndex(pszIndex, c.bNullOut ? nullptr : &psz));
    }
    // The one output string pointer is shared by the rows, and none of the refused calls may have
    // stored a string in it.
    EXPECT_EQ(nullptr, psz);
}

TEST(IOTypeFromDevName, NamesSelectTheirType)
{
    // Letter case does not matter, and a name without a known part, an empty name and a null name
    // all fall back to 1. "SCSIPAR" contains two known parts and gives 3, so SCSI is tested before
    // PAR.
    struct {
        const char* pszName;
        WORD wExpected;
    } cases[] = {
        {nullptr, 1},
        {"", 1},
        {"\\\\.\\usbscan0", 1},
        {"scsi\\scanner", 3},
        {"LPT1 par port", 2},
        {"dot4_001", 4},
        {"usb-par bridge", 1},  // "USB" is tested first
        {"\\\\.\\Scanner0", 1},
        {"SCSIPAR", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName ? c.pszName : "(null)");
        EXPECT_EQ(c.wExpected, IOTypeFromDevName(c.pszName));
    }
}

TEST_F(DeviceReader, CheckNamesTheFirstRuleAKeyBreaks)
{
    const std::string driver = kvtest::GuidText(kDriver);
    // Fits the store's value buffer, not a record's field.
    const std::string longName(257, 'n');
    // The two flags tell which values the check had obtained when it stopped. Row 0004 fails on
    // the driver class, so its device name is not reported, while row 0007 has both values because
    // the friendly name is judged later. Row 0005 reports its device name although the name is too
    // long for the record.
    struct {
        kvtest::StoredDevice device;
        DEVICE_KEY_RULE expected;
        bool bDriverClass;
        bool bDevName;
    } cases[] = {
        {{.index = "0001", .friendlyName = "Complete", .createFileName = "\\\\.\\usbscan1", .vornicClsid = driver},
         kRuleNone, true, true},  // no model number: the check asks no driver
        {{.index = "0002", .friendlyName = "Installed", .vornicClsid = driver}, kRuleNone, true, false},
        {{.index = "0003", .friendlyName = "No data", .bDeviceData = false}, kRuleDeviceData, false, false},
        {{.index = "0004", .friendlyName = "No class", .createFileName = "x", .vornicClsid = "not a class"},
         kRuleDriverClass, false, false},
        {{.index = "0005", .friendlyName = "Long name", .createFileName = longName, .vornicClsid = driver},
         kRuleDeviceNameFits, true, true},
        {{.index = "0006", .friendlyName = "Network", .vornicClsid = driver, .vornicIOType = kIOTypeNetwork},
         kRuleNetworkDeviceId, true, false},
        // The driver class is read before the friendly name, as the reader does.
        {{.index = "0007", .createFileName = "x", .vornicClsid = driver}, kRuleFriendlyName, true, true},
        {{.index = "0008", .friendlyName = longName, .vornicClsid = driver}, kRuleFriendlyName, true, false},
    };
    for (const auto& c : cases) kvtest::AddDevice(c.device);
    CHKEY hClass;
    ASSERT_EQ(S_OK, OpenDeviceClassKey(KEY_READ, &hClass));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.index);
        const DEVICE_KEY_CHECK check = CheckDeviceKey(hClass.get(), c.device.index.c_str());
        EXPECT_EQ(c.expected, check.rule);
        EXPECT_EQ(c.bDriverClass, check.bDriverClass);
        // clsidDriver is compared only when the flag says that a class was read.
        if (c.bDriverClass) {
            EXPECT_TRUE(IsEqualGUID(kDriver, check.clsidDriver));
        }
        EXPECT_EQ(c.bDevName, check.bDevName);
    }
    // A well-formed index without a key breaks the instance key rule. "00000" and "0\1" have no
    // key either but are reported for their form, so the name is judged first.
    EXPECT_EQ(kRuleInstanceKey, CheckDeviceKey(hClass.get(), "0099").rule);
    EXPECT_EQ(kRuleInstanceKeyName, CheckDeviceKey(hClass.get(), "00000").rule);
    EXPECT_EQ(kRuleInstanceKeyName, CheckDeviceKey(hClass.get(), "0\\1").rule);

    // The reader itself refuses exactly the keys the check names a rule for.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.index);
        SCAN_DEV_INFO_EX info{};
        // Row 0002 must be read successfully and rows 0003 to 0008 must be refused. Row 0001 is
        // read as well, but its result is not judged.
        const HRESULT hr = ReadDeviceRecordIn(hClass.get(), c.device.index.c_str(), &info, false);
        if (c.expected == kRuleNone && c.device.createFileName) continue;  // would ask the driver for a model
        EXPECT_EQ(c.expected == kRuleNone, SUCCEEDED(hr)) << std::hex << hr;
    }
}
