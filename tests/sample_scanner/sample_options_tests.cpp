// The sample scanner's device options and its simulated feeder, through
// IScannerOptions and IScanner as an application uses them: once on an object
// of the test's own apartment, once on an object of a single-threaded
// apartment reached through proxies built from the registered marshaling code.

#include "drivers/sample_scanner/kvsample.h"
#include "kvscanopt.h"
#include "kit/apartment.h"
#include "kit/library.h"
#include "kit/registration.h"

#include <gtest/gtest.h>

#include <oleauto.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Drives the sample scanner through its COM interfaces and checks the options it describes, the
// values it takes or refuses, and the pages it then delivers. The fixture registers the DLLs once,
// connects to a new object for each test, and runs each test body twice, on the object itself and
// through proxies. Tests open and lock a session, look options up by name to get their index, and
// set or read them by that index; scans follow the order parameters, StartScan, reads, StopScan.
// Outputs are often filled with junk before a call, so that one left unwritten shows up. A last
// test outside the fixture removes one registration to show which DLL supplies the proxy for the
// options.
const wchar_t kDevice[] = L"\\\\.\\usbscan0";

enum class Reach { Direct, ThroughAProxy };

// Takes over the BSTR and frees it. The length comes from the BSTR itself, so embedded nulls
// survive, and a null pointer reads "(null)", which keeps it apart from an empty string in a
// comparison.
std::wstring Take(BSTR bstr)
{
    std::wstring text = bstr ? std::wstring(bstr, ::SysStringLen(bstr)) : L"(null)";
    ::SysFreeString(bstr);
    return text;
}

// For trace messages only: characters outside ASCII turn into '?', so the result is no use for
// comparing.
std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    for (wchar_t ch : text) narrow.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    return narrow;
}

SCANNER_PARAMETERS Parameters(DWORD dwMode, WORD wDpi, WORD wSource = KVSRC_DEFAULT)
{
    // The strip of the page that holds the caption, where a feeder page shows its number.
    SCANNER_PARAMETERS p{};
    p.dwScanMode = dwMode;
    // Positions and sizes are in thousandths of an inch: the length of 800 below is 80 lines at
    // 100 dpi and 40 at 50 dpi.
    p.wXResolution = p.wYResolution = wDpi;
    p.dwTop = 7000;
    p.dwWidth = kSamplePlatenWidth;
    p.dwLength = 800;
    p.wScanMethod = wSource;
    return p;
}

/// \brief A sample driver object and the interfaces the test calls it
/// through: the object itself, or proxies of an object that lives in a
/// single-threaded apartment of its own.
class SampleOptions : public testing::TestWithParam<Reach> {
protected:
    // Registration is shared by all tests of the suite, and both DLLs with marshaling code must be
    // in place before Connect asks for a proxy.
    static void SetUpTestSuite()
    {
        // kvdevmgr.dll marshals IScanner, kvscanoptps.dll IScannerOptions.
        for (const wchar_t* pszDll : {L"kvsample.dll", L"kvdevmgr.dll", L"kvscanoptps.dll"})
            kvtest::Regsvr32Beside(pszDll);
    }
    static void TearDownTestSuite()
    {
        // The second argument turns registration into removal; the order is the reverse of the
        // set-up.
        for (const wchar_t* pszDll : {L"kvscanoptps.dll", L"kvdevmgr.dll", L"kvsample.dll"})
            kvtest::Regsvr32Beside(pszDll, true);
    }

    // An ASSERT inside Connect only returns from Connect. The fatal failure it records makes
    // googletest skip the test body, so the bodies use m_pScanner and m_pOptions without checking
    // them.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(Connect(GetParam())); }

    void TearDown() override
    {
        // Runs even when Connect stopped halfway, hence the null checks. The test's own references
        // go first; the object behind the proxies is then released on the thread of the apartment
        // it was created in, as COM requires for a single-threaded apartment.
        if (m_pOptions) m_pOptions->Release();
        if (m_pScanner) m_pScanner->Release();
        if (m_pObject) m_sta.Run([&] { m_pObject->Release(); });
    }

    // Leaves m_pScanner and m_pOptions usable from the test's thread. For a proxy the object is
    // created and marshaled inside m_sta, then unmarshaled here; m_pObject keeps the direct
    // pointer, which must be used only inside m_sta.
    void Connect(Reach reach)
    {
        if (reach == Reach::Direct) {
            ASSERT_EQ(S_OK, ::CoCreateInstance(CLSID_KVSampleScanner, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                               reinterpret_cast<void**>(&m_pScanner)));
        } else {
            // Both start as failures, so a step that was not reached cannot pass for a success.
            // They are checked after Run because an ASSERT inside the lambda would leave only the
            // lambda.
            HRESULT hrCreate = E_UNEXPECTED, hrMarshal = E_UNEXPECTED;
            IStream* pStream = nullptr;
            m_sta.Run([&] {
                hrCreate = ::CoCreateInstance(CLSID_KVSampleScanner, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                              reinterpret_cast<void**>(&m_pObject));
                if (SUCCEEDED(hrCreate)) hrMarshal = ::CoMarshalInterThreadInterfaceInStream(IID_IScanner, m_pObject,
                                                                                             &pStream);
            });
            ASSERT_EQ(S_OK, hrCreate);
            ASSERT_EQ(S_OK, hrMarshal);
            // Releases the stream as well, whether or not it succeeds, so nothing here releases
            // pStream.
            ASSERT_EQ(S_OK, ::CoGetInterfaceAndReleaseStream(pStream, IID_IScanner,
                                                             reinterpret_cast<void**>(&m_pScanner)));
            ASSERT_TRUE(kvtest::IsProxy(m_pScanner));
        }
        // On a proxy this query needs marshaling code for IScannerOptions too, which comes from a
        // different DLL than the one for IScanner.
        ASSERT_EQ(S_OK, m_pScanner->QueryInterface(IID_IScannerOptions, reinterpret_cast<void**>(&m_pOptions)));
        EXPECT_EQ(reach == Reach::ThroughAProxy, kvtest::IsProxy(m_pOptions));
    }

