// IScannerOptions of kvsane.dll on SANE's own daemon with the test backend's
// test options (one option of every type and constraint): the descriptors
// against scanimage's account of the same backend, and one value of each
// type set as the device takes it.

#include "base/com_ptr.h"
#include "drivers/sane_network/kvsane.h"
#include "kvdevmgr.h"
#include "kvscanopt.h"
#include "sane_network/sane_fixture.h"
#include "kit/registration.h"

#include <gtest/gtest.h>

#include <oleauto.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Drives the driver's option interface through COM on a live daemon session and checks it from two
// sides. One test walks the option indexes, rebuilds from each descriptor the text scanimage
// prints, and compares it with a recorded listing parsed into a map by flag. The other sets
// options by name and reads them back, and its steps depend on the values left by earlier ones.
// The fixture opens a session for each test, and its small readers report a failed call without
// stopping the test, so a bad read shows up as a failure plus an empty or zero result.
std::string Narrow(const wchar_t* psz)
{
    std::string text;
    // A null pointer gives an empty string, which lets BSTRs be passed unchecked. Characters from
    // 0x80 up become '?', so text with accents can't be compared through this helper.
    for (; psz && *psz; ++psz) text.push_back(*psz < 0x80 ? static_cast<char>(*psz) : '?');
    return text;
}

// One option as scanimage -A describes it: the text after its flag on the
// first line ("1..1200dpi (in steps of 1) [50]"), and the group it is in.
struct SCANIMAGE_OPTION {
    std::string rest;
    std::string group;
};

// The listing is read top to bottom, and each option takes the group of the last heading above it.
// The keys keep their dashes, as FlagOf builds them. A missing file is a non-fatal failure here
// and gives an empty map, which the caller's size check then stops on.
std::map<std::string, SCANIMAGE_OPTION> ReadScanimageOptions()
{
    std::map<std::string, SCANIMAGE_OPTION> options;
    std::ifstream in(kvtest::FixtureDir() + "ref/options-A.txt");
    EXPECT_TRUE(in.good()) << "no scanimage -A output in the fixture";
    std::string line, group;
    while (std::getline(in, line)) {
        // "  Group:" headings, "    --name rest" or "    -l rest" options.
        if (line.size() > 3 && line.compare(0, 2, "  ") == 0 && line[2] != ' ' && line.back() == ':') {
            // Drops the two leading spaces and the colon: "  Geometry:" has 11 characters, so 8
            // are kept from position 2.
            group = line.substr(2, line.size() - 3);
            continue;
        }
        if (line.compare(0, 5, "    -") != 0) continue;
        const size_t ichFlag = 4;
        // The flag ends at a space or at a bracket, because a switch has no space after its name.
        // "    --preview[=(yes|no)] [no]" splits into "--preview" and "[=(yes|no)] [no]", while "
        // -l 0..200mm" leaves " 0..200mm" with its leading space. The expected texts built later
        // rely on that space.
        size_t ichEnd = line.find_first_of(" [", ichFlag);
        if (ichEnd == std::string::npos) ichEnd = line.size();
        const std::string flag = line.substr(ichFlag, ichEnd - ichFlag);
        options[flag] = {ichEnd < line.size() ? line.substr(ichEnd) : std::string(), group};
    }
    return options;
}

// The four corners of the scan area are listed under one-letter flags, so "tl-x" is looked up as
// "-l" but "mode" as "--mode".
std::string FlagOf(const std::string& name)
{
    static const std::map<std::string, std::string> shortForms = {{"tl-x", "-l"}, {"tl-y", "-t"}, {"br-x", "-x"}, {"br-y", "-y"}};
    const auto it = shortForms.find(name);
    return it != shortForms.end() ? it->second : "--" + name;
}

// The position in the table is the unit code, so the order must follow the codes. Code 0 adds no
// text, and a code past the table gives "?", which makes the comparison fail instead of reading
// out of bounds.
const char* UnitText(DWORD dwUnit)
{
    static const char* const units[] = {"", "pel", "bit", "mm", "dpi", "%", "us"};
    return dwUnit < 7 ? units[dwUnit] : "?";
}

