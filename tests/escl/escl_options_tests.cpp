// kvescl.dll's device options on the test scanner of many settings
// (escl_scanner.py's /options*/eSCL): what it advertises listed as options,
// values of each type set and refused, and the settings arriving in the
// ScanSettings the scanner receives; once on an object of the test's own
// apartment, once on one of a single-threaded apartment through proxies.

#include "drivers/escl/kvescl.h"
#include "escl/escl_fixture.h"
#include "kvscanopt.h"
#include "kit/apartment.h"
#include "kit/registration.h"

#include <gtest/gtest.h>

#include <oleauto.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The parameter of the suite. Direct creates the driver object on the test's own thread;
// ThroughAProxy creates it on the thread of m_sta and hands the test a marshalled pointer, so that
// each test body runs unchanged over both paths.
enum class Reach { Direct, ThroughAProxy };

// Takes ownership of the BSTR: it is freed here and must not be used afterwards. The length comes
// from SysStringLen, so a NUL inside the string is kept. A null pointer gives "(null)", which
// keeps it apart from an empty string in a comparison.
std::wstring Take(BSTR bstr)
{
    std::wstring text = bstr ? std::wstring(bstr, ::SysStringLen(bstr)) : L"(null)";
    ::SysFreeString(bstr);
    return text;
}

// Each UTF-16 unit of 0x80 and above becomes one '?', so the result is plain ASCII that can go
// into test messages and be compared with narrow literals.
std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    for (wchar_t ch : text) narrow.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
    return narrow;
}

// Millimetres in fixed point of a size in 300ths of an inch, as the driver rounds it.
LONG Mm300(LONGLONG ll300) { return static_cast<LONG>((ll300 * 254 * 65536 + 1500) / 3000); }

// Compared for equality with the descriptor's capabilities, so a flag too many fails just as a
// missing one does. Compression alone is expected to add KVOPT_CAP_ADVANCED to these.
constexpr DWORD kRW = KVOPT_CAP_SETTABLE | KVOPT_CAP_READABLE | KVOPT_CAP_ACTIVE;

// Holds one open and locked scanner session per test. SetUp connects in the way the parameter
// names, and the helpers then look options up by name anew on each call, so a test never keeps an
// option's number across a change of source.
class EsclOptions : public testing::TestWithParam<Reach> {
protected:
    // Runs once before the first test of the suite, because CoCreateInstance and the marshalling
    // in Connect find the DLLs through their registration.
    static void SetUpTestSuite()
    {
        // kvdevmgr.dll marshals IScanner, kvscanoptps.dll IScannerOptions.
        for (const wchar_t* pszDll : {L"kvescl.dll", L"kvdevmgr.dll", L"kvscanoptps.dll"})
            kvtest::Regsvr32Beside(pszDll);
    }
    // The mirror of SetUpTestSuite: the same three DLLs, the last registered first, after the last
    // test has released its objects.
    static void TearDownTestSuite()
    {
        for (const wchar_t* pszDll : {L"kvscanoptps.dll", L"kvdevmgr.dll", L"kvescl.dll"})
            kvtest::Regsvr32Beside(pszDll, true);
    }

    // The order is fixed: a pointer from Connect, then a session, then the lock on that session.
    // When an assertion stops it half way, gtest skips the test body but still calls TearDown,
    // which therefore checks what was obtained.
    void SetUp() override
    {
        // Each way of reaching the driver has its own scanner, so that the
        // ScanSettings each receives are its own.
        m_base = GetParam() == Reach::Direct ? "/optionsdirect/eSCL" : "/optionsproxy/eSCL";
        // An ASSERT inside Connect leaves only Connect. Without this wrapper SetUp would go on and
        // call OpenScannerSession through a null m_pScanner.
        ASSERT_NO_FATAL_FAILURE(Connect(GetParam()));
        DWORD dwError = 0;
        const std::wstring url = kvtest::ScannerUrl("http", m_base.c_str());
        ASSERT_EQ(S_OK, m_pScanner->OpenScannerSession(const_cast<LPWSTR>(url.c_str()), 5, &m_hSession, &dwError));
        ASSERT_EQ(S_OK, m_pScanner->LockScanner(m_hSession, 0, 5000, &dwError));
    }