    // Returns a session that is open and locked. Failures are recorded without stopping the test,
    // so the handle may be 0 after one.
    DWORD Open(LPCWSTR pszDevice = kDevice)
    {
        DWORD hSession = 0, dwError = 1;
        EXPECT_EQ(S_OK, m_pScanner->OpenScannerSession(const_cast<LPWSTR>(pszDevice), 1, &hSession, &dwError));
        EXPECT_EQ(S_OK, m_pScanner->LockScanner(hSession, 0, 5000, &dwError));
        return hSession;
    }

    // A failed lookup is recorded and normally gives 0, which is the index of the option count, so
    // errors that follow it may concern the wrong option.
    DWORD Find(DWORD hSession, LPCWSTR pszName)
    {
        DWORD dwOption = 0;
        EXPECT_EQ(S_OK, m_pOptions->FindOption(hSession, pszName, &dwOption)) << Narrow(pszName);
        return dwOption;
    }

    std::vector<LONG> Words(DWORD hSession, LPCWSTR pszName)
    {
        // 256 values are enough for the largest option here, the gamma table. The filler makes a
        // value that was counted but not written stand out, and the vector is then cut to the
        // count the call reported.
        std::vector<LONG> values(256, 0x5A5A5A5A);
        DWORD cValues = 0;
        EXPECT_EQ(S_OK, m_pOptions->GetOptionValue(hSession, Find(hSession, pszName), 256, values.data(), &cValues));
        values.resize(cValues);
        return values;
    }

    std::wstring String(DWORD hSession, LPCWSTR pszName)
    {
        BSTR bstr = nullptr;
        EXPECT_EQ(S_OK, m_pOptions->GetOptionString(hSession, Find(hSession, pszName), &bstr));
        return Take(bstr);
    }

    DWORD SetString(DWORD hSession, LPCWSTR pszName, LPCWSTR pszValue)
    {
        // The answer is the KVOPT_INFO flags. A call that leaves them unwritten returns 0xCC,
        // which matches no expected value; SetWord does the same.
        DWORD dwInfo = 0xCC;
        EXPECT_EQ(S_OK, m_pOptions->SetOptionString(hSession, Find(hSession, pszName), pszValue, &dwInfo));
        return dwInfo;
    }

    DWORD SetWord(DWORD hSession, LPCWSTR pszName, LONG lValue)
    {
        DWORD dwInfo = 0xCC;
        EXPECT_EQ(S_OK, m_pOptions->SetOptionValue(hSession, Find(hSession, pszName), 1, &lValue, &dwInfo));
        return dwInfo;
    }

    /// One page: StartScan's status, and when it started the page's bytes to its end.
    HRESULT ScanPage(DWORD hSession, std::vector<BYTE>* pPage, DWORD* pdwError = nullptr)
    {
        // The page is emptied first, so after a refused StartScan the caller sees no bytes of an
        // earlier page. In that case StopScan is not called, since no scan began.
        pPage->clear();
        DWORD dwError = 0;
        const HRESULT hr = m_pScanner->StartScan(hSession, &dwError);
        // Copied here because the reads and StopScan below reuse dwError; the caller gets the code
        // StartScan gave.
        if (pdwError) *pdwError = dwError;
        if (FAILED(hr)) return hr;
        BYTE buffer[8192];
        // The bound ends the test if a driver keeps answering S_OK without finishing the page;
        // 10000 reads of 8192 bytes are far more than the strips scanned here.
        for (int i = 0; i < 10000; ++i) {
            DWORD dwRead = 0;
            const HRESULT hrRead = m_pScanner->ReadScanEx(hSession, buffer, sizeof(buffer), &dwRead, &dwError);
            EXPECT_TRUE(SUCCEEDED(hrRead)) << std::hex << hrRead;
            // Appended before the status is looked at, because the read that ends a page may still
            // carry bytes.
            pPage->insert(pPage->end(), buffer, buffer + dwRead);
            if (hrRead != S_OK) break;
        }
        EXPECT_EQ(S_OK, m_pScanner->StopScan(hSession, &dwError));
        return hr;
    }

    // Members outlive TearDown, so this thread is still there when the object is released in it.
    kvtest::CApartmentThread m_sta{COINIT_APARTMENTTHREADED};
    IScanner* m_pObject = nullptr;  // the object in m_sta, when reached through proxies
    IScanner* m_pScanner = nullptr;
    IScannerOptions* m_pOptions = nullptr;
};

// What an ordinary option can do. Rows of the table below add flags to it, or take
// KVOPT_CAP_ACTIVE away.
constexpr DWORD kRW = KVOPT_CAP_SETTABLE | KVOPT_CAP_READABLE | KVOPT_CAP_ACTIVE;
// One whole unit in fixed point: -25 percent brightness is written -25 * kFixed.
constexpr LONG kFixed = KVOPT_FIXED_ONE;

}  // namespace

