/*
 * Checks two duties of the manager object: choosing between device store and probing mode by
 * platform version, and serving the version-1 calls through the extended ones. For the mode, a
 * fixed version goes into the seam before the manager is created. For the calls, a derived manager
 * overrides the extended operations, records what the adapters pass and answers with a status the
 * test has set. Its records are static, so a test reaches them without the object, and status and
 * call count are reset before each test.
 */
#include "base/com_ptr.h"
#include "manager/kvscnmgr.h"
#include "platform/platform_version.h"
#include "kit/registry.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class CFixedVersion : public IPlatformVersion {
public:
    CFixedVersion(bool bReadable, DWORD dwPlatformId, DWORD dwMajor, DWORD dwMinor)
        : m_bReadable(bReadable), m_dwPlatformId(dwPlatformId), m_dwMajor(dwMajor), m_dwMinor(dwMinor)
    {
    }
    bool GetVersion(DWORD* pdwPlatformId, DWORD* pdwMajor, DWORD* pdwMinor) override
    {
        // The outputs stay unwritten on failure, so the caller has to rely on the return value
        // alone.
        if (!m_bReadable) return false;
        *pdwPlatformId = m_dwPlatformId;
        *pdwMajor = m_dwMajor;
        *pdwMinor = m_dwMinor;
        return true;
    }

private:
    bool m_bReadable;
    DWORD m_dwPlatformId, m_dwMajor, m_dwMinor;
};

// Records what the version-1 adapters hand to the extended operations.
class CRecordingMgr : public CKVScnMgr {
public:
    static inline HRESULT s_hr = S_OK;
    static inline int s_cCalls = 0;
    // A copy of the record as it arrived, taken before the answer is written. It outlasts the call
    // and the object, and SetUp does not clear it.
    static inline SCAN_DEV_INFO_EX s_record{};
    // Starts at a value that is neither TRUE nor FALSE, so a flag that never arrived cannot pass
    // for one that did.
    static inline LONG s_bPresent = -1;

    STDMETHODIMP GetCurrentScanner2(SCAN_DEV_INFO_EX* p) override { return Answer(p); }
    STDMETHODIMP DlgGetScanner2(WORD, SCAN_DEV_INFO_EX* p) override { return Answer(p); }
    STDMETHODIMP GetScannerByFriendlyName2(LPWSTR, SCAN_DEV_INFO_EX* p) override { return Answer(p); }
    STDMETHODIMP SetCurrentScanner2(SCAN_DEV_INFO_EX* p) override
    {
        ++s_cCalls;
        s_record = *p;
        return s_hr;
    }
    // The count of 7 and the null array are written even when the status is a failure, so a test
    // can see whether the adapter passes outputs through regardless.
    STDMETHODIMP EnumerateScanners2(LONG bPresent, WORD* pwCount, SCAN_DEV_INFO_EX** pp) override
    {
        ++s_cCalls;
        s_bPresent = bPresent;
        *pwCount = 7;
        *pp = nullptr;
        return s_hr;
    }

private:
    // Shared by the three getters. The fill comes only with success; on failure the record stays
    // as the adapter handed it over.
    static HRESULT Answer(SCAN_DEV_INFO_EX* p)
    {
        ++s_cCalls;
        s_record = *p;
        if (SUCCEEDED(s_hr)) memset(p, 0x5A, sizeof(*p));
        return s_hr;
    }
};

// T decides which class stands behind the interface: the plain manager for the mode test, the
// recording one for the adapters.
template <class T>
CComPtr<IKVScnMgr7> Create()
{
    CComPtr<IKVScnMgr7> p;
    EXPECT_EQ(S_OK, CComObject<T>::CreateInstance(nullptr, IID_IKVScnMgr7, p.put_void()));
    return p;
}

class ManagerObject : public testing::Test {
protected:
    void SetUp() override
    {
        kvtest::DeleteSettingsKey();
        CRecordingMgr::s_hr = S_OK;
        CRecordingMgr::s_cCalls = 0;
    }
};

}  // namespace

TEST_F(ManagerObject, ModeFollowsThePlatformVersion)
{
    // Store mode starts at 4.10 on the consumer line and at 5.0 on NT. Consumer 3.10 shows that
    // the minor number counts only together with the major one: 10 is enough, but 3 is too low. A
    // version that cannot be read gives store mode.
    struct {
        const char* pszPlatform;
        bool bReadable;
        DWORD dwPlatformId, dwMajor, dwMinor;
        bool bStoreMode;
    } cases[] = {
        {"consumer 4.0", true, VER_PLATFORM_WIN32_WINDOWS, 4, 0, false},
        {"consumer 4.10", true, VER_PLATFORM_WIN32_WINDOWS, 4, 10, true},
        {"consumer 4.90", true, VER_PLATFORM_WIN32_WINDOWS, 4, 90, true},
        {"consumer 3.10", true, VER_PLATFORM_WIN32_WINDOWS, 3, 10, false},
        {"NT 4.0", true, VER_PLATFORM_WIN32_NT, 4, 0, false},
        {"NT 5.0", true, VER_PLATFORM_WIN32_NT, 5, 0, true},
        {"NT 10.0", true, VER_PLATFORM_WIN32_NT, 10, 0, true},
        {"Win32s 3.1", true, VER_PLATFORM_WIN32s, 3, 1, false},
        {"unreadable", false, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszPlatform);
        CFixedVersion version(c.bReadable, c.dwPlatformId, c.dwMajor, c.dwMinor);
        CScopedSeam<IPlatformVersion> seam(PlatformVersionSeam(), version);
        CComPtr<IKVScnMgr7> pMgr = Create<CKVScnMgr>();
        ASSERT_TRUE(pMgr);
        // The mode is not part of the interface, so the pointer is cast down to the class. This
        // holds because Create was called with that very class.
        EXPECT_EQ(c.bStoreMode, static_cast<CKVScnMgr*>(pMgr.get())->IsDeviceStoreMode());
    }
}

