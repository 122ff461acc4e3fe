// The installer's registry tables as kvregtables derives them: class scripts
// through the library's registrar, the proxy file lists, the type library of
// the built DLL, the drivers, and the formatted text they end up as.

#include "installer/registry_tables.h"
#include "kvdevmgr.h"
#include "kvscanopt.h"
#include "server/registrar.h"
#include "kit/library.h"
#include "kit/registration.h"

#include <gtest/gtest.h>

#include <objbase.h>

#include <string>
#include <vector>

namespace {

// Checks the installer's registry tables by flattening a CRegTable to text rows, or looking up
// single rows, and comparing them with literals. Most tests fill a table in memory through
// SetString or one of the Add...Rows functions and never touch the registry. The type library test
// needs the built kvdevmgr.dll beside the test executable, and the module test runs real
// registrations and reads HKEY_CLASSES_ROOT back. Paths are not known while a table is built, so
// row text carries one-character marks; kMark is the module path mark as a string, and ToFormatted
// or the module test's own loop puts something real in its place.
const std::wstring kMark(1, kModulePathMark);

using kvtest::Braced;

// One row as "key|name|kind|data", kinds s (string), d (dword), k (key only).
std::vector<std::wstring> Rows(const CRegTable& table)
{
    // The table's order is kept, so a comparison with these strings checks the order of rows as
    // well as their content.
    std::vector<std::wstring> rows;
    for (const CRegRow& row : table.Rows()) {
        // An unnamed default value leaves nothing between the first two bars: "A||s|x" is the
        // default of A, while "A|V|s|y" is its value V.
        std::wstring text = row.strKey + L"|" + row.strName + L"|";
        switch (row.eKind) {
        case CRegRow::EKind::String: text += L"s|" + row.strText; break;
        case CRegRow::EKind::Dword: text += L"d|" + std::to_wstring(row.dwData); break;
        case CRegRow::EKind::Key: text += L"k|"; break;
        }
        rows.push_back(text);
    }
    return rows;
}

// Compares without regard to case, as the registry does, and returns null when no row matches. The
// default name finds a key's unnamed value. The pointer refers to a row of the table, so the table
// must outlive it and stay unchanged while it is used.
const CRegRow* Find(const CRegTable& table, const std::wstring& key, const std::wstring& name = L"")
{
    for (const CRegRow& row : table.Rows())
        if (::_wcsicmp(row.strKey.c_str(), key.c_str()) == 0 && ::_wcsicmp(row.strName.c_str(), name.c_str()) == 0)
            return &row;
    return nullptr;
}

TEST(RegistryTables, ClassScriptsBecomeRows)
{
    // Each case gives a script, the expected result, the rows in order and the keys to delete at
    // install. In the first script "A = s 'x'" yields the default value of A, "val V" a named
    // value, and the nested B the key A\B with default 5 and N = 7. A NoRemove key such as CLSID
    // gets no row itself, only its subkeys do.
    const struct {
        const char* pszName;
        const char* pszScript;
        HRESULT hr;
        std::vector<std::wstring> rows;
        std::vector<std::wstring> forceRemove;
    } cases[] = {
        {"values, nested keys, both types",
         "HKCR { A = s 'x' { val V = s 'y' B = d 5 { val N = d 7 } } }",
         S_OK,
         {L"A||s|x", L"A|V|s|y", L"A\\B||d|5", L"A\\B|N|d|7"},
         {}},
        {"the module path, %% and quoted names",
         "HKCR { NoRemove CLSID { 'Key One' = s '%MODULE%,100%%' { InprocServer32 = s '%Module_Raw%' } } }",
         S_OK,
         {L"CLSID\\Key One||s|" + kMark + L",100%", L"CLSID\\Key One\\InprocServer32||s|" + kMark},
         {}},
        {"ForceRemove keys are deleted at install",
         "HKCR { NoRemove CLSID { ForceRemove {X} = s 'c' { ProgID = s 'p' } } }",
         S_OK,
         {L"CLSID\\{X}||s|c", L"CLSID\\{X}\\ProgID||s|p"},
         {L"CLSID\\{X}"}},
        {"a key without values or subkeys is a key row",
         "HKCR { NoRemove CLSID { {X} { 'Implemented Categories' { {C} } } } }",
         S_OK,
         {L"CLSID\\{X}\\Implemented Categories\\{C}||k|"},
         {}},
        {"a NoRemove key's value could not stay on uninstall",
         "HKCR { NoRemove CLSID = s 'kept' { A = s 'x' } }",
         E_NOTIMPL,
         {},
         {}},
        {"a malformed script is the registrar's refusal",
         "HKCR { A = s 'x' ",
         KV_E_REGISTRY_SCRIPT,
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        CRegTable table;
        const std::string script = c.pszScript;
        EXPECT_EQ(c.hr, AddScriptRows(script.data(), script.size(), &table));
        // A refused script is judged by its result code alone; the empty lists in those cases are
        // not compared with the table.
        if (c.hr != S_OK) continue;
        EXPECT_EQ(c.rows, Rows(table));
        EXPECT_EQ(c.forceRemove, table.ForceRemoveKeys());
    }
}

TEST(RegistryTables, LaterWritesReplaceEarlierRows)
{
    CRegTable table;
    table.SetString(L"Interface\\{I}", L"", L"proxy name");
    table.SetString(L"Interface\\{I}\\ProxyStubClsid32", L"", L"{P}");
    // Differs from the first write only in case, so it must replace that row. The row keeps its
    // first position but takes the new spelling of the key.
    table.SetString(L"INTERFACE\\{i}", L"", L"type library name");
    EXPECT_EQ((std::vector<std::wstring>{L"INTERFACE\\{i}||s|type library name",
                                         L"Interface\\{I}\\ProxyStubClsid32||s|{P}"}),
              Rows(table));

    // A replacement writes only where the table has the value.
    EXPECT_TRUE(table.ReplaceString(L"interface\\{i}\\proxystubclsid32", L"", L"{Q}"));
    // This key is only the beginning of ProxyStubClsid32, and a partial match must not count.
    EXPECT_FALSE(table.ReplaceString(L"Interface\\{I}\\ProxyStubClsid", L"", L"{Q}"));
    // The key exists here but has no value called Name, so key and value name must both match.
    EXPECT_FALSE(table.ReplaceString(L"Interface\\{I}", L"Name", L"{Q}"));
    // Two rows remain, which shows that the refused replacements added nothing; the successful one
    // took over the caller's lower-case key.
    EXPECT_EQ((std::vector<std::wstring>{L"INTERFACE\\{i}||s|type library name",
                                         L"interface\\{i}\\proxystubclsid32||s|{Q}"}),
              Rows(table));
}

TEST(RegistryTables, SharedKeysAreDroppedForTheSecondView)
{
    // Of the eight keys three survive: those below CLSID and Interface, and the type library's
    // win32 path. The version key and FLAGS go although they share the TypeLib root, and CLSIDX
    // goes because a root must match as a whole key name, not as a prefix.
    CRegTable table;
    for (const wchar_t* pszKey : {L"CLSID\\{C}", L"Interface\\{I}", L"Kvdevmgr.KVScnMgr", L"TypeLib\\{L}\\1.0",
                                  L"TypeLib\\{L}\\1.0\\0\\win32", L"TypeLib\\{L}\\1.0\\FLAGS",
                                  L"Component Categories\\{K}", L"CLSIDX\\{C}"})
        table.SetString(pszKey, L"", L"v");
    // The delete list has to be filtered along with the rows, so one key of each sort is put on
    // it: the CLSID key stays and the other is dropped.
    table.AddForceRemove(L"CLSID\\{C}");
    table.AddForceRemove(L"Kvdevmgr.KVScnMgr");
    table.DropSharedRows();
    EXPECT_EQ((std::vector<std::wstring>{L"CLSID\\{C}||s|v", L"Interface\\{I}||s|v",
                                         L"TypeLib\\{L}\\1.0\\0\\win32||s|v"}),
              Rows(table));
    EXPECT_EQ(std::vector<std::wstring>{L"CLSID\\{C}"}, table.ForceRemoveKeys());
}

TEST(RegistryTables, FormattedTextEscapesBracketsAndPlacesReferences)
{
    // Windows Installer reads square brackets in formatted text as references, so a literal one is
    // written as an escape: a[b]c becomes a[\[]b[\]]c. Text that merely looks like a property is
    // escaped too, while the references put in for the marks keep their brackets. Curly braces
    // pass through unchanged.
    const struct {
        std::wstring text;
        std::wstring formatted;
    } cases[] = {
        {L"plain {GUID} text", L"plain {GUID} text"},
        {L"a[b]c", L"a[\\[]b[\\]]c"},
        {L"[ProgramFilesFolder]", L"[\\[]ProgramFilesFolder[\\]]"},
        {kMark, L"[#kvdevmgr32]"},
        {std::wstring(1, kModuleFolderMark) + L"\\help", L"[ProgramFilesFolder]kvdevmgr\\help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(c.text));
        EXPECT_EQ(c.formatted, ToFormatted(c.text, L"[#kvdevmgr32]", L"[ProgramFilesFolder]kvdevmgr"));
    }
}

TEST(RegistryTables, EveryInterfaceOfTheContractNamesTheProxyClass)
{
    CRegTable table;
    ASSERT_EQ(S_OK, AddProxyRows(&table));
    // The proxy class shares its GUID with the IScannerClassFactory interface, so the same text
    // appears below both Interface and CLSID.
    const std::wstring proxyClass = Braced(IID_IScannerClassFactory);
    const IID* interfaces[] = {&IID_IScanner,   &IID_IScannerClassFactory, &IID_IKVScnMgr,  &IID_IKVScnMgr2,
                               &IID_IKVScnMgr3, &IID_IKVScnMgr4,           &IID_IKVScnMgr5, &IID_IKVScnMgr6,
                               &IID_IKVScnMgr7, &IID_IKVMXMgr};
    for (const IID* piid : interfaces) {
        const std::wstring key = L"Interface\\" + Braced(*piid);
        SCOPED_TRACE(testing::Message() << "key " << testing::PrintToString(key));
        ASSERT_NE(nullptr, Find(table, key));
        const CRegRow* pStub = Find(table, key + L"\\ProxyStubClsid32");
        ASSERT_NE(nullptr, pStub);
        EXPECT_EQ(proxyClass, pStub->strText);
        const CRegRow* pCount = Find(table, key + L"\\NumMethods");
        ASSERT_NE(nullptr, pCount);
        // Every COM interface has at least the three methods of IUnknown.
        EXPECT_GE(std::stoul(pCount->strText), 3u);
    }
    // Ten interfaces with three rows each (name, proxy class, method count) and three further rows
    // make 33. An interface added to the tables but not to the list above therefore fails here.
    EXPECT_EQ(std::size(interfaces) * 3 + 3, table.Rows().size());
    const CRegRow* pServer = Find(table, L"CLSID\\" + proxyClass + L"\\InProcServer32");
    ASSERT_NE(nullptr, pServer);
    EXPECT_EQ(kMark, pServer->strText);
}

TEST(RegistryTables, TheOptionsInterfaceNamesItsOwnProxyClass)
{
    CRegTable options;
    ASSERT_EQ(S_OK, AddOptionsProxyRows(&options));
    // kvscanoptps.dll's marshaling class is named after its interface.
    const std::wstring proxyClass = Braced(IID_IScannerOptions);
    const std::wstring key = L"Interface\\" + proxyClass;
    // The whole table is compared in order, so a change in the interface's method count, stored as
    // the string 15, shows up here.
    EXPECT_EQ((std::vector<std::wstring>{key + L"||s|IScannerOptions", key + L"\\ProxyStubClsid32||s|" + proxyClass,
                                         key + L"\\NumMethods||s|15", L"CLSID\\" + proxyClass + L"||s|PSFactoryBuffer",
                                         L"CLSID\\" + proxyClass + L"\\InProcServer32||s|" + kMark,
                                         L"CLSID\\" + proxyClass + L"\\InProcServer32|ThreadingModel|s|Both"}),
              Rows(options));
    // The library's marshaling code leaves the interface to it.
    CRegTable library;
    ASSERT_EQ(S_OK, AddProxyRows(&library));
    // Searches for the GUID anywhere in the key, which covers both an Interface and a CLSID entry.
    for (const CRegRow& row : library.Rows()) EXPECT_EQ(std::wstring::npos, row.strKey.find(proxyClass)) << row.strKey.c_str();
}

TEST(RegistryTables, TypeLibraryOfTheBuiltLibrary)
{
    CRegTable table;
    // The tests run beside the built library.
    ASSERT_EQ(S_OK, AddTypeLibRows(kvtest::BesideExe(L"kvdevmgr.dll").c_str(), &table));
    const std::wstring version = L"TypeLib\\" + Braced(LIBID_KVDEVMGRLib) + L"\\1.0";
    // The platform subkey follows the bitness of the test process: with 8-byte pointers win64 must
    // be present and win32 absent, otherwise the reverse.
    const CRegRow* pPath = Find(table, version + (sizeof(void*) == 8 ? L"\\0\\win64" : L"\\0\\win32"));
    ASSERT_NE(nullptr, pPath);
    EXPECT_EQ(kMark, pPath->strText);
    EXPECT_EQ(nullptr, Find(table, version + (sizeof(void*) == 8 ? L"\\0\\win32" : L"\\0\\win64")));
    ASSERT_NE(nullptr, Find(table, version + L"\\HELPDIR"));
    // The help directory is the module's folder, not its file, so it carries the other mark.
    EXPECT_EQ(std::wstring(1, kModuleFolderMark), Find(table, version + L"\\HELPDIR")->strText);
    ASSERT_NE(nullptr, Find(table, version + L"\\FLAGS"));

    // The automation interface keeps the library's own proxy class, not the
    // automation marshaler type library registration would name.
    const std::wstring automation = L"Interface\\" + Braced(IID_IKVMXMgr);
    for (const wchar_t* pszStub : {L"\\ProxyStubClsid", L"\\ProxyStubClsid32"}) {
        const CRegRow* pStub = Find(table, automation + pszStub);
        ASSERT_NE(nullptr, pStub) << pszStub;
        EXPECT_EQ(Braced(IID_IScannerClassFactory), pStub->strText) << pszStub;
    }
    ASSERT_NE(nullptr, Find(table, automation + L"\\TypeLib", L"Version"));
    EXPECT_EQ(L"1.0", Find(table, automation + L"\\TypeLib", L"Version")->strText);
    // Interfaces that are not automation interfaces get nothing from the type library.
    EXPECT_EQ(nullptr, Find(table, L"Interface\\" + Braced(IID_IKVScnMgr)));
}

// Every row of a module's table is in the registry once the module has
// registered itself with regsvr32, the module's path where the mark stands.
TEST(RegistryTables, EachModulesRowsAreWhatItsOwnRegistrationWrites)
{
    const struct {
        const wchar_t* pszDll;
        HRESULT (*pfnAddRows)(CRegTable*) noexcept;
        size_t cRows;
    } modules[] = {
        {L"kvsample.dll", &AddSampleDriverRows, 5},
        {L"kvsane.dll", &AddSaneDriverRows, 5},
        {L"kvescl.dll", &AddEsclDriverRows, 5},
        {L"kvwsd.dll", &AddWsdDriverRows, 5},
        {L"kvscanoptps.dll", &AddOptionsProxyRows, 6},
    };
    for (const auto& m : modules) {
        SCOPED_TRACE(testing::Message() << "module " << testing::PrintToString(std::wstring(m.pszDll)));
        CRegTable table;
        ASSERT_EQ(S_OK, m.pfnAddRows(&table));
        EXPECT_EQ(m.cRows, table.Rows().size());
        // Registration has to come before the rows are looked up, since the loop below reads what
        // it wrote.
        kvtest::Regsvr32Beside(m.pszDll);
        const std::wstring path = kvtest::BesideExe(m.pszDll);
        for (const CRegRow& row : table.Rows()) {
            SCOPED_TRACE(testing::Message() << "row " << testing::PrintToString(row.strKey + L"|" + row.strName));
            HKEY hKey = nullptr;
            ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_CLASSES_ROOT, row.strKey.c_str(), 0, KEY_READ, &hKey));
            // A key row holds no value, so opening its key above is the whole check.
            if (row.eKind != CRegRow::EKind::Key) {
                DWORD dwType = 0, cb = 0;
                BYTE data[2048] = {};
                // One character less than the zeroed buffer is offered, so a string stored without
                // its terminator still ends inside the buffer.
                cb = sizeof(data) - sizeof(wchar_t);
                EXPECT_EQ(ERROR_SUCCESS, ::RegQueryValueExW(hKey, row.strName.empty() ? nullptr : row.strName.c_str(),
                                                            nullptr, &dwType, data, &cb));
                if (row.eKind == CRegRow::EKind::Dword) {
                    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), dwType);
                    EXPECT_EQ(row.dwData, *reinterpret_cast<const DWORD*>(data));
                } else {
                    EXPECT_EQ(static_cast<DWORD>(REG_SZ), dwType);
                    std::wstring expected;
                    // Expands the marks as the installed text would have them: a row of kMark
                    // alone becomes the DLL's full path, and other characters are copied.
                    for (wchar_t ch : row.strText) expected += ch == kModulePathMark ? path : std::wstring(1, ch);
                    const wchar_t* pszWritten = reinterpret_cast<const wchar_t*>(data);
                    EXPECT_EQ(0, ::_wcsicmp(expected.c_str(), pszWritten))
                        << testing::PrintToString(expected) << " written: " << testing::PrintToString(std::wstring(pszWritten));
                }
            }
            ::RegCloseKey(hKey);
        }
        kvtest::Regsvr32Beside(m.pszDll, true);
    }
}

TEST(RegistryTables, SampleDriverClassAndCategory)
{
    CRegTable table;
    ASSERT_EQ(S_OK, AddSampleDriverRows(&table));
    const std::vector<std::wstring> rows = Rows(table);
    // Stops the test before the fixed indexes below could run past the end.
    ASSERT_EQ(5u, rows.size());
    EXPECT_EQ(L"CLSID\\{86124F1E-324E-4CA2-BE52-CB4618658F8C}\\InprocServer32||s|" + kMark, rows[1]);
    // Membership in the category is expressed by the presence of this key alone, hence a key row
    // without data.
    EXPECT_EQ(L"CLSID\\{86124F1E-324E-4CA2-BE52-CB4618658F8C}\\Implemented Categories\\" +
                  Braced(CATID_ScannerDrivers) + L"||k|",
              rows[3]);
    EXPECT_EQ(L"Component Categories\\" + Braced(CATID_ScannerDrivers) + L"|409|s|Scanner drivers", rows[4]);
}

}  // namespace