TEST_P(SampleOptions, DescribesEveryOptionOfTheSession)
{
    // The position of a row is the option's index, and groups take up an index too. Text sizes
    // count characters with the terminator: "Lineart" needs 7 + 1 = 8 and "ADF Duplex" 10 + 1 =
    // 11. The gamma table is 256 values of 4 bytes, 1024 in all.
    const struct {
        LPCWSTR pszName;
        DWORD dwType, dwUnit, cbSize, cValues, dwCapabilities, dwConstraint;
        LONG lMinimum, lMaximum, lStep;
        DWORD cListEntries;
    } expected[] = {
        {L"", KVOPT_TYPE_INT, KVOPT_UNIT_NONE, 4, 1, KVOPT_CAP_READABLE | KVOPT_CAP_ACTIVE, KVOPT_CONSTRAINT_NONE, 0, 0,
         0, 0},
        {L"", KVOPT_TYPE_GROUP, KVOPT_UNIT_NONE, 0, 0, 0, KVOPT_CONSTRAINT_NONE, 0, 0, 0, 0},
        {L"mode", KVOPT_TYPE_STRING, KVOPT_UNIT_NONE, 8, 1, kRW, KVOPT_CONSTRAINT_STRING_LIST, 0, 0, 0, 3},
        {L"source", KVOPT_TYPE_STRING, KVOPT_UNIT_NONE, 11, 1, kRW, KVOPT_CONSTRAINT_STRING_LIST, 0, 0, 0, 3},
        {L"resolution", KVOPT_TYPE_INT, KVOPT_UNIT_DPI, 4, 1, kRW, KVOPT_CONSTRAINT_WORD_LIST, 0, 0, 0, 8},
        {L"", KVOPT_TYPE_GROUP, KVOPT_UNIT_NONE, 0, 0, 0, KVOPT_CONSTRAINT_NONE, 0, 0, 0, 0},
        {L"brightness", KVOPT_TYPE_FIXED, KVOPT_UNIT_PERCENT, 4, 1, kRW | KVOPT_CAP_AUTOMATIC, KVOPT_CONSTRAINT_RANGE,
         -100 * kFixed, 100 * kFixed, kFixed, 0},
        // Black and white only: inactive in the colour mode a session starts in.
        {L"threshold", KVOPT_TYPE_INT, KVOPT_UNIT_NONE, 4, 1, kRW & ~KVOPT_CAP_ACTIVE, KVOPT_CONSTRAINT_RANGE, 1, 255,
         1, 0},
        {L"gamma-table", KVOPT_TYPE_INT, KVOPT_UNIT_NONE, 1024, 256, kRW | KVOPT_CAP_ADVANCED, KVOPT_CONSTRAINT_RANGE,
         0, 255, 1, 0},
        {L"", KVOPT_TYPE_GROUP, KVOPT_UNIT_NONE, 0, 0, 0, KVOPT_CONSTRAINT_NONE, 0, 0, 0, 0},
        {L"feeder-sheets", KVOPT_TYPE_INT, KVOPT_UNIT_NONE, 4, 1, kRW | KVOPT_CAP_ADVANCED, KVOPT_CONSTRAINT_RANGE, 0,
         1000, 1, 0},
        {L"load-feeder", KVOPT_TYPE_BUTTON, KVOPT_UNIT_NONE, 0, 0,
         KVOPT_CAP_SETTABLE | KVOPT_CAP_ACTIVE | KVOPT_CAP_ADVANCED, KVOPT_CONSTRAINT_NONE, 0, 0, 0, 0},
    };
    const DWORD hSession = Open();
    DWORD cOptions = 0;
    ASSERT_EQ(S_OK, m_pOptions->GetOptionCount(hSession, &cOptions));
    // Has to stop the test on a mismatch, because the loop below indexes the table with the
    // device's count.
    ASSERT_EQ(std::size(expected), cOptions);
    LONG lCount = 0;
    DWORD cValues = 0;
    EXPECT_EQ(S_OK, m_pOptions->GetOptionValue(hSession, 0, 1, &lCount, &cValues));
    EXPECT_EQ(static_cast<LONG>(cOptions), lCount) << "option 0 is the count";

    for (DWORD i = 0; i < cOptions; ++i) {
        const auto& e = expected[i];
        SCOPED_TRACE("option " + std::to_string(i) + " " + Narrow(e.pszName));
        KVOPT_DESCRIPTOR d;
        // Filled with junk so that a field the call does not set fails its comparison, even where
        // 0 is expected.
        memset(&d, 0xCC, sizeof(d));
        ASSERT_EQ(S_OK, m_pOptions->GetOptionDescriptor(hSession, i, &d));
        EXPECT_EQ(e.dwType, d.dwType);
        EXPECT_EQ(e.dwUnit, d.dwUnit);
        EXPECT_EQ(e.cbSize, d.cbSize);
        EXPECT_EQ(e.cValues, d.cValues);
        EXPECT_EQ(e.dwCapabilities, d.dwCapabilities);
        EXPECT_EQ(e.dwConstraint, d.dwConstraint);
        EXPECT_EQ(e.lMinimum, d.lMinimum);
        EXPECT_EQ(e.lMaximum, d.lMaximum);
        EXPECT_EQ(e.lStep, d.lStep);
        EXPECT_EQ(e.cListEntries, d.cListEntries);
        BSTR bstrName = nullptr, bstrTitle = nullptr, bstrDescription = nullptr;
        ASSERT_EQ(S_OK, m_pOptions->GetOptionTexts(hSession, i, &bstrName, &bstrTitle, &bstrDescription));
        ASSERT_TRUE(bstrName && bstrTitle && bstrDescription) << "empty texts are empty strings, never null";
        EXPECT_EQ(e.pszName, Take(bstrName));
        EXPECT_FALSE(Take(bstrTitle).empty());
        // Called only to free the string; a description may be empty, whereas a title may not.
        Take(bstrDescription);
        // The count and the groups have empty names, so only named options are looked up again by
        // name.
        if (e.pszName[0] != L'\0') {
            EXPECT_EQ(i, Find(hSession, e.pszName));
        }
    }

    // Room for twice the eight resolutions, so an entry too many would show up instead of being
    // cut off.
    LONG words[16];
    DWORD cWords = 0;
    ASSERT_EQ(S_OK, m_pOptions->GetOptionWordList(hSession, Find(hSession, L"resolution"), 16, words, &cWords));
    EXPECT_EQ((std::vector<LONG>{50, 75, 100, 150, 200, 300, 400, 600}), std::vector<LONG>(words, words + cWords));
    const struct {
        LPCWSTR pszOption;
        std::vector<std::wstring> entries;
        LPCWSTR pszValue;
    } lists[] = {
        {L"mode", {L"Color", L"Gray", L"Lineart"}, L"Color"},
        {L"source", {L"Flatbed", L"ADF", L"ADF Duplex"}, L"Flatbed"},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(Narrow(list.pszOption));
        const DWORD dwOption = Find(hSession, list.pszOption);
        std::vector<std::wstring> entries;
        for (DWORD i = 0; i < list.entries.size(); ++i) {
            BSTR bstr = nullptr;
            EXPECT_EQ(S_OK, m_pOptions->GetOptionListString(hSession, dwOption, i, &bstr));
            entries.push_back(Take(bstr));
        }
        EXPECT_EQ(list.entries, entries);
        // A value that is not null, to prove that the failing call clears its output. Both lists
        // have three entries, so index 3 is the first one past the end.
        BSTR bstr = reinterpret_cast<BSTR>(1);
        EXPECT_EQ(E_INVALIDARG, m_pOptions->GetOptionListString(hSession, dwOption, 3, &bstr)) << "past the end";
        EXPECT_EQ(nullptr, bstr);
        EXPECT_EQ(list.pszValue, String(hSession, list.pszOption));
    }
    EXPECT_EQ(std::vector<LONG>{kSampleDefaultResolution}, Words(hSession, L"resolution"));
    // In a new session the gamma table maps each value to itself.
    std::vector<LONG> identity(256);
    for (LONG i = 0; i < 256; ++i) identity[i] = i;
    EXPECT_EQ(identity, Words(hSession, L"gamma-table"));
}

