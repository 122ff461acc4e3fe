// The driver contract, one table of cases run against every driver on the
// driver kit: the sample scanner, the SANE driver on a loopback saned with
// SANE's test backend, the eSCL driver and the WSD driver on the project's
// test scanners.  What is particular to one driver stays in that driver's
// own tests.

#include "drivers/escl/kvescl.h"
#include "drivers/sample_scanner/kvsample.h"
#include "drivers/sane_network/kvsane.h"
#include "drivers/wsd/kvwsd.h"
#include "kit/registration.h"
#include "kvdevmgr.h"
#include "kvscanopt.h"

#include <gtest/gtest.h>

#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The port of a daemon that a fixture (named by the environment variable
// pszFixture, a Unix path) wrote to its daemons.txt; 0 when absent.
unsigned short FixturePort(const char* pszFixture, const char* pszName)
{
    const char* psz = std::getenv(pszFixture);
    if (psz == nullptr || psz[0] != '/') {
        ADD_FAILURE() << pszFixture << " must name a fixture directory";
        return 0;
    }
    std::ifstream in(std::string("Z:") + psz + "/daemons.txt");
    std::string name;
    unsigned port = 0;
    while (in >> name >> port)
        if (name == pszName) return static_cast<unsigned short>(port);
    ADD_FAILURE() << "no daemon " << pszName << " in " << psz;
    return 0;
}

std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Thousandths of an inch of millimetres.
DWORD Thou(double dMm) { return static_cast<DWORD>(dMm * 1000.0 / 25.4 + 0.5); }

/// \brief One driver under the contract: its class, its devices, and records
/// it takes.  Resolutions are dpi: wRecordDpi the record's, wOptionDpi one
/// the "resolution" option is set to, wOtherDpi a record's other value.
struct DRIVER {
    const char* pszName;
    const CLSID* pClsid;
    const wchar_t* pszDll;
    std::function<std::wstring()> device;      // a device with a platen
    std::function<std::wstring()> feeder;      // a device with a feeder; null: none
    DWORD cFeederPages;                        // what that feeder holds
    SCANNER_PARAMETERS record;                 // colour, wRecordDpi, a small area
    SCANNER_PARAMETERS slowRecord;             // a page of many reads
    WORD wRecordDpi, wOptionDpi, wOtherDpi;
    // Makes the pages of a session come slowly, where the device can; null: it cannot.
    std::function<void(IScannerOptions*, DWORD hSession)> slowDown;
};

// Cases are named by their driver.
void PrintTo(const DRIVER& d, std::ostream* pOut) { *pOut << d.pszName; }

SCANNER_PARAMETERS Record(DWORD dwMode, WORD wDpi, double dWidthMm, double dLengthMm)
{
    SCANNER_PARAMETERS p{};
    p.dwScanMode = dwMode;
    p.wXResolution = p.wYResolution = wDpi;
    p.dwWidth = Thou(dWidthMm);
    p.dwLength = Thou(dLengthMm);
    return p;
}

std::wstring SaneDevice(const char* pszDaemon)
{
    return Wide("sane://127.0.0.1:" + std::to_string(FixturePort("KV_CONTRACT_SANE", pszDaemon)) + "/test:0");
}

std::wstring EsclDevice(const char* pszBase)
{
    return Wide("http://127.0.0.1:" + std::to_string(FixturePort("KV_CONTRACT_ESCL", "http")) + pszBase);
}

std::wstring WsdDevice(const char* pszBase)
{
    return Wide("wsd:http://127.0.0.1:" + std::to_string(FixturePort("KV_CONTRACT_WSD", "wsd")) + pszBase);
}

// The modes are the same numbers in every driver: the cases use the SANE driver's names.
constexpr DWORD kColour = KVSANE_MODE_COLOR, kGrey = KVSANE_MODE_GREY;
static_assert(DWORD{KVSAMPLE_MODE_COLOR} == kColour && DWORD{KVESCL_MODE_COLOR} == kColour &&
              DWORD{KVWSD_MODE_COLOR} == kColour);
static_assert(DWORD{KVSAMPLE_MODE_GREY} == kGrey && DWORD{KVESCL_MODE_GREY} == kGrey && DWORD{KVWSD_MODE_GREY} == kGrey);

// SANE's test backend waits before every buffer it sends, when told to.
void DelayReads(IScannerOptions* pOptions, DWORD hSession)
{
    const struct {
        const wchar_t* pszName;
        LONG lValue;
    } settings[] = {{L"read-delay", 1}, {L"read-delay-duration", 200000}};
    for (const auto& setting : settings) {
        DWORD dwOption = 0, dwInfo = 0;
        LONG l = setting.lValue;
        ASSERT_EQ(S_OK, pOptions->FindOption(hSession, setting.pszName, &dwOption));
        ASSERT_EQ(S_OK, pOptions->SetOptionValue(hSession, dwOption, 1, &l, &dwInfo));
    }
}