// The stream drops trailing zeros, so a fixed 50.0 prints as "50" and 3.25 as "3.25";
// std::to_string on a double would give "50.000000" and match nothing.
std::string Number(DWORD dwType, LONG l)
{
    if (dwType != KVOPT_TYPE_FIXED) return std::to_string(l);
    std::ostringstream text;
    text << KVOPT_FIXED_TO_DOUBLE(l);
    return text.str();
}

// The DLL is registered once for the suite, because SetUp creates the scanner by its class id. An
// ASSERT that fails in SetUp skips the test body, but TearDown still runs.
class SaneOptions : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kvtest::Regsvr32Beside(L"kvsane.dll"); }
    static void TearDownTestSuite() { kvtest::Regsvr32Beside(L"kvsane.dll", true); }

    void SetUp() override
    {
        ASSERT_EQ(S_OK, ::CoCreateInstance(CLSID_KVSaneNetworkScanner, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                           reinterpret_cast<void**>(m_scanner.put())));
        ASSERT_EQ(S_OK, m_scanner->QueryInterface(IID_IScannerOptions, reinterpret_cast<void**>(m_options.put())));
        const std::wstring name = kvtest::DeviceName("options");
        DWORD dwError = 0;
        ASSERT_EQ(S_OK, m_scanner->OpenScannerSession(const_cast<LPWSTR>(name.c_str()), 5, &m_hSession, &dwError));
    }
    void TearDown() override
    {
        DWORD dwError = 0;
        // The handle is still 0 when SetUp stopped early, and m_scanner may then be null, so the
        // check also guards the pointer.
        if (m_hSession) m_scanner->CloseScannerSession(m_hSession, &dwError);
    }

    // A name that isn't found is reported and 0 is returned, which is the index of the option
    // count; the test goes on with that index.
    DWORD Find(const wchar_t* pszName)
    {
        DWORD dwOption = 0;
        EXPECT_EQ(S_OK, m_options->FindOption(m_hSession, pszName, &dwOption)) << Narrow(pszName);
        return dwOption;
    }
    KVOPT_DESCRIPTOR Descriptor(DWORD dwOption)
    {
        KVOPT_DESCRIPTOR d{};
        EXPECT_EQ(S_OK, m_options->GetOptionDescriptor(m_hSession, dwOption, &d));
        return d;
    }
    std::vector<LONG> Value(DWORD dwOption)
    {
        // The capacity is passed in elements, not bytes. Cutting the vector to the returned count
        // lets callers compare size() with the descriptor's cValues.
        std::vector<LONG> values(KVOPT_MAX_VALUES / 4);
        DWORD cValues = 0;
        EXPECT_EQ(S_OK, m_options->GetOptionValue(m_hSession, dwOption, static_cast<DWORD>(values.size()), values.data(), &cValues));
        values.resize(cValues);
        return values;
    }
    std::string Text(DWORD dwOption)
    {
        BSTR bstr = nullptr;
        EXPECT_EQ(S_OK, m_options->GetOptionString(m_hSession, dwOption, &bstr));
        const std::string text = Narrow(bstr);
        ::SysFreeString(bstr);
        return text;
    }

    CComPtr<IScanner> m_scanner;
    CComPtr<IScannerOptions> m_options;
    // 0 stands for no open session.
    DWORD m_hSession = 0;
};