TEST_F(ManagerObject, VersionOneGettersCopyThePrefixWhateverTheOutcome)
{
    CComPtr<IKVScnMgr7> pMgr = Create<CRecordingMgr>();
    using Call = HRESULT (*)(IKVScnMgr7*, SCAN_DEV_INFO*);
    // Lambdas without captures convert to plain function pointers, so calls with different
    // parameters can share one loop.
    struct {
        const char* pszName;
        Call call;
    } adapters[] = {
        {"GetCurrentScanner", [](IKVScnMgr7* p, SCAN_DEV_INFO* r) { return p->GetCurrentScanner(r); }},
        {"DlgGetScanner", [](IKVScnMgr7* p, SCAN_DEV_INFO* r) { return p->DlgGetScanner(1, r); }},
        {"GetScannerByFriendlyName",
         [](IKVScnMgr7* p, SCAN_DEV_INFO* r) { return p->GetScannerByFriendlyName(const_cast<LPWSTR>(L"x"), r); }},
    };
    for (const auto& a : adapters) {
        for (HRESULT hr : {HRESULT(S_OK), HRESULT(KVSCN_E_NO_DEVICE)}) {
            SCOPED_TRACE(testing::Message() << a.pszName << " " << std::hex << hr);
            CRecordingMgr::s_hr = hr;
            CRecordingMgr::s_cCalls = 0;
            // The guard lies directly behind the short record. An adapter that copied the whole
            // extended record would run into it.
            struct {
                SCAN_DEV_INFO info;
                BYTE guard[16];
            } caller;
            // This fill differs from both expected results, 0x5A and 0x00, so a byte the adapter
            // skipped shows up.
            memset(&caller, 0xCD, sizeof(caller));
            EXPECT_EQ(hr, a.call(pMgr.get(), &caller.info));
            EXPECT_EQ(1, CRecordingMgr::s_cCalls);
            const SCAN_DEV_INFO_EX zero{};
            EXPECT_EQ(0, memcmp(&CRecordingMgr::s_record, &zero, sizeof(zero))) << "extended record not zeroed";
            // The copy back happens on failure too: the caller then gets the zeros of the
            // untouched extended record, not its own old bytes.
            const BYTE expected = SUCCEEDED(hr) ? 0x5A : 0x00;
            for (size_t i = 0; i < sizeof(caller.info); ++i)
                ASSERT_EQ(expected, reinterpret_cast<BYTE*>(&caller.info)[i]) << "byte " << i;
            for (BYTE b : caller.guard) ASSERT_EQ(0xCD, b) << "wrote past the version-1 record";
        }
        EXPECT_EQ(E_POINTER, a.call(pMgr.get(), nullptr));
    }
}

TEST_F(ManagerObject, SetCurrentScannerPassesThePrefixWithAnEmptyIndex)
{
    CComPtr<IKVScnMgr7> pMgr = Create<CRecordingMgr>();
    SCAN_DEV_INFO info;
    memset(&info, 0x41, sizeof(info));
    CRecordingMgr::s_hr = KVSCN_E_NO_DEVICE;
    EXPECT_EQ(KVSCN_E_NO_DEVICE, pMgr->SetCurrentScanner(&info));
    // The leading bytes must arrive unchanged, which requires the short record to be laid out as a
    // prefix of the extended one.
    EXPECT_EQ(0, memcmp(&CRecordingMgr::s_record, &info, sizeof(info)));
    const SCAN_DEV_INFO_EX& rec = CRecordingMgr::s_record;
    // What follows the prefix, the index included, must be zero, since a version-1 caller has no
    // way to supply it.
    for (size_t i = sizeof(info); i < sizeof(rec); ++i)
        EXPECT_EQ(0, reinterpret_cast<const BYTE*>(&rec)[i]) << "byte " << i;

    CRecordingMgr::s_cCalls = 0;
    // A null record gives E_FAIL here, whereas the getters answer E_POINTER.
    EXPECT_EQ(E_FAIL, pMgr->SetCurrentScanner(nullptr));
    EXPECT_EQ(0, CRecordingMgr::s_cCalls) << "a null record goes no further";
}

TEST_F(ManagerObject, EnumerateScannersAsksForPresentDevices)
{
    CComPtr<IKVScnMgr7> pMgr = Create<CRecordingMgr>();
    WORD wCount = 0;
    // Starts as a non-null value that is never dereferenced, so the null found afterwards must
    // have been written by the call.
    SCAN_DEV_INFO_EX* pArray = reinterpret_cast<SCAN_DEV_INFO_EX*>(0x1);
    CRecordingMgr::s_hr = KVSCN_E_STORE_UNAVAILABLE;
    EXPECT_EQ(KVSCN_E_STORE_UNAVAILABLE, pMgr->EnumerateScanners(&wCount, &pArray));
    EXPECT_EQ(TRUE, CRecordingMgr::s_bPresent);
    // Count and array reach the caller although the call failed, so the adapter hands on the
    // caller's own pointers or copies the outputs whatever the status.
    EXPECT_EQ(7, wCount);
    EXPECT_EQ(nullptr, pArray);
}