TEST_P(SampleOptions, SetsValuesAndAnswersWhatTheDeviceMadeOfThem)
{
    // One session, each step on what the ones before left.
    enum Kind { kWords, kString, kButton, kAutomatic };
    std::vector<LONG> inverted(256);
    // 255 - i differs from i for every whole number, so each entry of the table really changes.
    for (LONG i = 0; i < 256; ++i) inverted[i] = 255 - i;
    // The order matters: the threshold can be set only because the step before chose Lineart, and
    // the repeated resolution reports no change only because the first step already set it.
    // Inexact means the device kept something other than what was given, as with 10.3 percent,
    // which becomes 10, or "gray", which becomes "Gray".
    const struct {
        const char* pszStep;
        LPCWSTR pszOption;
        Kind kind;
        std::vector<LONG> words;  // given; then what is written back and read
        LPCWSTR pszValue;         // given; then what is read
        DWORD dwInfo;
        std::vector<LONG> wordsAfter;
        LPCWSTR pszAfter;
    } steps[] = {
        {"a resolution of the list", L"resolution", kWords, {300}, nullptr, KVOPT_INFO_RELOAD_PARAMS, {300}, nullptr},
        {"the same again", L"resolution", kWords, {300}, nullptr, 0, {300}, nullptr},
        {"brightness between steps", L"brightness", kWords, {KVOPT_FIXED_FROM_DOUBLE(10.3)}, nullptr,
         KVOPT_INFO_INEXACT, {10 * kFixed}, nullptr},
        {"brightness below 0", L"brightness", kWords, {-25 * kFixed}, nullptr, 0, {-25 * kFixed}, nullptr},
        {"brightness left to the device", L"brightness", kAutomatic, {}, nullptr, 0, {0}, nullptr},
        {"black and white", L"mode", kString, {}, L"Lineart",
         KVOPT_INFO_RELOAD_OPTIONS | KVOPT_INFO_RELOAD_PARAMS, {}, L"Lineart"},
        {"the threshold, active now", L"threshold", kWords, {200}, nullptr, 0, {200}, nullptr},
        {"grey, spelt otherwise", L"mode", kString, {}, L"gray",
         KVOPT_INFO_INEXACT | KVOPT_INFO_RELOAD_OPTIONS | KVOPT_INFO_RELOAD_PARAMS, {}, L"Gray"},
        {"duplex", L"source", kString, {}, L"ADF Duplex", 0, {}, L"ADF Duplex"},
        {"a whole table", L"gamma-table", kWords, inverted, nullptr, 0, inverted, nullptr},
        {"sheets in the feeder", L"feeder-sheets", kWords, {4}, nullptr, 0, {4}, nullptr},
        {"the button", L"load-feeder", kButton, {}, nullptr, 0, {}, nullptr},
    };
    const DWORD hSession = Open();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.pszStep);
        const DWORD dwOption = Find(hSession, step.pszOption);
        DWORD dwInfo = 0xCC;
        // A copy, because SetOptionValue writes the accepted values over the ones it was given and
        // the table is const.
        std::vector<LONG> words = step.words;
        HRESULT hr = E_UNEXPECTED;
        switch (step.kind) {
        case kWords:
            hr = m_pOptions->SetOptionValue(hSession, dwOption, static_cast<DWORD>(words.size()), words.data(),
                                            &dwInfo);
            EXPECT_EQ(step.wordsAfter, words) << "written back: what the device accepted";
            break;
        case kString: hr = m_pOptions->SetOptionString(hSession, dwOption, step.pszValue, &dwInfo); break;
        case kButton: hr = m_pOptions->PressOptionButton(hSession, dwOption, &dwInfo); break;
        case kAutomatic: hr = m_pOptions->SetOptionAutomatic(hSession, dwOption, &dwInfo); break;
        }
        EXPECT_EQ(S_OK, hr);
        EXPECT_EQ(step.dwInfo, dwInfo);
        // An empty list or a null text in the table means there is nothing of that kind to read
        // back; the button has neither.
        if (!step.wordsAfter.empty()) {
            EXPECT_EQ(step.wordsAfter, Words(hSession, step.pszOption));
        }
        if (step.pszAfter) {
            EXPECT_EQ(step.pszAfter, String(hSession, step.pszOption));
        }
    }
    // The descriptor is fetched again because it follows the mode: active in Lineart, inactive
    // once the step with "gray" has run.
    KVOPT_DESCRIPTOR d{};
    ASSERT_EQ(S_OK, m_pOptions->GetOptionDescriptor(hSession, Find(hSession, L"threshold"), &d));
    EXPECT_EQ(0u, d.dwCapabilities & KVOPT_CAP_ACTIVE) << "grey again: the threshold is inactive";
}