    // Undoes SetUp backwards: the session is closed while m_pScanner still lives, then the
    // interfaces are released. m_pObject is a direct pointer into the other apartment, so its
    // Release has to run on that apartment's thread; in the Direct case it is null and nothing
    // runs there.
    void TearDown() override
    {
        DWORD dwError = 0;
        if (m_pScanner && m_hSession) m_pScanner->CloseScannerSession(m_hSession, &dwError);
        if (m_pOptions) m_pOptions->Release();
        if (m_pScanner) m_pScanner->Release();
        if (m_pObject) m_sta.Run([&] { m_pObject->Release(); });
    }

    // Returns void because gtest's ASSERT macros need it; success shows in m_pScanner and
    // m_pOptions being set. It leaves a raw pointer in m_pObject only when the object lives in
    // m_sta.
    void Connect(Reach reach)
    {
        if (reach == Reach::Direct) {
            ASSERT_EQ(S_OK, ::CoCreateInstance(CLSID_KVEsclScanner, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                               reinterpret_cast<void**>(&m_pScanner)));
        } else {
            // Both results start as failures. If creation fails, marshalling is skipped and
            // hrMarshal still reads E_UNEXPECTED, so neither can pass by not having run.
            HRESULT hrCreate = E_UNEXPECTED, hrMarshal = E_UNEXPECTED;
            IStream* pStream = nullptr;
            // The object belongs to the apartment of the thread that creates it, hence creation
            // and marshalling both happen on m_sta's thread. Only result codes leave the lambda:
            // an ASSERT in it would return from the lambda and not from Connect.
            m_sta.Run([&] {
                hrCreate = ::CoCreateInstance(CLSID_KVEsclScanner, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                              reinterpret_cast<void**>(&m_pObject));
                if (SUCCEEDED(hrCreate))
                    hrMarshal = ::CoMarshalInterThreadInterfaceInStream(IID_IScanner, m_pObject, &pStream);
            });
            ASSERT_EQ(S_OK, hrCreate);
            ASSERT_EQ(S_OK, hrMarshal);
            // Unmarshals on the test's thread and releases the stream as well, so pStream needs no
            // Release of its own.
            ASSERT_EQ(S_OK, ::CoGetInterfaceAndReleaseStream(pStream, IID_IScanner, reinterpret_cast<void**>(&m_pScanner)));
            // If COM handed back a direct pointer, the second run of the suite would repeat the
            // first without touching the marshalling; this makes sure that it does not.
            ASSERT_TRUE(kvtest::IsProxy(m_pScanner));
        }
        ASSERT_EQ(S_OK, m_pScanner->QueryInterface(IID_IScannerOptions, reinterpret_cast<void**>(&m_pOptions)));
        EXPECT_EQ(reach == Reach::ThroughAProxy, kvtest::IsProxy(m_pOptions));
    }

    // Uses EXPECT since an ASSERT cannot stand in a function that returns a value. An unknown name
    // is recorded as a failure and yields 0, which is the number of the option holding the count,
    // so later checks go on with that option.
    DWORD Find(LPCWSTR pszName)
    {
        DWORD dwOption = 0;
        EXPECT_EQ(S_OK, m_pOptions->FindOption(m_hSession, pszName, &dwOption)) << Narrow(pszName);
        return dwOption;
    }

    KVOPT_DESCRIPTOR Descriptor(LPCWSTR pszName)
    {
        KVOPT_DESCRIPTOR d{};
        EXPECT_EQ(S_OK, m_pOptions->GetOptionDescriptor(m_hSession, Find(pszName), &d)) << Narrow(pszName);
        return d;
    }

