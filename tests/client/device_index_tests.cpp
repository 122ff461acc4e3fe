// GetScannerByIndex and GetContextIDByIndex through kvdevmgr.dll, on real
// instance keys of the imaging device class in the private prefix.

#include "kit/device_store.h"
#include "kit/library.h"
#include "kit/test_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// No test registers a driver for this class, so a device that names it needs a stored model
// string. Without one the read would have to ask the driver.
const GUID kDriver = {0x5C0A7E11, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
// Used by the one case that needs driver creation to fail. That case also drops the model string,
// since a stored one would keep the library from going to the driver.
const GUID kUnregistered = {0x5C0A7E11, 0x00FF, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}};
// The braced text form of the GUID, 38 characters long. One case below takes substr(1, 36) of it
// to get the same GUID without braces.
const std::string kDriverText = kvtest::GuidText(kDriver);

// A present, well-formed device; cases vary it.
kvtest::StoredDevice Present(const char* pszIndex = "0000")
{
    // No VornicIOType is given here, so the type has to come from the device name. "usb" in
    // usbscan0 makes it 1, the value the tests expect unless a case stores a number.
    return {.index = pszIndex,
            .friendlyName = "Scanner A",
            .createFileName = "\\\\.\\usbscan0",
            .vornicClsid = kDriverText,
            .modelString = "620"};
}

// Holds one manager for the length of a test and wraps the two calls under test. The wrappers take
// string literals and leave the checking of the status to the caller, so a table can expect
// failures as easily as successes.
class DeviceIndex : public kvtest::DeviceStoreTest {
protected:
    void SetUp() override
    {
        // The base prepares the store before the manager is created. A failed ASSERT here keeps
        // the test body from running, but TearDown still runs, which is why it tests m_pMgr for
        // null.
        DeviceStoreTest::SetUp();
        ASSERT_EQ(S_OK, kvtest::CreateManager(IID_IKVScnMgr7, reinterpret_cast<void**>(&m_pMgr)));
    }
    void TearDown() override
    {
        // The manager is released before the base takes the store down, the reverse of the order
        // in SetUp.
        if (m_pMgr) m_pMgr->Release();
        DeviceStoreTest::TearDown();
    }
    HRESULT ByIndex(const wchar_t* pszIndex, SCAN_DEV_INFO_EX* pInfo)
    {
        // The interface takes a writable string while callers pass literals. The cast is sound
        // only as long as the call does not write through the pointer.
        return m_pMgr->GetScannerByIndex(const_cast<LPWSTR>(pszIndex), pInfo);
    }
    // Copies the returned string into *pContext and frees the library's buffer. On failure
    // *pContext keeps its old value, so a caller can preset it to tell an empty result from none
    // at all.
    HRESULT ContextByIndex(const wchar_t* pszIndex, std::wstring* pContext)
    {
        // Starting from null lets the failure branch detect a written out-pointer. It also lets
        // both branches share the one CoTaskMemFree, which accepts null.
        LPWSTR psz = nullptr;
        const HRESULT hr = m_pMgr->GetContextIDByIndex(const_cast<LPWSTR>(pszIndex), &psz);
        if (SUCCEEDED(hr)) {
            // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in
            // a function that returns an HRESULT. The null test on the next line then guards the
            // copy.
            EXPECT_NE(nullptr, psz);
            if (psz) *pContext = psz;
        } else {
            EXPECT_EQ(nullptr, psz) << "failure wrote the out-pointer";
        }
        ::CoTaskMemFree(psz);
        return hr;
    }
    IKVScnMgr7* m_pMgr = nullptr;
};

// Takes the device by value and returns the changed copy, so no case affects another.
// With([](auto& d) { d.vornicIOType = 3; }) is the device from Present() with type 3 stored and
// all else as it was.
template <class F>
kvtest::StoredDevice With(F change, kvtest::StoredDevice device = Present())
{
    change(device);
    return device;
}

}  // namespace