TEST_P(SampleOptions, RefusesWhatAnOptionDoesNotTakeAndKeepsItsValue)
{
    const DWORD hSession = Open();
    // Looked up once, before any case runs. The group has no name to look up, so its case uses
    // index 1 directly.
    const DWORD dwMode = Find(hSession, L"mode"), dwResolution = Find(hSession, L"resolution"),
                dwBrightness = Find(hSession, L"brightness"), dwThreshold = Find(hSession, L"threshold"),
                dwGamma = Find(hSession, L"gamma-table"), dwButton = Find(hSession, L"load-feeder");
    IScannerOptions* p = m_pOptions;
    // Takes the words by value, which gives the call a buffer of its own to write into.
    const auto setWords = [&](DWORD h, DWORD dwOption, std::vector<LONG> words, DWORD* pdwInfo) {
        return p->SetOptionValue(h, dwOption, static_cast<DWORD>(words.size()), words.data(), pdwInfo);
    };
    const auto getWords = [&](DWORD dwOption, DWORD cMax, DWORD* pcValues) {
        std::vector<LONG> values(cMax + 1);
        return p->GetOptionValue(hSession, dwOption, cMax, values.data(), pcValues);
    };
    // Turns the returned pointer into 0 or 1, so that a string output fits the check in the loop:
    // 0 stands for a pointer that was cleared.
    const auto getString = [&](DWORD dwOption, DWORD* pdw) {
        BSTR bstr = reinterpret_cast<BSTR>(1);
        const HRESULT hr = p->GetOptionString(hSession, dwOption, &bstr);
        *pdw = bstr == nullptr ? 0 : 1;  // null on failure
        if (SUCCEEDED(hr)) ::SysFreeString(bstr);
        return hr;
    };
    const struct {
        const char* pszCase;
        HRESULT hr;
        std::function<HRESULT(DWORD*)> call;  // its DWORD output must be 0 afterwards
    } cases[] = {
        {"no such name", KVOPT_E_NO_OPTION, [&](DWORD* pdw) { return p->FindOption(hSession, L"nothing", pdw); }},
        {"a group set", KVOPT_E_WRONG_TYPE, [&](DWORD* pdw) { return setWords(hSession, 1, {1}, pdw); }},
        {"a string pressed", KVOPT_E_WRONG_TYPE, [&](DWORD* pdw) { return p->PressOptionButton(hSession, dwMode, pdw); }},
        {"a number read as a string", KVOPT_E_WRONG_TYPE, [&](DWORD* pdw) { return getString(dwResolution, pdw); }},
        {"a string read as words", KVOPT_E_WRONG_TYPE, [&](DWORD* pdw) { return getWords(dwMode, 1, pdw); }},
        {"a button read", KVOPT_E_WRONG_TYPE, [&](DWORD* pdw) { return getWords(dwButton, 1, pdw); }},
        {"the threshold in colour", KVOPT_E_INACTIVE,
         [&](DWORD* pdw) { return setWords(hSession, dwThreshold, {100}, pdw); }},
        {"the threshold read in colour", KVOPT_E_INACTIVE, [&](DWORD* pdw) { return getWords(dwThreshold, 1, pdw); }},
        {"a resolution off the list", KVOPT_E_OUT_OF_RANGE,
         [&](DWORD* pdw) { return setWords(hSession, dwResolution, {123}, pdw); }},
        {"brightness past the range", KVOPT_E_OUT_OF_RANGE,
         [&](DWORD* pdw) { return setWords(hSession, dwBrightness, {200 * kFixed}, pdw); }},
        {"a mode off the list", KVOPT_E_OUT_OF_RANGE,
         [&](DWORD* pdw) { return p->SetOptionString(hSession, dwMode, L"Sepia", pdw); }},
        {"a table with one entry out of range", KVOPT_E_OUT_OF_RANGE,
         [&](DWORD* pdw) {
             std::vector<LONG> table(256, 7);
             table[255] = 256;
             return setWords(hSession, dwGamma, table, pdw);
         }},
        {"three entries for a table", KVOPT_E_WRONG_COUNT,
         [&](DWORD* pdw) { return setWords(hSession, dwGamma, {1, 2, 3}, pdw); }},
        {"a table into a short buffer", KVOPT_E_WRONG_COUNT, [&](DWORD* pdw) { return getWords(dwGamma, 16, pdw); }},
        {"a resolution left to the device", KVOPT_E_NO_AUTOMATIC,
         [&](DWORD* pdw) { return p->SetOptionAutomatic(hSession, dwResolution, pdw); }},
        {"the words of a string list", KVOPT_E_NO_LIST,
         [&](DWORD* pdw) {
             LONG words[8];
             return p->GetOptionWordList(hSession, dwMode, 8, words, pdw);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // Starts as junk, so the 0 expected after the call shows that the failing call cleared it.
        DWORD dw = 0xCC;
        EXPECT_EQ(c.hr, c.call(&dw));
        EXPECT_EQ(0u, dw);
    }
    BSTR bstr = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(KVOPT_E_NO_LIST, p->GetOptionListString(hSession, dwResolution, 0, &bstr));
    EXPECT_EQ(nullptr, bstr);
    KVOPT_DESCRIPTOR d;
    memset(&d, 0xCC, sizeof(d));
    // The session has twelve options, numbered 0 to 11, so 12 is the first index that does not
    // exist.
    EXPECT_EQ(KVOPT_E_NO_OPTION, p->GetOptionDescriptor(hSession, 12, &d));
    // The fields are joined with OR, which gives 0 only if each of them is 0.
    EXPECT_EQ(0u, d.dwType | d.cValues | d.dwCapabilities) << "a failed call leaves a zeroed descriptor";

    // After all the refusals the session still holds the values it started with.
    EXPECT_EQ(L"Color", String(hSession, L"mode"));
    EXPECT_EQ(std::vector<LONG>{kSampleDefaultResolution}, Words(hSession, L"resolution"));
    EXPECT_EQ(std::vector<LONG>{0}, Words(hSession, L"brightness"));
    EXPECT_EQ(7, Words(hSession, L"gamma-table")[7]) << "a table refused in part is not taken in part";
}

TEST_P(SampleOptions, CountsPastTheLimitAreRefused)
{
    // Across apartments the marshaling code refuses them: the object is never called.
    const HRESULT hrExpected = GetParam() == Reach::Direct ? E_INVALIDARG : HRESULT_FROM_WIN32(RPC_X_INVALID_BOUND);
    const DWORD hSession = Open();
    const DWORD dwGamma = Find(hSession, L"gamma-table");
    // The buffer really has one element more than the limit, so the count passed is true and only
    // its size is at fault.
    std::vector<LONG> words(KVOPT_MAX_VALUES + 1, 0);
    const DWORD cTooMany = static_cast<DWORD>(words.size());
    DWORD dw = 0xCC;
    EXPECT_EQ(hrExpected, m_pOptions->GetOptionValue(hSession, dwGamma, cTooMany, words.data(), &dw));
    EXPECT_EQ(hrExpected, m_pOptions->SetOptionValue(hSession, dwGamma, cTooMany, words.data(), &dw));
    EXPECT_EQ(hrExpected,
              m_pOptions->GetOptionWordList(hSession, Find(hSession, L"resolution"), cTooMany, words.data(), &dw));
    // The refused call offered zeros, so a table that had been taken would read 0 at every index
    // instead of the index itself.
    std::vector<LONG> identity(256);
    for (LONG i = 0; i < 256; ++i) identity[i] = i;
    EXPECT_EQ(identity, Words(hSession, L"gamma-table"));
    DWORD cValues = 0;
    // The count is the room in the buffer, not the number wanted: the table returns its 256 values
    // however much larger the buffer is.
    EXPECT_EQ(S_OK, m_pOptions->GetOptionValue(hSession, dwGamma, KVOPT_MAX_VALUES, words.data(), &cValues))
        << "the limit itself is taken";
    EXPECT_EQ(256u, cValues);
}

TEST_P(SampleOptions, FeederGivesItsPagesThenAnswersNoDocuments)
{
    // The number after "feeder=" in the device name is the count of sheets, and the key is read in
    // either case. Duplex doubles it: 2 sheets give 4 pages. A name without it loads
    // kSampleFeederSheets.
    const struct {
        const char* pszCase;
        LPCWSTR pszDevice;
        WORD wSource;  // of the record
        LPCWSTR pszSourceOption;
        DWORD cPages;
    } cases[] = {
        {"the record chooses the feeder, the device name loads it", L"\\\\.\\usbscan0?feeder=3", KVSRC_FEEDER, nullptr,
         3},
        {"duplex: two pages a sheet", L"\\\\.\\usbscan0?feeder=2", KVSRC_DUPLEX, nullptr, 4},
        {"the option chooses the feeder; the record keeps it", L"\\\\.\\usbscan0?FEEDER=1", KVSRC_DEFAULT, L"ADF", 1},
        {"an empty feeder", L"\\\\.\\usbscan0?feeder=0", KVSRC_FEEDER, nullptr, 0},
        {"the default load", kDevice, KVSRC_FEEDER, nullptr, kSampleFeederSheets},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        // Each case has its own session and closes it at the end of the loop, because the feeder's
        // load comes from the name the session is opened with.
        const DWORD hSession = Open(c.pszDevice);
        DWORD dwError = 0;
        SCANNER_CAPABILITIES caps{};
        ASSERT_EQ(S_OK, m_pScanner->GetScannerCapabilities(hSession, &caps, &dwError));
        EXPECT_EQ(KVSRC_PATH_FLATBED | KVSRC_PATH_FEEDER | KVSRC_PATH_DUPLEX, caps.wPaperPath);
        // Set before the record goes in: KVSRC_DEFAULT in the record must leave the option's
        // choice standing.
        if (c.pszSourceOption) SetString(hSession, L"source", c.pszSourceOption);
        SCANNER_PARAMETERS params = Parameters(KVSAMPLE_MODE_GREY, 50, c.wSource);
        ASSERT_EQ(S_OK, m_pScanner->SetScannerParameters(hSession, &params, &dwError));
        BUFFER_INFO buffer{};
        // Gives the size each page must have, lines times bytes per line.
        ASSERT_EQ(S_OK, m_pScanner->GetBufferInfo(hSession, &params, &buffer, &dwError));

        std::vector<std::vector<BYTE>> pages;
        std::vector<BYTE> page;
        for (DWORD i = 0; i < c.cPages; ++i) {
            ASSERT_EQ(S_OK, ScanPage(hSession, &page)) << "page " << i + 1;
            EXPECT_EQ(buffer.dwBytesPerLine * buffer.dwPixelHeight, page.size());
            // Compared with all the earlier pages, not just the last one, so a number that comes
            // round again is caught too.
            for (const auto& earlier : pages) EXPECT_NE(earlier, page) << "each page names its number";
            pages.push_back(page);
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(KVDRV_E_NO_DOCUMENTS, ScanPage(hSession, &page, &dwError)) << "and stays empty";
            // The driver's error code repeats the HRESULT, cast because one type is signed and the
            // other is not.
            EXPECT_EQ(static_cast<DWORD>(KVDRV_E_NO_DOCUMENTS), dwError);
        }
        DWORD dwRead = 1;
        BYTE by;
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_READY), m_pScanner->ReadScanEx(hSession, &by, 1, &dwRead, &dwError))
            << "no page is running";

        // Loaded again by the button, the batch starts from page 1.
        DWORD dwInfo = 0xCC;
        ASSERT_EQ(S_OK, m_pOptions->PressOptionButton(hSession, Find(hSession, L"load-feeder"), &dwInfo));
        // With an empty feeder there is no first page to compare with, and pages[0] would not
        // exist.
        if (c.cPages != 0) {
            ASSERT_EQ(S_OK, ScanPage(hSession, &page));
            EXPECT_EQ(pages[0], page);
        }
        m_pScanner->CloseScannerSession(hSession, &dwError);
    }
}