const DRIVER kDrivers[] = {
    {"sample", &CLSID_KVSampleScanner, L"kvsample.dll", [] { return std::wstring(L"\\\\.\\usbscan7"); },
     [] { return std::wstring(L"\\\\.\\usbscan7?feeder=2"); }, 2, Record(kColour, 100, 25.4, 25.4),
     Record(kColour, 600, 200, 250), 100, 75, 150, nullptr},
    {"sane", &CLSID_KVSaneNetworkScanner, L"kvsane.dll", [] { return SaneDevice("black"); },
     [] { return SaneDevice("black"); }, 10, Record(kColour, 100, 20, 20),
     Record(kGrey, 300, 100, 100), 100, 75, 150, &DelayReads},
    {"escl", &CLSID_KVEsclScanner, L"kvescl.dll", [] { return EsclDevice("/eSCL"); },
     [] { return EsclDevice("/eSCL"); }, 3, Record(kColour, 100, 25.4, 25.4),
     Record(kGrey, 100, 100, 100), 100, 75, 150, nullptr},
    {"wsd", &CLSID_KVWsdScanner, L"kvwsd.dll", [] { return WsdDevice("/wsd"); },
     [] { return WsdDevice("/wsd"); }, 3, Record(kColour, 100, 25.4, 25.4),
     Record(kGrey, 100, 100, 100), 100, 75, 150, nullptr},
};

/// A driver object of the class, through its class object.
class CObject {
public:
    explicit CObject(const CLSID& clsid)
    {
        EXPECT_EQ(S_OK, ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                           reinterpret_cast<void**>(&m_p)));
        if (m_p) m_p->QueryInterface(IID_IScannerOptions, reinterpret_cast<void**>(&m_pOptions));
    }
    ~CObject()
    {
        if (m_pOptions) m_pOptions->Release();
        if (m_p) m_p->Release();
    }
    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;
    IScanner* operator->() const { return m_p; }
    IScanner* get() const { return m_p; }
    IScannerOptions* Options() const { return m_pOptions; }

private:
    IScanner* m_p = nullptr;
    IScannerOptions* m_pOptions = nullptr;
};

class Contract : public testing::TestWithParam<DRIVER> {
protected:
    static void SetUpTestSuite()
    {
        for (const DRIVER& d : kDrivers) kvtest::Regsvr32Beside(d.pszDll);
    }
    // The prefix is shared: a driver left in the scanner-driver category
    // would be probed by the other programs' tests.
    static void TearDownTestSuite()
    {
        for (const DRIVER& d : kDrivers) kvtest::Regsvr32Beside(d.pszDll, true);
    }

    void SetUp() override
    {
        m_pObject = std::make_unique<CObject>(*GetParam().pClsid);
        ASSERT_NE(nullptr, m_pObject->get());
        ASSERT_NE(nullptr, m_pObject->Options()) << "every driver on the kit offers its options";
    }
    void TearDown() override
    {
        for (DWORD h : m_opened) (*m_pObject)->CloseScannerSession(h, &m_dwError);
        m_pObject.reset();
    }

    IScanner* Scanner() const { return m_pObject->get(); }
    IScannerOptions* Options() const { return m_pObject->Options(); }

    DWORD Open(const std::wstring& device)
    {
        DWORD hSession = 0;
        EXPECT_EQ(S_OK, Scanner()->OpenScannerSession(const_cast<LPWSTR>(device.c_str()), 0, &hSession, &m_dwError));
        if (hSession) m_opened.push_back(hSession);
        return hSession;
    }
    DWORD OpenLocked(const std::wstring& device)
    {
        const DWORD hSession = Open(device);
        EXPECT_EQ(S_OK, Scanner()->LockScanner(hSession, 0, 10000, &m_dwError));
        return hSession;
    }
    DWORD Find(DWORD hSession, const wchar_t* pszName)
    {
        DWORD dwOption = 0;
        EXPECT_EQ(S_OK, Options()->FindOption(hSession, pszName, &dwOption)) << "option " << static_cast<char>(pszName[0]);
        return dwOption;
    }
    // The option's value for dpi: fixed point where the option is.
    LONG DpiValue(DWORD hSession, DWORD dwOption, WORD wDpi)
    {
        KVOPT_DESCRIPTOR d{};
        EXPECT_EQ(S_OK, Options()->GetOptionDescriptor(hSession, dwOption, &d));
        return d.dwType == KVOPT_TYPE_FIXED ? static_cast<LONG>(wDpi) * KVOPT_FIXED_ONE : wDpi;
    }
    HRESULT SetResolution(DWORD hSession, WORD wDpi)
    {
        const DWORD dwOption = Find(hSession, L"resolution");
        LONG l = DpiValue(hSession, dwOption, wDpi);
        DWORD dwInfo = 0;
        return Options()->SetOptionValue(hSession, dwOption, 1, &l, &dwInfo);
    }
    // The page a fresh session gives for a record.
    BUFFER_INFO PageOf(SCANNER_PARAMETERS record)
    {
        const DWORD hSession = Open(GetParam().device());
        BUFFER_INFO buffer{};
        EXPECT_EQ(S_OK, Scanner()->GetBufferInfo(hSession, &record, &buffer, &m_dwError));
        return buffer;
    }
    // Reads the page that has started to its end; its bytes.
    HRESULT ReadToEnd(DWORD hSession, std::vector<BYTE>* pPage)
    {
        pPage->clear();
        HRESULT hr = S_OK;
        std::vector<BYTE> chunk(65536);
        for (int i = 0; i < 100000 && hr == S_OK; ++i) {
            DWORD cb = 0;
            hr = Scanner()->ReadScanEx(hSession, chunk.data(), static_cast<DWORD>(chunk.size()), &cb, &m_dwError);
            pPage->insert(pPage->end(), chunk.begin(), chunk.begin() + cb);
        }
        return hr;
    }