    /// The option's constraint and value as one line: "75..600/25 = 300",
    /// "Color|Gray = Color", "150|300 = 150".
    std::string Account(LPCWSTR pszName)
    {
        // The number is looked up again in Descriptor; both calls must come between the same two
        // changes of source, as a change may give the option another constraint.
        const DWORD dwOption = Find(pszName);
        const KVOPT_DESCRIPTOR d = Descriptor(pszName);
        std::ostringstream text;
        // At most one of the three constraint forms is printed, and an option with none gives just
        // " = value". A step of 0 appears as it is, as in "0..14149222/0 = 0" for an offset on the
        // 2550 wide platen.
        if (d.dwConstraint == KVOPT_CONSTRAINT_RANGE) text << d.lMinimum << ".." << d.lMaximum << "/" << d.lStep;
        if (d.dwConstraint == KVOPT_CONSTRAINT_WORD_LIST) {
            // Room for 64 words, more than the test scanner's lists need. The count returned must
            // agree with the one in the descriptor, so the two calls describe the same list.
            std::vector<LONG> words(64);
            DWORD cWords = 0;
            EXPECT_EQ(S_OK, m_pOptions->GetOptionWordList(m_hSession, dwOption, 64, words.data(), &cWords));
            EXPECT_EQ(d.cListEntries, cWords);
            for (DWORD i = 0; i < cWords; ++i) text << (i ? "|" : "") << words[i];
        }
        if (d.dwConstraint == KVOPT_CONSTRAINT_STRING_LIST) {
            for (DWORD i = 0; i < d.cListEntries; ++i) {
                BSTR bstr = nullptr;
                EXPECT_EQ(S_OK, m_pOptions->GetOptionListString(m_hSession, dwOption, i, &bstr));
                text << (i ? "|" : "") << Narrow(Take(bstr));
            }
            BSTR bstr = nullptr;
            // The index one past the last entry must be refused, which ties cListEntries to the
            // real end of the list.
            EXPECT_EQ(E_INVALIDARG, m_pOptions->GetOptionListString(m_hSession, dwOption, d.cListEntries, &bstr));
        }
        text << " = ";
        if (d.dwType == KVOPT_TYPE_STRING) {
            BSTR bstr = nullptr;
            EXPECT_EQ(S_OK, m_pOptions->GetOptionString(m_hSession, dwOption, &bstr));
            text << Narrow(Take(bstr));
        } else {
            // A preset that no expected account contains: a call that returned S_OK without
            // storing a value would show up in the text.
            LONG l = 0x5A5A5A5A;
            DWORD cValues = 0;
            EXPECT_EQ(S_OK, m_pOptions->GetOptionValue(m_hSession, dwOption, 1, &l, &cValues));
            EXPECT_EQ(1u, cValues);
            text << l;
        }
        return text.str();
    }

    /// SetOptionString or SetOptionValue by the option's type; *pdwInfo the flags.
    HRESULT Set(LPCWSTR pszName, LPCWSTR pszValue, DWORD* pdwInfo, LONG* plTaken = nullptr)
    {
        // The flags are preset to 0xCC below, so the caller can tell that the driver wrote them,
        // also on a refusal, where 0 is expected.
        const DWORD dwOption = Find(pszName);
        *pdwInfo = 0xCC;
        if (Descriptor(pszName).dwType == KVOPT_TYPE_STRING)
            return m_pOptions->SetOptionString(m_hSession, dwOption, pszValue, pdwInfo);
        // The text is the raw number the option takes, with no unit applied: a length in fixed
        // point is passed as "655360" for 10 mm. The variable goes in by address and plTaken, if
        // given, receives what it holds after the call.
        LONG l = _wtol(pszValue);
        const HRESULT hr = m_pOptions->SetOptionValue(m_hSession, dwOption, 1, &l, pdwInfo);
        if (plTaken) *plTaken = l;
        return hr;
    }

    /// The last ScanSettings this test's scanner received.
    std::string LastSettings() const
    {
        // The log holds the settings of both scanners, one record a line, led by the scanner's
        // base path. The key ends in a space so that only a whole path matches; later matches
        // overwrite earlier ones, and an empty string means none arrived.
        const std::string log = kvtest::ReadFixtureFile("http.settings");
        const std::string key = m_base + " ";
        std::string last;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(key, 0) == 0) last = line;
        return last;
    }

    std::string m_base;
    kvtest::CApartmentThread m_sta{COINIT_APARTMENTTHREADED};
    IScanner* m_pObject = nullptr;  // the object in m_sta, when reached through proxies
    // The object itself in the Direct case, otherwise the proxy for m_pObject. Test bodies call
    // only through this and m_pOptions, never through m_pObject.
    IScanner* m_pScanner = nullptr;
    IScannerOptions* m_pOptions = nullptr;
    // Zero stands for no session, and TearDown then closes none.
    DWORD m_hSession = 0;
};

}  // namespace