TEST_F(DeviceIndex, ReadsAPresentDevice)
{
    kvtest::AddDevice(Present("0003"));
    SCAN_DEV_INFO_EX info;
    // The fill makes missing terminators visible: a string field the call did not terminate would
    // run on into 0x7777 characters and fail its comparison.
    memset(&info, 0x77, sizeof(info));
    ASSERT_EQ(S_OK, ByIndex(L"0003", &info));
    EXPECT_STREQ(L"Scanner A", info.wszFriendlyName);
    EXPECT_STREQ(L"\\\\.\\usbscan0", info.wszDevName);
    // Nothing stored a type, so this 1 was derived from "usb" in the device name.
    EXPECT_EQ(1, info.wIOType);
    EXPECT_TRUE(IsEqualGUID(kDriver, info.clsidVornic));
    EXPECT_STREQ(L"620", info.wszModelNumber);
    EXPECT_STREQ(L"0003", info.wszDevIndex);
}

TEST_F(DeviceIndex, EachBrokenKeyGetsItsStatusAndChangesNothing)
{
    // Apart from the first and last cases, each takes a good device and spoils what one status
    // depends on. The first stores key 0000 and asks for 0042. The GUID that is almost right lacks
    // one digit in its last group. The last case stores a key named 00000 and asks for exactly
    // that name, which must still count as no key.
    struct {
        const char* pszCase;
        kvtest::StoredDevice device;
        const wchar_t* pszIndex;
        HRESULT hrExpected;
    } cases[] = {
        {"no instance key", Present(), L"0042", KVSCN_E_NO_DEVICE_KEY},
        {"no DeviceData", With([](auto& d) { d.bDeviceData = false; }), L"0000", KVSCN_E_NO_DEVICE_DATA},
        {"no VornicCLSID", With([](auto& d) { d.vornicClsid.reset(); }), L"0000", KVSCN_E_DATA_INCOMPLETE},
        {"VornicCLSID almost a GUID",
         With([](auto& d) { d.vornicClsid = "{5C0A7E11-0001-4000-8000-00000000000}"; }), L"0000",
         KVSCN_E_DATA_INCOMPLETE},
        {"VornicCLSID without braces",
         With([](auto& d) { d.vornicClsid = kDriverText.substr(1, 36); }), L"0000", KVSCN_E_DATA_INCOMPLETE},
        {"no CreateFileName", With([](auto& d) { d.createFileName.reset(); }), L"0000", KVSCN_E_NOT_PRESENT},
        {"empty CreateFileName", With([](auto& d) { d.createFileName = ""; }), L"0000", KVSCN_E_NOT_PRESENT},
        {"network device without NetworkDeviceID", With([](auto& d) { d.vornicIOType = 5; }), L"0000",
         KVSCN_E_DATA_INCOMPLETE},
        {"no FriendlyName", With([](auto& d) { d.friendlyName.reset(); }), L"0000", KVSCN_E_DATA_INCOMPLETE},
        {"driver cannot be created",
         With([](auto& d) {
             // With the model string left in place the read would succeed without touching the
             // driver, and the unregistered class would go unnoticed.
             d.modelString.reset();
             d.vornicClsid = kvtest::GuidText(kUnregistered);
         }),
         L"0000", KVSCN_E_DRIVER_UNAVAILABLE},
        {"instance key name of five characters", Present("00000"), L"00000", KVSCN_E_NO_DEVICE_KEY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // Nearly all cases reuse key 0000, so the store is emptied first. Values left from the
        // case before could otherwise fill the gap this case is about.
        kvtest::ResetDeviceStore();
        kvtest::AddDevice(c.device);
        SCAN_DEV_INFO_EX info;
        memset(&info, 0x77, sizeof(info));
        // A snapshot of the filled record. Comparing all its bytes catches a partly written record
        // as well as one that was zeroed on failure.
        const SCAN_DEV_INFO_EX before = info;
        EXPECT_EQ(c.hrExpected, ByIndex(c.pszIndex, &info));
        EXPECT_EQ(0, memcmp(&before, &info, sizeof(info))) << "the client's record changed";
        std::wstring context;
        // The context call must fail with the same status as the record call, even for values it
        // does not return, such as a missing FriendlyName. The helper also checks that its
        // out-pointer stayed null.
        EXPECT_EQ(c.hrExpected, ContextByIndex(c.pszIndex, &context));
    }
}

TEST_F(DeviceIndex, IOTypeAndDeviceNameRules)
{
    // A stored number wins over the name: 3 stays 3 although the name contains "usb". Only its low
    // 16 bits count, so 0x10004 gives 4. Without a number the name is searched regardless of case,
    // USB ahead of PAR, and 1 is the result when nothing matches. Type 2 then empties the device
    // name, whether it was stored or derived.
    struct {
        const char* pszCase;
        kvtest::StoredDevice device;
        WORD wIOType;
        const wchar_t* pszDevName;
    } cases[] = {
        {"stored number", With([](auto& d) { d.vornicIOType = 3; }), 3, L"\\\\.\\usbscan0"},
        {"low 16 bits of the number", With([](auto& d) { d.vornicIOType = 0x10004; }), 4, L"\\\\.\\usbscan0"},
        {"lower-case usb in the name", With([](auto& d) { d.createFileName = "\\\\?\\usb#vid_04b8"; }), 1,
         L"\\\\?\\usb#vid_04b8"},
        {"USB and PAR in the name", With([](auto& d) { d.createFileName = "USB-PAR"; }), 1, L"USB-PAR"},
        {"none of the four", With([](auto& d) { d.createFileName = "\\\\.\\Scanner0"; }), 1, L"\\\\.\\Scanner0"},
        {"SCSI in the name", With([](auto& d) { d.createFileName = "\\\\.\\Scsi0"; }), 3, L"\\\\.\\Scsi0"},
        {"PAR in the name empties it", With([](auto& d) { d.createFileName = "LPT1.PAR"; }), 2, L""},
        {"type 2 empties the name", With([](auto& d) { d.vornicIOType = 2; }), 2, L""},
        {"type 5 takes NetworkDeviceID",
         With([](auto& d) {
             // CreateFileName is still stored in this case, so the expected name shows that
             // NetworkDeviceID replaces it. The table above has the same type without that value,
             // which gives KVSCN_E_DATA_INCOMPLETE.
             d.vornicIOType = 5;
             d.networkDeviceId = "net://10.0.0.7/scanner";
         }),
         5, L"net://10.0.0.7/scanner"},
        {"number stored as 2 raw bytes",
         With([](auto& d) { d.raw = {{true, "VornicIOType", REG_BINARY, std::string("\x03\x00", 2)}}; }), 3,
         L"\\\\.\\usbscan0"},
        {"number of 8 bytes is no number",
         With([](auto& d) {
             // "scsi" makes the derived type 3, which differs both from the 4 held in the raw
             // bytes and from the default 1. The result therefore shows that the name decided.
             d.createFileName = "\\\\.\\scsi1";
             // The explicit length matters because the bytes contain zeros, and a string built
             // from the bare literal would end at the first one.
             d.raw = {{true, "VornicIOType", REG_QWORD, std::string("\x04\0\0\0\0\0\0\0", 8)}};
         }),
         3, L"\\\\.\\scsi1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        kvtest::ResetDeviceStore();
        kvtest::AddDevice(c.device);
        SCAN_DEV_INFO_EX info{};
        // A failed ASSERT ends the whole test and not just this case, so later rows are not
        // reached.
        ASSERT_EQ(S_OK, ByIndex(L"0000", &info));
        EXPECT_EQ(c.wIOType, info.wIOType);
        EXPECT_STREQ(c.pszDevName, info.wszDevName);
    }
}

TEST_F(DeviceIndex, ContextIdentifierFallsBackAndMayBeEmpty)
{
    // WendContextID is preferred and WendDeviceID is the fallback. When both are missing the call
    // still succeeds and hands out an empty string, not a null pointer.
    struct {
        const char* pszCase;
        kvtest::StoredDevice device;
        const wchar_t* pszExpected;
    } cases[] = {
        {"WendContextID", With([](auto& d) { d.wendContextId = "CTX-1"; d.wendDeviceId = "DEV-1"; }), L"CTX-1"},
        {"WendDeviceID only", With([](auto& d) { d.wendDeviceId = "DEV-1"; }), L"DEV-1"},
        {"neither", Present(), L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        kvtest::ResetDeviceStore();
        kvtest::AddDevice(c.device);
        // A preset text separates the expected empty string from a result that was never written.
        std::wstring context = L"untouched";
        ASSERT_EQ(S_OK, ContextByIndex(L"0000", &context));
        EXPECT_EQ(c.pszExpected, context);
    }
}

TEST_F(DeviceIndex, BadStoreContentsNeverOverrunAField)
{
    // With its terminator this fills a field of 256 characters exactly, so one more character is
    // the first that does not fit.
    const std::string name255(255, 'F');
    // Two limits are tried from both sides: the size of the stored value in bytes and the size of
    // the target field in characters. Friendly and device names that do not fit are refused with
    // KVSCN_E_DATA_INCOMPLETE, while a model string is shortened. A value without a terminator or
    // of the wrong type is still read if it fits, as "Binary name" shows.
    struct {
        const char* pszCase;
        kvtest::StoredDevice device;
        HRESULT hrExpected;
        const wchar_t* pszFriendly;  // checked on success
        size_t cchModel;
    } cases[] = {
        {"friendly name of 255 characters", With([&](auto& d) { d.friendlyName = name255; }), S_OK, nullptr, 3},
        {"friendly name of 256 characters is refused, not cut",
         With([&](auto& d) { d.friendlyName = name255 + "F"; }), KVSCN_E_DATA_INCOMPLETE, nullptr, 0},
        {"value of 259 bytes with terminator",
         With([](auto& d) { d.friendlyName = std::string(258, 'x'); }), KVSCN_E_DATA_INCOMPLETE, nullptr, 0},
        {"value of 260 bytes without terminator",
         With([](auto& d) { d.raw = {{false, "FriendlyName", REG_BINARY, std::string(260, 'x')}}; d.friendlyName.reset(); }),
         KVSCN_E_DATA_INCOMPLETE, nullptr, 0},
        {"value of 261 bytes",
         With([](auto& d) { d.raw = {{false, "FriendlyName", REG_SZ, std::string(260, 'x') + '\0'}}; d.friendlyName.reset(); }),
         KVSCN_E_DATA_INCOMPLETE, nullptr, 0},
        {"string of the wrong type without terminator",
         With([](auto& d) { d.raw = {{false, "FriendlyName", REG_BINARY, "Binary name"}}; d.friendlyName.reset(); }),
         S_OK, L"Binary name", 3},
        {"empty friendly name", With([](auto& d) { d.friendlyName = ""; }), S_OK, L"", 3},
        {"model string longer than its field is cut", With([](auto& d) { d.modelString = std::string(40, 'M'); }),
         S_OK, L"Scanner A", 15},
        {"device name longer than its field is refused",
         With([](auto& d) { d.createFileName = std::string(256, 'd'); }), KVSCN_E_DATA_INCOMPLETE, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        kvtest::ResetDeviceStore();
        kvtest::AddDevice(c.device);
        SCAN_DEV_INFO_EX info{};
        EXPECT_EQ(c.hrExpected, ByIndex(L"0000", &info));
        if (c.hrExpected != S_OK) continue;
        // wcsnlen stops at 256 and returns 256 when it finds no terminator, so a smaller result
        // proves that the string ends inside its field without reading past it.
        EXPECT_LT(wcsnlen(info.wszFriendlyName, 256), 256u);
        if (c.pszFriendly) {
            EXPECT_STREQ(c.pszFriendly, info.wszFriendlyName);
        }
        // The field holds 16 characters. Of the 40 stored 'M' characters 15 remain, and the
        // sixteenth place is the terminator.
        EXPECT_EQ(c.cchModel, wcsnlen(info.wszModelNumber, 16));
    }
}

TEST_F(DeviceIndex, LongContextIdentifierIsCutInsideItsString)
{
    // 259 characters and a terminator make 260 bytes, one less than the 261-byte value refused
    // above. The value is therefore read, and its length only matters when the result is built.
    kvtest::AddDevice(With([](auto& d) { d.wendContextId = std::string(259, 'c'); }));
    std::wstring context;
    ASSERT_EQ(S_OK, ContextByIndex(L"0000", &context));
    // An identifier that is too long is cut to 255 characters and reported as success, unlike a
    // friendly name, which is refused at 256.
    EXPECT_EQ(std::wstring(255, L'c'), context);
}

namespace {

// For tests in which the library creates a driver just to ask for its model. Such an object is
// internal to the call and is not handed to the client.
class ModelQuery : public DeviceIndex {
protected:
    void TearDown() override
    {
        // Counted while the manager is still alive, so the library has to release its driver
        // object within the call and cannot leave that to the manager's own destruction.
        EXPECT_EQ(0, kvtest::LiveDriverObjects()) << "a driver object was not released";
        DeviceIndex::TearDown();
    }
};

}  // namespace

TEST_F(ModelQuery, DriverIsAskedExactlyAsTheContractSays)
{
    const CLSID clsid = kvtest::DriverClsid(1);
    // The log holds one text per call, with its arguments and, for a failed call, the status after
    // an arrow. Open receives the device name and the type 1 derived from it.
    const std::vector<std::string> kCreate = {"ClassObject(IClassFactory)", "CreateInstance(IScanner)",
                                              R"(Open(\\.\usbscan0,1))"};
    // Copies the common start and appends the rest. The case where Open fails writes its list out
    // in full, because its third entry carries a status.
    auto sequence = [&](std::initializer_list<std::string> tail) {
        std::vector<std::string> s = kCreate;
        s.insert(s.end(), tail);
        return s;
    };
    // Unlock and Close are expected only after Capabilities succeeded; a failed Lock or
    // Capabilities goes straight to Release. Any failure after creation becomes
    // KVSCN_E_DRIVER_NO_ANSWER, whatever the driver returned. A 16-letter model loses its last
    // letter to the terminator.
    struct {
        const char* pszCase;
        kvtest::DriverBehaviour behaviour;
        HRESULT hrExpected;
        const wchar_t* pszModel;
        std::vector<std::string> calls;
    } cases[] = {
        {"answers", kvtest::DriverBehaviour("KV-100"), S_OK, L"KV-100",
         sequence({"Lock(0,5000)", "Capabilities", "Unlock", "Close", "Release"})},
        {"model fills all 16 bytes", kvtest::DriverBehaviour("ABCDEFGHIJKLMNOP"), S_OK, L"ABCDEFGHIJKLMNO",
         sequence({"Lock(0,5000)", "Capabilities", "Unlock", "Close", "Release"})},
        {"open fails", kvtest::DriverBehaviour("KV-100").FailOpen(E_FAIL), KVSCN_E_DRIVER_NO_ANSWER, nullptr,
         {"ClassObject(IClassFactory)", "CreateInstance(IScanner)", R"(Open(\\.\usbscan0,1) -> 0x80004005)",
          "Release"}},
        {"lock fails", kvtest::DriverBehaviour("KV-100").FailLock(E_ACCESSDENIED), KVSCN_E_DRIVER_NO_ANSWER, nullptr,
         sequence({"Lock(0,5000) -> 0x80070005", "Release"})},
        {"capabilities fail", kvtest::DriverBehaviour("KV-100").FailCapabilities(E_FAIL), KVSCN_E_DRIVER_NO_ANSWER,
         nullptr, sequence({"Lock(0,5000)", "Capabilities -> 0x80004005", "Release"})},
        {"cannot be created", kvtest::DriverBehaviour("KV-100").FailClassObject(E_OUTOFMEMORY),
         KVSCN_E_DRIVER_UNAVAILABLE, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        kvtest::ResetDeviceStore();
        kvtest::AddDevice(With([&](auto& d) {
            d.modelString.reset();
            d.vornicClsid = kvtest::GuidText(clsid);
        }));
        // The class stays the same while the behaviour changes, so each case gets its own scope.
        kvtest::DriverScope scope({{clsid, c.behaviour}});
        SCAN_DEV_INFO_EX info;
        memset(&info, 0x77, sizeof(info));
        EXPECT_EQ(c.hrExpected, ByIndex(L"0000", &info));
        if (c.pszModel) {
            EXPECT_STREQ(c.pszModel, info.wszModelNumber);
        } else {
            // Two fill bytes make one 16-bit character, hence 0x7777.
            EXPECT_EQ(0x7777, info.wszModelNumber[0]) << "a failed read changed the client's record";
        }
        std::vector<std::string> calls = kvtest::DriverSequence(clsid);
        // An empty list means that no object came into being. How often the class object is
        // requested is left open, so each logged entry only has to begin with "ClassObject"; rfind
        // from position 0 is a prefix test.
        if (c.calls.empty()) {
            for (const std::string& call : calls) EXPECT_EQ(0u, call.rfind("ClassObject", 0)) << call;
        } else {
            EXPECT_EQ(c.calls, calls);
        }
    }
}

TEST_F(ModelQuery, DriverIsAskedOnlyForAPresentDeviceWithoutModelString)
{
    const CLSID clsid = kvtest::DriverClsid(2);
    kvtest::DriverScope scope({{clsid, kvtest::DriverBehaviour("KV-200")}});
    struct {
        const char* pszCase;
        kvtest::StoredDevice device;
        bool bAsked;
        const wchar_t* pszModel;
    } cases[] = {
        {"model string stored", With([&](auto& d) { d.vornicClsid = kvtest::GuidText(clsid); }), false, L"620"},
        {"absent, no model string", With([&](auto& d) {
             d.vornicClsid = kvtest::GuidText(clsid);
             d.modelString.reset();
             d.createFileName.reset();
         }),
         false, L""},
        {"network device", With([&](auto& d) {
             d.vornicClsid = kvtest::GuidText(clsid);
             d.modelString.reset();
             d.vornicIOType = 5;
             d.networkDeviceId = "net://scanner";
         }),
         true, L"KV-200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        kvtest::ResetDeviceStore();
        kvtest::AddDevice(c.device);
        // One scope serves all cases, so the log has to be cleared for the check at the end to
        // speak of this case alone.
        kvtest::ClearDriverLog();
        std::vector<SCAN_DEV_INFO_EX> devices;
        WORD wCount = 0;
        SCAN_DEV_INFO_EX* pArray = nullptr;
        // FALSE lists absent devices too. GetScannerByIndex would refuse the absent case with
        // KVSCN_E_NOT_PRESENT and give no record to look at.
        ASSERT_EQ(S_OK, m_pMgr->EnumerateScanners2(FALSE, &wCount, &pArray));
        ASSERT_EQ(1, wCount);
        EXPECT_STREQ(c.pszModel, pArray[0].wszModelNumber);
        ::CoTaskMemFree(pArray);
        EXPECT_EQ(c.bAsked, !kvtest::DriverSequence(clsid).empty());
    }
}