    std::unique_ptr<CObject> m_pObject;
    std::vector<DWORD> m_opened;
    DWORD m_dwError = 0;
};

// Every call answers its status twice: as the HRESULT and as the error code.
#define EXPECT_ANSWER(hrExpected, call)                                        \
    do {                                                                       \
        m_dwError = 12345;                                                     \
        EXPECT_EQ(hrExpected, call);                                           \
        EXPECT_EQ(FAILED(hrExpected) ? static_cast<DWORD>(hrExpected) : 0u, m_dwError); \
    } while (0)

TEST_P(Contract, CallsOutOfOrderAndOnHandlesNotOpenAreRefused)
{
    const DRIVER& d = GetParam();
    SCANNER_PARAMETERS record = d.record;
    BYTE ab[64];
    DWORD cb = 0;
    const DWORD hSession = Open(d.device());
    ASSERT_NE(0u, hSession);
    // Without the lock a scan never starts, a record or none.
    EXPECT_ANSWER(HRESULT_FROM_WIN32(ERROR_NOT_LOCKED), Scanner()->StartScan(hSession, &m_dwError));
    EXPECT_ANSWER(HRESULT_FROM_WIN32(ERROR_NOT_LOCKED), Scanner()->UnlockScanner(hSession, &m_dwError));
    ASSERT_EQ(S_OK, Scanner()->LockScanner(hSession, 0, 10000, &m_dwError));
    EXPECT_ANSWER(S_OK, Scanner()->LockScanner(hSession, 0, 0, &m_dwError));
    // Locked, but no record: the page is not known.
    EXPECT_ANSWER(HRESULT_FROM_WIN32(ERROR_NOT_READY), Scanner()->StartScan(hSession, &m_dwError));
    // No page started: nothing to read, and ReadScan's buffer is zeroed.
    EXPECT_ANSWER(HRESULT_FROM_WIN32(ERROR_NOT_READY), Scanner()->ReadScanEx(hSession, ab, sizeof(ab), &cb, &m_dwError));
    EXPECT_EQ(0u, cb);
    memset(ab, 0xAA, sizeof(ab));
    EXPECT_ANSWER(HRESULT_FROM_WIN32(ERROR_NOT_READY), Scanner()->ReadScan(hSession, ab, sizeof(ab), &m_dwError));
    EXPECT_EQ(std::vector<BYTE>(sizeof(ab), 0), std::vector<BYTE>(ab, ab + sizeof(ab)));
    EXPECT_ANSWER(S_OK, Scanner()->SetScannerParameters(hSession, &record, &m_dwError));
    EXPECT_ANSWER(S_OK, Scanner()->UnlockScanner(hSession, &m_dwError));
    EXPECT_ANSWER(HRESULT_FROM_WIN32(ERROR_NOT_LOCKED), Scanner()->StartScan(hSession, &m_dwError));

    // Another object's handle is no handle of this one, for every call.
    CObject other(*d.pClsid);
    SCANNER_CAPABILITIES caps{};
    BUFFER_INFO buffer{};
    DWORD cOptions = 0;
    IScanner* pOther = other.get();
    ASSERT_NE(nullptr, pOther);
    EXPECT_ANSWER(E_HANDLE, pOther->GetScannerCapabilities(hSession, &caps, &m_dwError));
    EXPECT_ANSWER(E_HANDLE, pOther->LockScanner(hSession, 0, 0, &m_dwError));
    EXPECT_ANSWER(E_HANDLE, pOther->StartScan(hSession, &m_dwError));
    EXPECT_ANSWER(E_HANDLE, pOther->CloseScannerSession(hSession, &m_dwError));
    EXPECT_EQ(E_HANDLE, other.Options()->GetOptionCount(hSession, &cOptions));
    EXPECT_ANSWER(S_OK, Scanner()->GetScannerCapabilities(hSession, &caps, &m_dwError)) ;

    // Closed, the handle is no handle at all.
    EXPECT_ANSWER(S_OK, Scanner()->CloseScannerSession(hSession, &m_dwError));
    m_opened.clear();
    const std::function<HRESULT()> calls[] = {
        [&] { return Scanner()->CloseScannerSession(hSession, &m_dwError); },
        [&] { return Scanner()->LockScanner(hSession, 0, 0, &m_dwError); },
        [&] { return Scanner()->UnlockScanner(hSession, &m_dwError); },
        [&] { return Scanner()->GetScannerCapabilities(hSession, &caps, &m_dwError); },
        [&] { return Scanner()->SetScannerParameters(hSession, &record, &m_dwError); },
        [&] { return Scanner()->GetBufferInfo(hSession, &record, &buffer, &m_dwError); },
        [&] { return Scanner()->StartScan(hSession, &m_dwError); },
        [&] { return Scanner()->ReadScanEx(hSession, ab, sizeof(ab), &cb, &m_dwError); },
        [&] { return Scanner()->StopScan(hSession, &m_dwError); },
        [&] { return Scanner()->ResetScanner(hSession, &m_dwError); },
        [&] { return Scanner()->LampOn(hSession, &m_dwError); },
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(static_cast<int>(&call - calls));
        EXPECT_ANSWER(E_HANDLE, call());
    }
    EXPECT_EQ(E_HANDLE, Options()->GetOptionCount(hSession, &cOptions));
    EXPECT_ANSWER(E_HANDLE, Scanner()->GetScannerCapabilities(0, &caps, &m_dwError));
}