// Every setting the capabilities advertise is an option, with the platen's
// constraints and values to begin with; what is not advertised is none.
TEST_P(EsclOptions, ListsWhatTheScannerAdvertises)
{
    DWORD cOptions = 0;
    ASSERT_EQ(S_OK, m_pOptions->GetOptionCount(m_hSession, &cOptions));
    LONG lCount = 0;
    DWORD cValues = 0;
    // Option 0 is no setting: its value is the number of options, itself included, and has to
    // agree with GetOptionCount.
    ASSERT_EQ(S_OK, m_pOptions->GetOptionValue(m_hSession, 0, 1, &lCount, &cValues));
    EXPECT_EQ(static_cast<LONG>(cOptions), lCount);

    struct EXPECTED {
        LPCWSTR pszName;
        DWORD dwType, dwUnit, dwCapabilities;
        std::string account;
    };
    // The corner br-x, br-y begins at its maximum and tl-x, tl-y at 0, so the area to begin with
    // is the whole platen. Mm300(2550) is (2550 * 254 * 65536 + 1500) / 3000 = 14149222, which is
    // 215.9 mm in fixed point. With these 14 entries the count at the end comes to 1 + 14 + 3 =
    // 18.
    const EXPECTED expected[] = {
        {L"source", KVOPT_TYPE_STRING, KVOPT_UNIT_NONE, kRW, "Flatbed|ADF|ADF Duplex = Flatbed"},
        {L"mode", KVOPT_TYPE_STRING, KVOPT_UNIT_NONE, kRW, "Color|Gray = Color"},
        {L"resolution", KVOPT_TYPE_INT, KVOPT_UNIT_DPI, kRW, "75..600/25 = 300"},
        {L"intent", KVOPT_TYPE_STRING, KVOPT_UNIT_NONE, kRW, "Document|TextAndGraphic|Photo|Preview = Document"},
        {L"document-format", KVOPT_TYPE_STRING, KVOPT_UNIT_NONE, kRW, "image/png|image/jpeg = image/png"},
        {L"tl-x", KVOPT_TYPE_FIXED, KVOPT_UNIT_MM, kRW, "0.." + std::to_string(Mm300(2550)) + "/0 = 0"},
        {L"tl-y", KVOPT_TYPE_FIXED, KVOPT_UNIT_MM, kRW, "0.." + std::to_string(Mm300(3507)) + "/0 = 0"},
        {L"br-x", KVOPT_TYPE_FIXED, KVOPT_UNIT_MM, kRW,
         "0.." + std::to_string(Mm300(2550)) + "/0 = " + std::to_string(Mm300(2550))},
        {L"br-y", KVOPT_TYPE_FIXED, KVOPT_UNIT_MM, kRW,
         "0.." + std::to_string(Mm300(3507)) + "/0 = " + std::to_string(Mm300(3507))},
        {L"brightness", KVOPT_TYPE_INT, KVOPT_UNIT_NONE, kRW, "0..200/10 = 100"},
        {L"contrast", KVOPT_TYPE_INT, KVOPT_UNIT_NONE, kRW, "0..100/1 = 50"},
        {L"sharpen", KVOPT_TYPE_INT, KVOPT_UNIT_NONE, kRW, "0..5/1 = 0"},
        {L"threshold", KVOPT_TYPE_INT, KVOPT_UNIT_NONE, kRW, "0..255/1 = 128"},
        {L"compression", KVOPT_TYPE_INT, KVOPT_UNIT_NONE, kRW | KVOPT_CAP_ADVANCED, "0..100/5 = 25"},
    };
    for (const EXPECTED& e : expected) {
        SCOPED_TRACE(Narrow(e.pszName));
        const KVOPT_DESCRIPTOR d = Descriptor(e.pszName);
        EXPECT_EQ(e.dwType, d.dwType);
        EXPECT_EQ(e.dwUnit, d.dwUnit);
        EXPECT_EQ(e.dwCapabilities, d.dwCapabilities);
        EXPECT_EQ(1u, d.cValues);
        EXPECT_EQ(e.account, Account(e.pszName));
        BSTR bstrName = nullptr, bstrTitle = nullptr, bstrDescription = nullptr;
        // The three strings belong to the caller; Take frees each one in the checks that follow.
        ASSERT_EQ(S_OK, m_pOptions->GetOptionTexts(m_hSession, Find(e.pszName), &bstrName, &bstrTitle, &bstrDescription));
        EXPECT_EQ(e.pszName, Take(bstrName));
        EXPECT_FALSE(Take(bstrTitle).empty());
        EXPECT_FALSE(Take(bstrDescription).empty());
    }
    // The longest MIME type the scanner offers, with its NUL.
    EXPECT_EQ(sizeof("image/jpeg"), Descriptor(L"document-format").cbSize);
    // The scanner advertises no gamma.
    DWORD dwOption = 0;
    // An option the device lacks is reported by its name not being found, not by an inactive entry
    // in the list.
    EXPECT_EQ(KVOPT_E_NO_OPTION, m_pOptions->FindOption(m_hSession, L"gamma", &dwOption));
    // Named options and three groups, nothing else.
    EXPECT_EQ(1u + std::size(expected) + 3, cOptions);
}