TEST_P(SampleOptions, TheFlatbedNeverRunsOutAndARecordNamesOnlyKnownSources)
{
    // The feeder holds a single sheet, yet four pages follow: its load does not limit the flatbed,
    // which is the source when neither the record nor the option names another.
    const DWORD hSession = Open(L"\\\\.\\usbscan0?feeder=1");
    DWORD dwError = 0;
    SCANNER_PARAMETERS params = Parameters(KVSAMPLE_MODE_BLACK_WHITE, 50);
    ASSERT_EQ(S_OK, m_pScanner->SetScannerParameters(hSession, &params, &dwError));
    std::vector<BYTE> first, page;
    ASSERT_EQ(S_OK, ScanPage(hSession, &first));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(S_OK, ScanPage(hSession, &page));
        EXPECT_EQ(first, page) << "the platen's page carries no number";
    }
    // Values outside the known sources. Each record is refused as a whole, and the source read at
    // the end is still the flatbed.
    for (WORD wSource : {WORD(4), WORD(0xFFFF)}) {
        params.wScanMethod = wSource;
        EXPECT_EQ(E_INVALIDARG, m_pScanner->SetScannerParameters(hSession, &params, &dwError)) << wSource;
    }
    EXPECT_EQ(L"Flatbed", String(hSession, L"source"));
}