TEST_P(Contract, NullPointersAreRefused)
{
    const DRIVER& d = GetParam();
    const DWORD hSession = Open(d.device());
    ASSERT_NE(0u, hSession);
    SCANNER_PARAMETERS record = d.record;
    SCANNER_CAPABILITIES caps{};
    BUFFER_INFO buffer{};
    BYTE b = 0;
    DWORD dw = 0;
    LONG l = 0;
    BSTR bstr = nullptr;
    std::wstring device = d.device();
    IScanner* s = Scanner();
    IScannerOptions* o = Options();
    const std::function<HRESULT()> calls[] = {
        [&] { return s->OpenScannerSession(device.data(), 0, nullptr, &m_dwError); },
        [&] { return s->GetScannerCapabilities(hSession, nullptr, &m_dwError); },
        [&] { return s->GetBufferInfo(hSession, nullptr, &buffer, &m_dwError); },
        [&] { return s->GetBufferInfo(hSession, &record, nullptr, &m_dwError); },
        [&] { return s->SetScannerParameters(hSession, nullptr, &m_dwError); },
        [&] { return s->GetLampStatus(hSession, nullptr, &m_dwError); },
        [&] { return s->ReadScan(hSession, nullptr, 16, &m_dwError); },
        [&] { return s->ReadScanEx(hSession, &b, 1, nullptr, &m_dwError); },
        [&] { return s->ReadScanEx(hSession, nullptr, 16, &dw, &m_dwError); },
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(static_cast<int>(&call - calls));
        EXPECT_ANSWER(E_POINTER, call());
    }
    const std::function<HRESULT()> optionCalls[] = {
        [&] { return o->GetOptionCount(hSession, nullptr); },
        [&] { return o->GetOptionDescriptor(hSession, 0, nullptr); },
        [&] { return o->GetOptionTexts(hSession, 0, nullptr, &bstr, &bstr); },
        [&] { return o->FindOption(hSession, nullptr, &dw); },
        [&] { return o->FindOption(hSession, L"resolution", nullptr); },
        [&] { return o->GetOptionWordList(hSession, 0, 4, nullptr, &dw); },
        [&] { return o->GetOptionListString(hSession, 0, 0, nullptr); },
        [&] { return o->GetOptionValue(hSession, 0, 1, nullptr, &dw); },
        [&] { return o->GetOptionValue(hSession, 0, 1, &l, nullptr); },
        [&] { return o->GetOptionString(hSession, 0, nullptr); },
        [&] { return o->SetOptionValue(hSession, 0, 1, &l, nullptr); },
        [&] { return o->SetOptionValue(hSession, 0, 1, nullptr, &dw); },
        [&] { return o->SetOptionString(hSession, 0, nullptr, &dw); },
        [&] { return o->PressOptionButton(hSession, 0, nullptr); },
        [&] { return o->SetOptionAutomatic(hSession, 0, nullptr); },
    };
    for (const auto& call : optionCalls) {
        SCOPED_TRACE(static_cast<int>(&call - optionCalls));
        EXPECT_EQ(E_POINTER, call());
    }
    // The session is untouched: it still answers.
    EXPECT_ANSWER(S_OK, s->GetScannerCapabilities(hSession, &caps, &m_dwError));
    EXPECT_EQ(S_OK, o->GetOptionCount(hSession, &dw));
    EXPECT_GT(dw, 1u);
}