// Each type set as the device takes it (rounded to its steps and to its
// 300ths of an inch), refusals that leave the value, and another source
// with constraints of its own.
TEST_P(EsclOptions, SetsValuesAndRefusesWhatTheScannerDoesNotTake)
{
    struct SET_CASE {
        LPCWSTR pszName, pszValue;
        HRESULT hr;
        DWORD dwInfo;  // on success
        std::string account;
    };
    // The driver keeps whole 300ths of an inch, so 10 mm, 655360 in fixed point, comes back as
    // Mm300(118) = 654748. The value differs from the one asked for, hence the INEXACT flag in its
    // case.
    const LONG lTen = 10 * KVOPT_FIXED_ONE;  // 118.11 300ths: 118 taken
    // The table below holds c_str() pointers into this string and the next, so both must be named
    // variables that outlive the loop.
    const std::wstring tenMm = std::to_wstring(lTen);
    // One 300th of an inch past the platen's width, the smallest excess on the driver's own grid:
    // it must be refused and not cut to the maximum.
    const std::wstring beyond = std::to_wstring(Mm300(2551));
    const std::string area = std::to_string(Mm300(2550)) + "/0 = ";
    // The cases run in order on one session and build on each other. Resolution 150 is taken; 160
    // lies 3.4 steps above 75 and falls to 150, so only INEXACT is reported as the value does not
    // change; 610 is refused and 150 stays. Brightness 55, half way between two steps, goes up to
    // 60. "gray" matches "Gray" without regard to case but counts as inexact.
    const SET_CASE cases[] = {
        {L"resolution", L"150", S_OK, KVOPT_INFO_RELOAD_PARAMS, "75..600/25 = 150"},
        {L"resolution", L"160", S_OK, KVOPT_INFO_INEXACT, "75..600/25 = 150"},
        {L"resolution", L"610", KVOPT_E_OUT_OF_RANGE, 0, "75..600/25 = 150"},
        {L"brightness", L"55", S_OK, KVOPT_INFO_INEXACT, "0..200/10 = 60"},
        {L"brightness", L"250", KVOPT_E_OUT_OF_RANGE, 0, "0..200/10 = 60"},
        {L"contrast", L"-1", KVOPT_E_OUT_OF_RANGE, 0, "0..100/1 = 50"},
        {L"mode", L"gray", S_OK, KVOPT_INFO_INEXACT | KVOPT_INFO_RELOAD_PARAMS, "Color|Gray = Gray"},
        {L"mode", L"Lineart", KVOPT_E_OUT_OF_RANGE, 0, "Color|Gray = Gray"},
        {L"intent", L"Photo", S_OK, 0, "Document|TextAndGraphic|Photo|Preview = Photo"},
        {L"intent", L"Poster", KVOPT_E_OUT_OF_RANGE, 0, "Document|TextAndGraphic|Photo|Preview = Photo"},
        {L"document-format", L"application/pdf", KVOPT_E_OUT_OF_RANGE, 0, "image/png|image/jpeg = image/png"},
        {L"document-format", L"image/jpeg", S_OK, 0, "image/png|image/jpeg = image/jpeg"},
        {L"tl-x", tenMm.c_str(), S_OK, KVOPT_INFO_INEXACT | KVOPT_INFO_RELOAD_PARAMS,
         "0.." + area + std::to_string(Mm300(118))},
        {L"br-x", beyond.c_str(), KVOPT_E_OUT_OF_RANGE, 0, "0.." + area + std::to_string(Mm300(2550))},
    };
    for (const SET_CASE& c : cases) {
        SCOPED_TRACE(Narrow(c.pszName) + "=" + Narrow(c.pszValue));
        DWORD dwInfo = 0;
        EXPECT_EQ(c.hr, Set(c.pszName, c.pszValue, &dwInfo));
        // A refused call must set the flags to 0, and the account that follows shows that it left
        // the value alone.
        EXPECT_EQ(SUCCEEDED(c.hr) ? c.dwInfo : 0u, dwInfo);
        EXPECT_EQ(c.account, Account(c.pszName));
    }

    // The refusal order of every driver is the contract table's
    // (tests/contract); what this device lacks is its own.
    DWORD dwInfo = 0;
    // Brightness is settable yet has no automatic mode, and the driver says so with a code of its
    // own.
    EXPECT_EQ(KVOPT_E_NO_AUTOMATIC, m_pOptions->SetOptionAutomatic(m_hSession, Find(L"brightness"), &dwInfo));

    // The feeder: grey only, two resolutions, one intent, PNG, a longer page.
    EXPECT_EQ(S_OK, Set(L"source", L"ADF Duplex", &dwInfo));
    // A new source changes the constraints of other options as well as the scan's parameters, so a
    // client has to read both again.
    EXPECT_EQ(DWORD{KVOPT_INFO_RELOAD_OPTIONS | KVOPT_INFO_RELOAD_PARAMS}, dwInfo);
    EXPECT_EQ("Gray = Gray", Account(L"mode"));
    // The constraint turns from a range into a list. The value was 150 before the change and is in
    // the list, so it stays; the intent Photo and the format image/jpeg are not offered by the
    // feeder and give way to Document and image/png.
    EXPECT_EQ("150|300 = 150", Account(L"resolution"));
    EXPECT_EQ("Document = Document", Account(L"intent"));
    EXPECT_EQ("image/png = image/png", Account(L"document-format"));
    // The area fits the feeder's longer page: it stays.
    EXPECT_EQ("0.." + std::to_string(Mm300(4200)) + "/0 = " + std::to_string(Mm300(3507)), Account(L"br-y"));
    // The platen's range would take 200, but a value that is not in a list is refused, not moved
    // to its nearest entry as 160 was moved to a step.
    EXPECT_EQ(KVOPT_E_OUT_OF_RANGE, Set(L"resolution", L"200", &dwInfo));
    EXPECT_EQ(KVOPT_E_OUT_OF_RANGE, Set(L"mode", L"Color", &dwInfo));
}