TEST_P(SampleOptions, OptionsReachTheScanAndWaitWhileItRuns)
{
    const DWORD hSession = Open();
    DWORD dwError = 0;
    // The record asks for colour at 50 dpi; the options set after it change the same settings to
    // grey at 100 dpi, and the scan must follow the options.
    SCANNER_PARAMETERS colour = Parameters(KVSAMPLE_MODE_COLOR, 50);
    ASSERT_EQ(S_OK, m_pScanner->SetScannerParameters(hSession, &colour, &dwError));
    EXPECT_EQ(KVOPT_INFO_RELOAD_OPTIONS | KVOPT_INFO_RELOAD_PARAMS, SetString(hSession, L"mode", L"Gray"));
    EXPECT_EQ(KVOPT_INFO_RELOAD_PARAMS, SetWord(hSession, L"resolution", 100));
    // The top of the range, which makes the content of the page predictable: every byte 255.
    EXPECT_EQ(0u, SetWord(hSession, L"brightness", 100 * kFixed));

    ASSERT_EQ(S_OK, m_pScanner->StartScan(hSession, &dwError));
    BUFFER_INFO buffer{};
    // Called with the colour record on purpose. By that record the strip would have 40 lines (800
    // thousandths of an inch at 50 dpi); the running page has 80, at 100 dpi.
    ASSERT_EQ(S_OK, m_pScanner->GetBufferInfo(hSession, &colour, &buffer, &dwError));
    EXPECT_EQ(850u, buffer.dwPixelWidth) << "the running page, not the record's";
    EXPECT_EQ(850u, buffer.dwBytesPerLine) << "grey: a byte a pixel";
    EXPECT_EQ(80u, buffer.dwPixelHeight);

    LONG lValue = 300;
    DWORD dwInfo = 0xCC;
    // A running scan blocks changes to options, even ones with valid values, and the refusal
    // clears the flags.
    EXPECT_EQ(KVOPT_E_BUSY, m_pOptions->SetOptionValue(hSession, Find(hSession, L"resolution"), 1, &lValue, &dwInfo));
    EXPECT_EQ(0u, dwInfo);
    EXPECT_EQ(KVOPT_E_BUSY, m_pOptions->SetOptionString(hSession, Find(hSession, L"mode"), L"Color", &dwInfo));
    EXPECT_EQ(std::vector<LONG>{100}, Words(hSession, L"resolution")) << "values can be read during a scan";

    // One byte more than the 850 * 80 = 68000 expected, so a driver that sends too much is
    // noticed.
    std::vector<BYTE> page(buffer.dwBytesPerLine * buffer.dwPixelHeight + 1);
    DWORD dwRead = 0, dwTotal = 0;
    while (dwTotal < page.size()) {
        const HRESULT hr = m_pScanner->ReadScanEx(hSession, page.data() + dwTotal,
                                                  static_cast<DWORD>(page.size()) - dwTotal, &dwRead, &dwError);
        // Added before the status is checked, as the last read may bring bytes and end the page at
        // once. Stopping at 0 bytes keeps the loop from running forever.
        dwTotal += dwRead;
        if (hr != S_OK || dwRead == 0) break;
    }
    EXPECT_EQ(page.size() - 1, dwTotal);
    page.resize(dwTotal);
    EXPECT_EQ(std::vector<BYTE>(dwTotal, 255), page) << "all the brightness there is: every pixel white";
    EXPECT_EQ(S_OK, m_pScanner->StopScan(hSession, &dwError));
    // The same change that was refused as busy now goes through, so StopScan has lifted the block.
    EXPECT_EQ(KVOPT_INFO_RELOAD_PARAMS, SetWord(hSession, L"resolution", 300)) << "the scan has ended";
}