// The order kvscanopt.h gives: the session, the index, the call against the
// type, settable, active, the count, the constraint; busy while a page is
// read (after the constraint: a value no scan could take is refused for
// that).  A refused set leaves *pdwInfo 0 and the option as it was.
TEST_P(Contract, OptionSetsAreRefusedInTheDocumentedOrder)
{
    const DRIVER& d = GetParam();
    const DWORD hSession = OpenLocked(d.device());
    ASSERT_NE(0u, hSession);
    IScannerOptions* o = Options();
    DWORD cOptions = 0;
    ASSERT_EQ(S_OK, o->GetOptionCount(hSession, &cOptions));
    const DWORD iResolution = Find(hSession, L"resolution");
    const DWORD iMode = Find(hSession, L"mode");
    KVOPT_DESCRIPTOR res{};
    ASSERT_EQ(S_OK, o->GetOptionDescriptor(hSession, iResolution, &res));
    // A value outside the constraint: beyond a range, or absent from a list.
    LONG lOutside = res.dwConstraint == KVOPT_CONSTRAINT_RANGE ? res.lMaximum + 1 : 7;
    LONG lGood = DpiValue(hSession, iResolution, d.wOptionDpi);
    LONG al[2] = {lGood, lGood};
    LONG lBefore = 0;
    DWORD cValues = 0;
    ASSERT_EQ(S_OK, o->GetOptionValue(hSession, iResolution, 1, &lBefore, &cValues));
    // An option settable but inactive, if the device has one.
    DWORD iInactive = 0;
    for (DWORD i = 1; i < cOptions && iInactive == 0; ++i) {
        KVOPT_DESCRIPTOR dd{};
        ASSERT_EQ(S_OK, o->GetOptionDescriptor(hSession, i, &dd));
        const bool bWords = dd.dwType <= KVOPT_TYPE_FIXED;
        const DWORD dwCaps = dd.dwCapabilities;
        if (bWords && (dwCaps & KVOPT_CAP_SETTABLE) && (dwCaps & KVOPT_CAP_READABLE) && !(dwCaps & KVOPT_CAP_ACTIVE))
            iInactive = i;
    }
    DWORD iGroup = 0;
    for (DWORD i = 1; i < cOptions && iGroup == 0; ++i) {
        KVOPT_DESCRIPTOR dd{};
        ASSERT_EQ(S_OK, o->GetOptionDescriptor(hSession, i, &dd));
        if (dd.dwType == KVOPT_TYPE_GROUP) iGroup = i;
    }

    struct {
        const char* pszCase;
        std::function<HRESULT(DWORD*)> set;
        HRESULT hr;
    } cases[] = {
        {"a session not open, any index", [&](DWORD* p) { return o->SetOptionValue(hSession + 1000, cOptions, 2, al, p); }, E_HANDLE},
        {"no such index, whatever the type", [&](DWORD* p) { return o->SetOptionString(hSession, cOptions, L"x", p); }, KVOPT_E_NO_OPTION},
        {"the count with a string: the type first", [&](DWORD* p) { return o->SetOptionString(hSession, 0, L"x", p); }, KVOPT_E_WRONG_TYPE},
        {"the count, which cannot be set", [&](DWORD* p) { return o->SetOptionValue(hSession, 0, 2, al, p); }, KVOPT_E_NOT_SETTABLE},
        {"a string option given words", [&](DWORD* p) { return o->SetOptionValue(hSession, iMode, 1, al, p); }, KVOPT_E_WRONG_TYPE},
        {"a word option given a string", [&](DWORD* p) { return o->SetOptionString(hSession, iResolution, L"75", p); }, KVOPT_E_WRONG_TYPE},
        {"a word option pressed", [&](DWORD* p) { return o->PressOptionButton(hSession, iResolution, p); }, KVOPT_E_WRONG_TYPE},
        {"two words for one", [&](DWORD* p) { return o->SetOptionValue(hSession, iResolution, 2, al, p); }, KVOPT_E_WRONG_COUNT},
        {"no words for one", [&](DWORD* p) { return o->SetOptionValue(hSession, iResolution, 0, al, p); }, KVOPT_E_WRONG_COUNT},
        {"a word outside the constraint", [&](DWORD* p) { LONG l = lOutside; return o->SetOptionValue(hSession, iResolution, 1, &l, p); }, KVOPT_E_OUT_OF_RANGE},
        {"a string outside the list", [&](DWORD* p) { return o->SetOptionString(hSession, iMode, L"no such mode", p); }, KVOPT_E_OUT_OF_RANGE},
        {"past the limit of counts", [&](DWORD* p) { return o->SetOptionValue(hSession, iResolution, KVOPT_MAX_VALUES + 1, al, p); }, E_INVALIDARG},
    };
    for (const auto& c : cases) {
        DWORD dwInfo = 99;
        EXPECT_EQ(c.hr, c.set(&dwInfo)) << c.pszCase;
        EXPECT_EQ(0u, dwInfo) << c.pszCase;
    }
    if (iGroup != 0) {
        DWORD dwInfo = 99;
        EXPECT_EQ(KVOPT_E_WRONG_TYPE, o->SetOptionValue(hSession, iGroup, 1, al, &dwInfo)) << "a group";
    }
    if (iInactive != 0) {
        // Inactive before the count.
        DWORD dwInfo = 99;
        EXPECT_EQ(KVOPT_E_INACTIVE, o->SetOptionValue(hSession, iInactive, 0, al, &dwInfo)) << "an inactive option";
        LONG l = 0;
        EXPECT_EQ(KVOPT_E_INACTIVE, o->GetOptionValue(hSession, iInactive, 1, &l, &cValues)) << "its value read";
    }
    LONG lAfter = 0;
    ASSERT_EQ(S_OK, o->GetOptionValue(hSession, iResolution, 1, &lAfter, &cValues));
    EXPECT_EQ(lBefore, lAfter) << "nothing refused changed the option";
    // Failed reads hand out no strings.
    BSTR abstr[3] = {reinterpret_cast<BSTR>(1), reinterpret_cast<BSTR>(1), reinterpret_cast<BSTR>(1)};
    EXPECT_EQ(KVOPT_E_NO_OPTION, o->GetOptionTexts(hSession, cOptions, &abstr[0], &abstr[1], &abstr[2]));
    for (BSTR bstr : abstr) EXPECT_EQ(nullptr, bstr);
    EXPECT_EQ(KVOPT_E_NO_LIST, o->GetOptionListString(hSession, 0, 0, &abstr[0]));
    EXPECT_EQ(nullptr, abstr[0]);
    EXPECT_EQ(KVOPT_E_WRONG_TYPE, o->GetOptionString(hSession, iResolution, &abstr[0]));
    EXPECT_EQ(nullptr, abstr[0]);

    // While a page is read: a valid set waits (busy), an invalid one is refused for what it is.
    SCANNER_PARAMETERS record = d.record;
    ASSERT_EQ(S_OK, Scanner()->SetScannerParameters(hSession, &record, &m_dwError));
    ASSERT_EQ(S_OK, Scanner()->StartScan(hSession, &m_dwError));
    DWORD dwInfo = 99;
    LONG l = lGood;
    EXPECT_EQ(KVOPT_E_BUSY, o->SetOptionValue(hSession, iResolution, 1, &l, &dwInfo));
    EXPECT_EQ(0u, dwInfo);
    l = lOutside;
    EXPECT_EQ(KVOPT_E_OUT_OF_RANGE, o->SetOptionValue(hSession, iResolution, 1, &l, &dwInfo));
    EXPECT_EQ(KVOPT_E_BUSY, o->SetOptionString(hSession, iMode, L"Gray", &dwInfo));
    EXPECT_EQ(S_OK, Scanner()->StopScan(hSession, &m_dwError));
}