// Every option the driver hands out is one scanimage shows, with the same
// constraint, current value, capabilities and group.
TEST_F(SaneOptions, DescriptorsAgreeWithScanimage)
{
    const auto reference = ReadScanimageOptions();
    // Guards against a missing or truncated listing, which would otherwise show up as many
    // unrelated lookup failures.
    ASSERT_GT(reference.size(), 40u);
    DWORD cOptions = 0;
    ASSERT_EQ(S_OK, m_options->GetOptionCount(m_hSession, &cOptions));
    // The count includes option 0 itself, so the loop below runs from 1 to cOptions - 1. Adding 0u
    // makes the signed value unsigned for the comparison.
    ASSERT_EQ(cOptions, Value(0).at(0) + 0u) << "option 0 is the count";
    std::string group;
    size_t cCompared = 0;
    std::map<DWORD, int> typesSeen, constraintsSeen;
    for (DWORD i = 1; i < cOptions; ++i) {
        const KVOPT_DESCRIPTOR d = Descriptor(i);
        BSTR bstrName = nullptr, bstrTitle = nullptr, bstrDesc = nullptr;
        ASSERT_EQ(S_OK, m_options->GetOptionTexts(m_hSession, i, &bstrName, &bstrTitle, &bstrDesc));
        const std::string name = Narrow(bstrName), title = Narrow(bstrTitle), desc = Narrow(bstrDesc);
        ::SysFreeString(bstrName);
        ::SysFreeString(bstrTitle);
        ::SysFreeString(bstrDesc);
        SCOPED_TRACE(name.empty() ? title : name);
        ++typesSeen[d.dwType];
        ++constraintsSeen[d.dwConstraint];
        // A group entry carries no value and has no flag to look up. Its title becomes the
        // expected group of the options after it, until the next group entry.
        if (d.dwType == KVOPT_TYPE_GROUP) {
            group = title;
            EXPECT_EQ(0u, d.cValues);
            continue;
        }
        const auto it = reference.find(FlagOf(name));
        // Fatal, because the iterator is dereferenced on the next line.
        ASSERT_NE(reference.end(), it) << "scanimage has no " << FlagOf(name);
        const std::string& rest = it->second.rest;
        EXPECT_EQ(group, it->second.group);
        const bool bActive = (d.dwCapabilities & KVOPT_CAP_ACTIVE) != 0;
        const bool bReadable = (d.dwCapabilities & KVOPT_CAP_READABLE) != 0;
        EXPECT_EQ(!bActive, rest.find("[inactive]") != std::string::npos) << rest;
        // scanimage tags an option by the first of these that applies.
        const char* pszTag = (d.dwCapabilities & KVOPT_CAP_HARDWARE)    ? "[hardware]"
                             : !(d.dwCapabilities & KVOPT_CAP_SETTABLE) ? "[read-only]"
                             : (d.dwCapabilities & KVOPT_CAP_ADVANCED)  ? "[advanced]"
                                                                         : nullptr;
        // Checks presence and absence together: an option that is both hardware and advanced must
        // show "[hardware]" and must not show "[advanced]".
        for (const char* psz : {"[hardware]", "[read-only]", "[advanced]"})
            EXPECT_EQ(pszTag != nullptr && strcmp(pszTag, psz) == 0, rest.find(psz) != std::string::npos) << rest << " " << psz;

        // The constraint, as scanimage writes it after the flag.
        std::string expected;
        if (d.dwType == KVOPT_TYPE_BOOL) {
            expected = (d.dwCapabilities & KVOPT_CAP_AUTOMATIC) ? "[=(auto|yes|no)]" : "[=(yes|no)]";
        } else if (d.dwConstraint == KVOPT_CONSTRAINT_STRING_LIST) {
            // The first entry is led by a space and later ones by a bar, so Gray and Color give "
            // Gray|Color".
            for (DWORD e = 0; e < d.cListEntries; ++e) {
                BSTR bstr = nullptr;
                ASSERT_EQ(S_OK, m_options->GetOptionListString(m_hSession, i, e, &bstr));
                expected += (e ? "|" : " ") + Narrow(bstr);
                ::SysFreeString(bstr);
            }
        } else if (d.dwConstraint == KVOPT_CONSTRAINT_WORD_LIST) {
            std::vector<LONG> words(d.cListEntries);
            DWORD cWords = 0;
            ASSERT_EQ(S_OK, m_options->GetOptionWordList(m_hSession, i, d.cListEntries, words.data(), &cWords));
            ASSERT_EQ(d.cListEntries, cWords);
            for (DWORD e = 0; e < cWords; ++e) expected += (e ? "|" : " ") + Number(d.dwType, words[e]);
            // The unit is written once, after the last word: 1, 2 and 4 in dpi give " 1|2|4dpi".
            expected += UnitText(d.dwUnit);
        } else if (d.dwConstraint == KVOPT_CONSTRAINT_RANGE && d.dwType == KVOPT_TYPE_INT) {
            // Minimum 1, maximum 1200, unit dpi and step 1 give " 1..1200dpi (in steps of 1)". An
            // option of several values has ",..." before the step part, and a step of 0 writes no
            // step part. Fixed-point ranges leave the expected text empty and are not compared.
            expected = " " + Number(d.dwType, d.lMinimum) + ".." + Number(d.dwType, d.lMaximum) + UnitText(d.dwUnit);
            if (d.lStep) expected += (d.cValues > 1 ? ",... (in steps of " : " (in steps of ") + std::to_string(d.lStep) + ")";
        }
        if (!expected.empty()) {
            // The constraint must stand at the very start of the rest; the value and tags after it
            // are checked separately.
            EXPECT_EQ(0u, rest.find(expected)) << rest << " against " << expected;
        }

        // The current value of an active, readable option of one value.
        if (!bActive || !bReadable || d.dwType == KVOPT_TYPE_BUTTON) continue;
        std::string value;
        if (d.dwType == KVOPT_TYPE_STRING) {
            value = Text(i);
        } else if (d.cValues == 1) {
            const std::vector<LONG> words = Value(i);
            ASSERT_EQ(1u, words.size());
            value = d.dwType == KVOPT_TYPE_BOOL ? (words[0] ? "yes" : "no") : Number(d.dwType, words[0]);
        } else {
            // For several values just the number of them is checked, not their text.
            EXPECT_EQ(d.cValues, Value(i).size());
            continue;
        }
        // The brackets make the match exact: "[1]" is not found in "[16]".
        EXPECT_NE(std::string::npos, rest.find("[" + value + "]")) << rest << " against [" << value << "]";
        ++cCompared;
    }
    // Keeps the test from passing when most options were skipped by the continues above.
    EXPECT_GT(cCompared, 25u);
    // The test options bring every type and every kind of constraint.
    for (DWORD dwType = KVOPT_TYPE_BOOL; dwType <= KVOPT_TYPE_GROUP; ++dwType) EXPECT_GT(typesSeen[dwType], 0) << dwType;
    // Looking up a code that was never counted gives 0, so a missing kind fails with its number.
    for (DWORD dwKind = KVOPT_CONSTRAINT_NONE; dwKind <= KVOPT_CONSTRAINT_STRING_LIST; ++dwKind)
        EXPECT_GT(constraintsSeen[dwKind], 0) << dwKind;
}