INSTANTIATE_TEST_SUITE_P(, SampleOptions, testing::Values(Reach::Direct, Reach::ThroughAProxy),
                         [](const testing::TestParamInfo<Reach>& info) {
                             // Becomes part of each test's name, which tells the two runs apart in
                             // the results. googletest allows only letters, digits and underscores
                             // here.
                             return info.param == Reach::Direct ? std::string("Direct") : std::string("ThroughAProxy");
                         });

// Registers everything, then removes only kvscanoptps.dll, so that IScanner can still cross
// apartments while IScannerOptions cannot. It does without the fixture, whose Connect would fail
// in this state.
TEST(SampleOptionsRegistration, TheProxyOfTheOptionsComesFromItsOwnRegistration)
{
    for (const wchar_t* pszDll : {L"kvsample.dll", L"kvdevmgr.dll", L"kvscanoptps.dll"}) kvtest::Regsvr32Beside(pszDll);
    kvtest::Regsvr32Beside(L"kvscanoptps.dll", true);
    kvtest::CApartmentThread sta(COINIT_APARTMENTTHREADED);
    IScanner* pObject = nullptr;
    IStream* pStream = nullptr;
    // Stays a failure if the object cannot be created, so the one check after Run covers both
    // steps.
    HRESULT hrMarshal = E_UNEXPECTED;
    sta.Run([&] {
        if (SUCCEEDED(::CoCreateInstance(CLSID_KVSampleScanner, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                         reinterpret_cast<void**>(&pObject))))
            hrMarshal = ::CoMarshalInterThreadInterfaceInStream(IID_IScanner, pObject, &pStream);
    });
    ASSERT_EQ(S_OK, hrMarshal);
    IScanner* pScanner = nullptr;
    ASSERT_EQ(S_OK, ::CoGetInterfaceAndReleaseStream(pStream, IID_IScanner, reinterpret_cast<void**>(&pScanner)));
    IScannerOptions* pOptions = nullptr;
    EXPECT_TRUE(FAILED(pScanner->QueryInterface(IID_IScannerOptions, reinterpret_cast<void**>(&pOptions))))
        << "no proxy without kvscanoptps.dll's registration";
    EXPECT_EQ(nullptr, pOptions);

    IScannerOptions* pDirect = nullptr;
    HRESULT hrDirect = E_UNEXPECTED;
    // Asks the object directly, on its own thread. This shows that the refusal above comes from
    // the missing proxy and not from the object; the reference is released in the same apartment.
    sta.Run([&] {
        hrDirect = pObject->QueryInterface(IID_IScannerOptions, reinterpret_cast<void**>(&pDirect));
        if (pDirect) pDirect->Release();
    });
    EXPECT_EQ(S_OK, hrDirect) << "in its own apartment the object has the interface";
    // The proxy goes first, then the object on the thread that created it.
    pScanner->Release();
    sta.Run([&] { pObject->Release(); });
    // kvscanoptps.dll was already removed above, so only the other two are left.
    for (const wchar_t* pszDll : {L"kvdevmgr.dll", L"kvsample.dll"}) kvtest::Regsvr32Beside(pszDll, true);
}