// A record changes only the fields that differ from the record before it;
// an option set stays set until the client changes it.
TEST_P(Contract, AnOptionSetStaysSetThroughTheSameRecord)
{
    const DRIVER& d = GetParam();
    SCANNER_PARAMETERS record = d.record;
    SCANNER_PARAMETERS atOption = record;
    atOption.wXResolution = atOption.wYResolution = d.wOptionDpi;
    SCANNER_PARAMETERS other = record;
    other.wXResolution = other.wYResolution = d.wOtherDpi;
    SCANNER_PARAMETERS grey = record;
    grey.dwScanMode = kGrey;
    const BUFFER_INFO pageOption = PageOf(atOption), pageRecord = PageOf(record), pageOther = PageOf(other),
                      pageGrey = PageOf(grey);
    ASSERT_NE(pageOption.dwPixelWidth, pageRecord.dwPixelWidth) << "the two resolutions give two pages";
    ASSERT_NE(pageGrey.dwBytesPerLine, pageRecord.dwBytesPerLine);

    const DWORD hSession = OpenLocked(d.device());
    ASSERT_EQ(S_OK, Scanner()->SetScannerParameters(hSession, &record, &m_dwError));
    ASSERT_EQ(S_OK, SetResolution(hSession, d.wOptionDpi));
    DWORD dwInfo = 0;
    ASSERT_EQ(S_OK, Options()->SetOptionString(hSession, Find(hSession, L"mode"), L"Gray", &dwInfo));
    // The same record again, as SetScannerParameters and then GetBufferInfo.
    BUFFER_INFO buffer{};
    ASSERT_EQ(S_OK, Scanner()->SetScannerParameters(hSession, &record, &m_dwError));
    ASSERT_EQ(S_OK, Scanner()->GetBufferInfo(hSession, &record, &buffer, &m_dwError));
    EXPECT_EQ(pageOption.dwPixelWidth, buffer.dwPixelWidth) << "the resolution the option set";
    EXPECT_EQ(pageOption.dwPixelWidth, buffer.dwBytesPerLine) << "grey, as the option set";
    EXPECT_EQ(d.wOptionDpi, buffer.dwReserved[KVBUF_X_RESOLUTION]);
    EXPECT_EQ(d.wOptionDpi, buffer.dwReserved[KVBUF_Y_RESOLUTION]);
    // ... and the scan is that page.
    ASSERT_EQ(S_OK, Scanner()->StartScan(hSession, &m_dwError));
    ASSERT_EQ(S_OK, Scanner()->GetBufferInfo(hSession, &record, &buffer, &m_dwError));
    EXPECT_EQ(pageOption.dwPixelWidth, buffer.dwPixelWidth);
    std::vector<BYTE> page;
    EXPECT_EQ(S_FALSE, ReadToEnd(hSession, &page));
    EXPECT_EQ(size_t{buffer.dwBytesPerLine} * buffer.dwPixelHeight, page.size());
    EXPECT_EQ(S_OK, Scanner()->StopScan(hSession, &m_dwError));

    // A field that differs is taken: the resolution, and only it.
    ASSERT_EQ(S_OK, Scanner()->GetBufferInfo(hSession, &other, &buffer, &m_dwError));
    EXPECT_EQ(pageOther.dwPixelWidth, buffer.dwPixelWidth);
    EXPECT_EQ(buffer.dwPixelWidth, buffer.dwBytesPerLine) << "still grey";
    EXPECT_EQ(d.wOtherDpi, buffer.dwReserved[KVBUF_X_RESOLUTION]);
    // The mode field differs now too: colour again.
    SCANNER_PARAMETERS otherColour = other;
    otherColour.dwScanMode = kGrey;
    ASSERT_EQ(S_OK, Scanner()->GetBufferInfo(hSession, &otherColour, &buffer, &m_dwError));
    otherColour.dwScanMode = record.dwScanMode;
    ASSERT_EQ(S_OK, Scanner()->GetBufferInfo(hSession, &otherColour, &buffer, &m_dwError));
    EXPECT_EQ(3 * buffer.dwPixelWidth, buffer.dwBytesPerLine);
}