// One option of each type set, and what the device made of it.
TEST_F(SaneOptions, EachTypeIsSetAsTheDeviceTakesIt)
{
    // The rows run in order on one session. 17 is set before 18 is refused and must still be there
    // afterwards, and the two-value attempt on "int" expects the -7 of an earlier row. Moving or
    // removing a row changes what later rows read back.
    struct {
        const wchar_t* pszName;
        std::vector<LONG> values;  // given
        HRESULT hr;
        std::vector<LONG> taken;   // read back (empty: as given)
    } words[] = {
        {L"bool-soft-select-soft-detect", {1}, S_OK, {}},
        {L"int", {-7}, S_OK, {}},
        {L"fixed", {KVOPT_FIXED_FROM_DOUBLE(3.25)}, S_OK, {}},
        {L"int-constraint-array", std::vector<LONG>(6, 9), S_OK, {}},
        {L"int-constraint-word-list", {17}, S_OK, {}},
        {L"int-constraint-word-list", {18}, KVOPT_E_OUT_OF_RANGE, {17}},
        {L"int-constraint-range", {300}, KVOPT_E_OUT_OF_RANGE, {26}},
        {L"int", {1, 2}, KVOPT_E_WRONG_COUNT, {-7}},
        {L"bool-soft-detect", {1}, KVOPT_E_NOT_SETTABLE, {0}},
        {L"mode", {1}, KVOPT_E_WRONG_TYPE, {}},
    };
    for (auto& c : words) {
        SCOPED_TRACE(Narrow(c.pszName));
        const DWORD dwOption = Find(c.pszName);
        // A copy is passed because the call may write the value the device took back into the
        // buffer.
        std::vector<LONG> given = c.values;
        // Starts at a value other than 0, so a failed call is seen to clear it.
        DWORD dwInfo = 99;
        EXPECT_EQ(c.hr, m_options->SetOptionValue(m_hSession, dwOption, static_cast<DWORD>(given.size()), given.data(), &dwInfo));
        if (FAILED(c.hr)) {
            EXPECT_EQ(0u, dwInfo);
        }
        if (c.hr == S_OK) {
            EXPECT_EQ(0u, dwInfo & KVOPT_INFO_INEXACT);
        }
        // "mode" is a string option, so its value can't be read back as words.
        if (Descriptor(dwOption).dwType != KVOPT_TYPE_STRING) {
            EXPECT_EQ(c.taken.empty() ? c.values : c.taken, Value(dwOption));
        }
    }

    // Rounded: the value written back is the one the device took.
    const DWORD dwInexact = Find(L"int-inexact");
    LONG lGiven = 43;
    DWORD dwInfo = 0;
    ASSERT_EQ(S_OK, m_options->SetOptionValue(m_hSession, dwInexact, 1, &lGiven, &dwInfo));
    EXPECT_TRUE(dwInfo & KVOPT_INFO_INEXACT);
    EXPECT_NE(43, lGiven);
    // The rounded result isn't fixed to a number; it must equal what a fresh read returns.
    EXPECT_EQ(std::vector<LONG>{lGiven}, Value(dwInexact));

    // Strings: one of the list, one outside it, and one the device reloads
    // the list for (the mode: three-pass becomes active in colour).
    const DWORD dwList = Find(L"string-constraint-string-list");
    EXPECT_EQ(S_OK, m_options->SetOptionString(m_hSession, dwList, L"Second entry", &dwInfo));
    EXPECT_EQ("Second entry", Text(dwList));
    EXPECT_EQ(KVOPT_E_OUT_OF_RANGE, m_options->SetOptionString(m_hSession, dwList, L"No such entry", &dwInfo));
    EXPECT_EQ("Second entry", Text(dwList));
    const DWORD dwString = Find(L"string");
    EXPECT_EQ(S_OK, m_options->SetOptionString(m_hSession, dwString, L"caf\u00E9 text", &dwInfo));
    BSTR bstr = nullptr;
    ASSERT_EQ(S_OK, m_options->GetOptionString(m_hSession, dwString, &bstr));
    // Compared as wide text, since Text would turn the accented letter into '?'.
    EXPECT_STREQ(L"caf\u00E9 text", bstr);
    ::SysFreeString(bstr);
    // The expected side is simply 0: three-pass must be inactive at this point, so this and the
    // refused set below have to come before the mode is changed to Color.
    EXPECT_EQ(KVOPT_CAP_ACTIVE & 0, Descriptor(Find(L"three-pass")).dwCapabilities & KVOPT_CAP_ACTIVE);
    EXPECT_EQ(KVOPT_E_INACTIVE, m_options->SetOptionValue(m_hSession, Find(L"three-pass"), 1, &lGiven, &dwInfo));
    ASSERT_EQ(S_OK, m_options->SetOptionString(m_hSession, Find(L"mode"), L"Color", &dwInfo));
    EXPECT_TRUE(dwInfo & KVOPT_INFO_RELOAD_OPTIONS);
    // The descriptor is fetched again after the reload flag, because the one read before the mode
    // change no longer describes the option.
    EXPECT_NE(0u, Descriptor(Find(L"three-pass")).dwCapabilities & KVOPT_CAP_ACTIVE);

    // A button pressed.  Automatic only where the option offers it: the
    // setting itself is shown on a scripted daemon (sane_session_tests), since
    // this system's saned ends the connection on any automatic setting.
    EXPECT_EQ(S_OK, m_options->PressOptionButton(m_hSession, Find(L"button"), &dwInfo));
    EXPECT_EQ(KVOPT_E_WRONG_TYPE, m_options->PressOptionButton(m_hSession, Find(L"int"), &dwInfo));
    EXPECT_EQ(KVOPT_E_NO_AUTOMATIC, m_options->SetOptionAutomatic(m_hSession, Find(L"int"), &dwInfo));
    EXPECT_NE(0u, Descriptor(Find(L"bool-soft-select-soft-detect-auto")).dwCapabilities & KVOPT_CAP_AUTOMATIC);

    // Names and indexes that are not there.
    DWORD dwOption = 0;
    EXPECT_EQ(KVOPT_E_NO_OPTION, m_options->FindOption(m_hSession, L"no-such-option", &dwOption));
    KVOPT_DESCRIPTOR d{};
    EXPECT_EQ(KVOPT_E_NO_OPTION, m_options->GetOptionDescriptor(m_hSession, 100000, &d));
    // The next handle value was not returned to this test, so it stands for a session that isn't
    // open.
    EXPECT_EQ(E_HANDLE, m_options->GetOptionCount(m_hSession + 1, &dwOption));
}

}  // namespace