// The record first, options after it; the same record again keeps what the
// options chose, and the scan job carries every setting.
TEST_P(EsclOptions, SettingsReachTheScanner)
{
    SCANNER_PARAMETERS params{};
    params.dwScanMode = KVESCL_MODE_COLOR;
    params.wXResolution = params.wYResolution = 300;
    params.wScanMethod = KVESCL_SOURCE_PLATEN;
    // Sizes in the record are thousandths of an inch: 1000 is one inch, which gives 100 pixels at
    // 100 dpi and a width of 300 in the settings sent.
    params.dwWidth = params.dwLength = 1000;
    DWORD dwError = 0, dwInfo = 0;
    ASSERT_EQ(S_OK, m_pScanner->SetScannerParameters(m_hSession, &params, &dwError));
    // Each value differs from the option's initial one and lies on its steps, so its arrival in
    // the ScanSettings can come only from the option set here, unrounded.
    const struct {
        LPCWSTR pszName, pszValue;
    } settings[] = {
        {L"mode", L"Gray"},       {L"resolution", L"100"},      {L"intent", L"TextAndGraphic"},
        {L"brightness", L"120"},  {L"contrast", L"70"},         {L"sharpen", L"3"},
        {L"threshold", L"90"},    {L"compression", L"40"},      {L"document-format", L"image/jpeg"},
    };
    for (const auto& s : settings) EXPECT_EQ(S_OK, Set(s.pszName, s.pszValue, &dwInfo)) << Narrow(s.pszName);

    BUFFER_INFO buffer{};
    // params still says colour at 300 dpi. As it equals the record given before, it must not undo
    // the options; if it did, the width would be 300 pixels and not 100.
    ASSERT_EQ(S_OK, m_pScanner->GetBufferInfo(m_hSession, &params, &buffer, &dwError));
    EXPECT_EQ(100u, buffer.dwPixelWidth) << "1 inch at the option's 100 dpi";
    // One byte a pixel for grey. Colour would need 300 bytes for the same 100 pixels.
    EXPECT_EQ(100u, buffer.dwBytesPerLine) << "grey, as the option chose";
    ASSERT_EQ(S_OK, m_pScanner->StartScan(m_hSession, &dwError));
    // While the page is out, the options wait.
    EXPECT_EQ(KVOPT_E_BUSY, Set(L"brightness", L"0", &dwInfo));
    // The multiplication is done in size_t so that it does not wrap at 32 bits; the buffer holds
    // the whole page, which the single read below must fill.
    std::vector<BYTE> page(size_t{buffer.dwBytesPerLine} * buffer.dwPixelHeight);
    DWORD cbRead = 0;
    ASSERT_EQ(S_OK, m_pScanner->ReadScanEx(m_hSession, page.data(), static_cast<DWORD>(page.size()), &cbRead, &dwError));
    EXPECT_EQ(page.size(), cbRead);
    EXPECT_EQ(S_OK, m_pScanner->StopScan(m_hSession, &dwError));

    // Read only after the scan has run, as the scanner writes its record when the job is posted.
    const std::string posted = LastSettings();
    for (const char* psz :
         {"<scan:Intent>TextAndGraphic</scan:Intent>", "<scan:ColorMode>Grayscale8</scan:ColorMode>",
          "<scan:XResolution>100</scan:XResolution>", "<scan:YResolution>100</scan:YResolution>",
          "<scan:Brightness>120</scan:Brightness>", "<scan:Contrast>70</scan:Contrast>",
          "<scan:Sharpen>3</scan:Sharpen>", "<scan:Threshold>90</scan:Threshold>",
          "<scan:CompressionFactor>40</scan:CompressionFactor>", "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>",
          "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>", "<pwg:Width>300</pwg:Width>",
          "<pwg:InputSource>Platen</pwg:InputSource>"})
        EXPECT_NE(std::string::npos, posted.find(psz)) << psz << " in " << posted;
    // The device advertises no gamma, so the element must be left out altogether and not sent with
    // some default.
    EXPECT_EQ(std::string::npos, posted.find("Gamma")) << posted;

    // A record that changes the resolution takes it; the options' other
    // choices stay.
    params.wXResolution = params.wYResolution = 150;
    // The record now differs from the last one in its resolution, so 150 replaces the option's
    // 100. It still says colour, yet that has not changed since, and the grey chosen by the option
    // holds: 150 bytes a line, not 450.
    ASSERT_EQ(S_OK, m_pScanner->GetBufferInfo(m_hSession, &params, &buffer, &dwError));
    EXPECT_EQ(150u, buffer.dwPixelWidth);
    EXPECT_EQ(150u, buffer.dwBytesPerLine);
    EXPECT_EQ("75..600/25 = 150", Account(L"resolution"));
}

// The empty prefix and the names below give tests such as
// EsclOptions.SettingsReachTheScanner/Direct.
INSTANTIATE_TEST_SUITE_P(, EsclOptions, testing::Values(Reach::Direct, Reach::ThroughAProxy),
                         [](const testing::TestParamInfo<Reach>& info) {
                             // gtest needs these names to be unique and made of letters, digits
                             // and underscores.
                             return info.param == Reach::Direct ? "Direct" : "ThroughAProxy";
                         });