// Options set after a record reach the page the next record reports and
// the scan; reading the option back gives what was set.
TEST_P(Contract, OptionsAfterARecordReachTheScan)
{
    const DRIVER& d = GetParam();
    SCANNER_PARAMETERS record = d.record;
    SCANNER_PARAMETERS atOption = record;
    atOption.wXResolution = atOption.wYResolution = d.wOptionDpi;
    const BUFFER_INFO expected = PageOf(atOption);
    const DWORD hSession = OpenLocked(d.device());
    BUFFER_INFO buffer{};
    ASSERT_EQ(S_OK, Scanner()->GetBufferInfo(hSession, &record, &buffer, &m_dwError));
    EXPECT_EQ(d.wRecordDpi, buffer.dwReserved[KVBUF_X_RESOLUTION]);
    EXPECT_EQ(8u, buffer.dwReserved[KVBUF_BITS_PER_SAMPLE]);
    ASSERT_EQ(S_OK, SetResolution(hSession, d.wOptionDpi));
    const DWORD iResolution = Find(hSession, L"resolution");
    LONG l = 0;
    DWORD cValues = 0;
    ASSERT_EQ(S_OK, Options()->GetOptionValue(hSession, iResolution, 1, &l, &cValues));
    EXPECT_EQ(DpiValue(hSession, iResolution, d.wOptionDpi), l);
    // Straight to the scan, without another record.
    ASSERT_EQ(S_OK, Scanner()->StartScan(hSession, &m_dwError));
    ASSERT_EQ(S_OK, Scanner()->GetBufferInfo(hSession, &record, &buffer, &m_dwError));
    EXPECT_EQ(expected.dwPixelWidth, buffer.dwPixelWidth);
    EXPECT_EQ(expected.dwBytesPerLine, buffer.dwBytesPerLine);
    EXPECT_EQ(d.wOptionDpi, buffer.dwReserved[KVBUF_X_RESOLUTION]);
    std::vector<BYTE> page;
    EXPECT_EQ(S_FALSE, ReadToEnd(hSession, &page));
    EXPECT_EQ(size_t{buffer.dwBytesPerLine} * buffer.dwPixelHeight, page.size());
}

// After StartScan the record the scan started with answers the page being
// scanned; any other record waits until the page has been read (busy); the
// page reads to its size exactly, and ReadScan zeroes what it could not fill.
TEST_P(Contract, ThePageIsReportedAfterStartAndOtherRecordsWait)
{
    const DRIVER& d = GetParam();
    SCANNER_PARAMETERS record = d.record;
    SCANNER_PARAMETERS other = record;
    other.wXResolution = other.wYResolution = d.wOtherDpi;
    const DWORD hSession = OpenLocked(d.device());
    BUFFER_INFO before{}, after{};
    ASSERT_EQ(S_OK, Scanner()->GetBufferInfo(hSession, &record, &before, &m_dwError));
    ASSERT_EQ(S_OK, Scanner()->StartScan(hSession, &m_dwError));
    ASSERT_EQ(S_OK, Scanner()->GetBufferInfo(hSession, &record, &after, &m_dwError));
    EXPECT_GT(after.dwPixelWidth, 0u);
    EXPECT_GT(after.dwPixelHeight, 0u);
    EXPECT_EQ(3 * after.dwPixelWidth, after.dwBytesPerLine);
    EXPECT_EQ(8u, after.dwReserved[KVBUF_BITS_PER_SAMPLE]);
    EXPECT_EQ(d.wRecordDpi, after.dwReserved[KVBUF_X_RESOLUTION]);
    EXPECT_EQ(d.wRecordDpi, after.dwReserved[KVBUF_Y_RESOLUTION]);
    BUFFER_INFO busy{};
    EXPECT_ANSWER(HRESULT_FROM_WIN32(ERROR_BUSY), Scanner()->SetScannerParameters(hSession, &other, &m_dwError));
    EXPECT_ANSWER(HRESULT_FROM_WIN32(ERROR_BUSY), Scanner()->GetBufferInfo(hSession, &other, &busy, &m_dwError));
    // ReadScan fills its buffer whole until the page ends, then zeroes the rest.
    const size_t cbPage = size_t{after.dwBytesPerLine} * after.dwPixelHeight;
    const DWORD cbChunk = static_cast<DWORD>(cbPage / 3 + 1);
    std::vector<BYTE> chunk(cbChunk);
    size_t cbSeen = 0;
    HRESULT hr = S_OK;
    for (int i = 0; i < 3; ++i) {
        memset(chunk.data(), 0xAA, chunk.size());
        hr = Scanner()->ReadScan(hSession, chunk.data(), cbChunk, &m_dwError);
        ASSERT_EQ(S_OK, hr) << "read " << i;
        cbSeen += cbChunk;
    }
    const size_t cbLast = cbPage - 2 * size_t{cbChunk};
    EXPECT_EQ(std::vector<BYTE>(chunk.size() - cbLast, 0), std::vector<BYTE>(chunk.begin() + cbLast, chunk.end()));
    EXPECT_EQ(S_FALSE, Scanner()->ReadScan(hSession, chunk.data(), cbChunk, &m_dwError));
    // The page read to its end: its own record still describes it, another is taken.
    ASSERT_EQ(S_OK, Scanner()->GetBufferInfo(hSession, &record, &busy, &m_dwError));
    EXPECT_EQ(after.dwPixelWidth, busy.dwPixelWidth);
    EXPECT_ANSWER(S_OK, Scanner()->SetScannerParameters(hSession, &other, &m_dwError));
    EXPECT_ANSWER(S_OK, Scanner()->StopScan(hSession, &m_dwError));
    EXPECT_ANSWER(HRESULT_FROM_WIN32(ERROR_NOT_READY), Scanner()->ReadScan(hSession, chunk.data(), 1, &m_dwError));
}

// From the feeder, StartScan takes page after page until the feeder is
// empty: KVDRV_E_NO_DOCUMENTS, as the status and as the error code.
TEST_P(Contract, TheFeederGivesItsPagesThenNoDocuments)
{
    const DRIVER& d = GetParam();
    if (!d.feeder) GTEST_SKIP() << "the device has no feeder";
    SCANNER_PARAMETERS record = d.record;
    record.wScanMethod = KVSRC_FEEDER;
    const DWORD hSession = OpenLocked(d.feeder());
    SCANNER_CAPABILITIES caps{};
    ASSERT_EQ(S_OK, Scanner()->GetScannerCapabilities(hSession, &caps, &m_dwError));
    EXPECT_TRUE(caps.wPaperPath & KVSRC_PATH_FEEDER);
    ASSERT_EQ(S_OK, Scanner()->SetScannerParameters(hSession, &record, &m_dwError));
    DWORD cPages = 0;
    HRESULT hr = S_OK;
    for (; cPages < 20; ++cPages) {
        hr = Scanner()->StartScan(hSession, &m_dwError);
        if (FAILED(hr)) break;
        BUFFER_INFO buffer{};
        ASSERT_EQ(S_OK, Scanner()->GetBufferInfo(hSession, &record, &buffer, &m_dwError));
        std::vector<BYTE> page;
        ASSERT_EQ(S_FALSE, ReadToEnd(hSession, &page)) << "page " << cPages + 1;
        EXPECT_EQ(size_t{buffer.dwBytesPerLine} * buffer.dwPixelHeight, page.size());
    }
    EXPECT_EQ(KVDRV_E_NO_DOCUMENTS, hr);
    EXPECT_EQ(static_cast<DWORD>(KVDRV_E_NO_DOCUMENTS), m_dwError);
    EXPECT_EQ(d.cFeederPages, cPages);
    EXPECT_ANSWER(S_OK, Scanner()->StopScan(hSession, &m_dwError));
}

// StopScan from another thread while a reader reads: it returns at once,
// the reader's next read ends, and the session goes on.
TEST_P(Contract, StopScanFromAnotherThreadEndsTheReads)
{
    const DRIVER& d = GetParam();
    SCANNER_PARAMETERS record = d.slowRecord;
    const DWORD hSession = OpenLocked(d.device());
    if (d.slowDown) d.slowDown(Options(), hSession);
    ASSERT_EQ(S_OK, Scanner()->SetScannerParameters(hSession, &record, &m_dwError));
    ASSERT_EQ(S_OK, Scanner()->StartScan(hSession, &m_dwError));
    std::atomic<bool> bStarted{false};
    std::atomic<HRESULT> hrLast{E_PENDING};
    std::atomic<ULONGLONG> ullEnded{0};
    IScanner* pScanner = Scanner();
    std::thread reader([&] {
        std::vector<BYTE> chunk(4096);
        HRESULT hr = S_OK;
        for (int i = 0; i < 1000000 && hr == S_OK; ++i) {
            DWORD cb = 0, dwError = 0;
            hr = pScanner->ReadScanEx(hSession, chunk.data(), static_cast<DWORD>(chunk.size()), &cb, &dwError);
            bStarted = true;
        }
        hrLast = hr;
        ullEnded = ::GetTickCount64();
    });
    for (int i = 0; i < 500 && !bStarted; ++i) ::Sleep(10);
    ::Sleep(100);
    const ULONGLONG ullStop = ::GetTickCount64();
    const HRESULT hrStop = Scanner()->StopScan(hSession, &m_dwError);
    const ULONGLONG ullStopped = ::GetTickCount64();
    reader.join();
    EXPECT_EQ(S_OK, hrStop);
    EXPECT_LT(ullStopped - ullStop, 2000u);
    EXPECT_NE(S_OK, hrLast.load());
    // The reader may have read the page to its end before the stop came.
    EXPECT_LT(std::max(ullEnded.load(), ullStop) - ullStop, 2000u);
    BYTE b = 0;
    DWORD cb = 0;
    EXPECT_ANSWER(HRESULT_FROM_WIN32(ERROR_NOT_READY), Scanner()->ReadScanEx(hSession, &b, 1, &cb, &m_dwError));
    // The session goes on: another page scans.
    record = d.record;
    ASSERT_EQ(S_OK, Scanner()->SetScannerParameters(hSession, &record, &m_dwError));
    EXPECT_ANSWER(S_OK, Scanner()->UnlockScanner(hSession, &m_dwError));
}

INSTANTIATE_TEST_SUITE_P(EveryDriver, Contract, testing::ValuesIn(kDrivers),
                         [](const testing::TestParamInfo<DRIVER>& info) { return std::string(info.param.pszName); });

}  // namespace
