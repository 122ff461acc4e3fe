// The type library carried inside kvdevmgr.dll, as LoadTypeLib reports it.

#include "kit/library.h"

#include <gtest/gtest.h>
#include <oaidl.h>

#include <map>
#include <string>

namespace {

// The library is loaded once for the suite and shared through s_pLib, so tests only read it. Type
// infos, attributes and variable descriptions are taken and given back inside each test.
class TypeLib : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // REGKIND_NONE loads the library without registering it, so the run leaves the machine's
        // type library registrations alone.
        ASSERT_EQ(S_OK, ::LoadTypeLibEx(kvtest::BesideExe(L"kvdevmgr.dll").c_str(), REGKIND_NONE, &s_pLib));
    }
    static void TearDownTestSuite()
    {
        // The pointer is still null when the load failed, so it is checked before the release.
        if (s_pLib) s_pLib->Release();
        s_pLib = nullptr;
    }

    // Finds a type by name; fails the test when it is missing.
    static ITypeInfo* Find(const wchar_t* pszName)
    {
        for (UINT i = 0, n = s_pLib->GetTypeInfoCount(); i < n; ++i) {
            BSTR bstrName = nullptr;
            s_pLib->GetDocumentation(static_cast<INT>(i), &bstrName, nullptr, nullptr, nullptr);
            // The comparison result is kept in a flag because the string is freed before the match
            // is acted on.
            const bool bMatch = bstrName && wcscmp(bstrName, pszName) == 0;
            ::SysFreeString(bstrName);
            ITypeInfo* pInfo = nullptr;
            // GetTypeInfo hands over a reference, so the caller of Find must release the result.
            if (bMatch && SUCCEEDED(s_pLib->GetTypeInfo(i, &pInfo))) return pInfo;
        }
        // ADD_FAILURE records the failure but does not stop the test, so callers assert that the
        // result is not null before they use it.
        ADD_FAILURE() << "type not in the library: " << testing::PrintToString(std::wstring(pszName));
        return nullptr;
    }

    static std::wstring HelpString(ITypeInfo* pInfo)
    {
        BSTR bstrDoc = nullptr;
        // MEMBERID_NIL asks for the documentation of the type itself instead of one of its
        // members.
        pInfo->GetDocumentation(MEMBERID_NIL, nullptr, &bstrDoc, nullptr, nullptr);
        // A missing help string comes back as a null BSTR, which std::wstring cannot be built
        // from, so it is turned into an empty string.
        std::wstring doc = bstrDoc ? bstrDoc : L"";
        ::SysFreeString(bstrDoc);
        return doc;
    }

    static inline ITypeLib* s_pLib = nullptr;
};

}  // namespace

TEST_F(TypeLib, LibraryAttributes)
{
    TLIBATTR* pAttr = nullptr;
    ASSERT_EQ(S_OK, s_pLib->GetLibAttr(&pAttr));
    EXPECT_TRUE(IsEqualGUID(LIBID_KVDEVMGRLib, pAttr->guid));
    EXPECT_EQ(1, pAttr->wMajorVerNum);
    EXPECT_EQ(0, pAttr->wMinorVerNum);
    EXPECT_EQ(0u, pAttr->lcid);
    // The expected platform follows the pointer size of the test build: 8 bytes gives SYS_WIN64, 4
    // bytes gives SYS_WIN32.
    EXPECT_EQ(sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32, pAttr->syskind) << "the platform this build is for";
    // The attribute block belongs to the type library and has to go back through ReleaseTLibAttr,
    // not through a general free function.
    s_pLib->ReleaseTLibAttr(pAttr);

    BSTR bstrName = nullptr, bstrDoc = nullptr, bstrHelpFile = nullptr;
    // Index -1 selects the library itself, while indexes from 0 up select its types.
    ASSERT_EQ(S_OK, s_pLib->GetDocumentation(-1, &bstrName, &bstrDoc, nullptr, &bstrHelpFile));
    EXPECT_STREQ(L"KVDEVMGRLib", bstrName);
    EXPECT_STREQ(L"kvdevmgr 1.0 Type Library", bstrDoc);
    EXPECT_EQ(nullptr, bstrHelpFile);
    ::SysFreeString(bstrName);
    ::SysFreeString(bstrDoc);
    ::SysFreeString(bstrHelpFile);
}

TEST_F(TypeLib, RecordSizesAndOffsets)
{
    // The offsets are bytes from the start of the record and cover chosen fields only. In
    // SCAN_DEV_INFO, clsidVornic at 1028 takes 16 bytes, which puts wszModelNumber at 1044. In
    // KVMX_DEV_INFO, clsidMarnix at 1088 plus 16 bytes gives the full size of 1104.
    struct {
        const wchar_t* pszRecord;
        ULONG cbSize;
        std::map<std::wstring, ULONG> offsets;
    } cases[] = {
        {L"SCAN_DEV_INFO", 1076, {{L"wszDevName", 512}, {L"wIOType", 1024}, {L"clsidVornic", 1028}, {L"wszModelNumber", 1044}}},
        {L"SCAN_DEV_INFO_EX", 1088, {{L"clsidVornic", 1028}, {L"wszModelNumber", 1044}, {L"wszDevIndex", 1076}}},
        {L"KVMX_DEV_INFO", 1104, {{L"wszDevIndex", 1076}, {L"clsidMarnix", 1088}}},
        {L"SCANNER_CAPABILITIES", 124, {{L"dwMaximumWidth", 28}, {L"dwGammaBytesPerEntry", 88}, {L"wReserved", 112}}},
        {L"SCANNER_PARAMETERS", 84, {{L"tonemap", 42}, {L"dwPageWidth", 56}, {L"wReserved", 76}}},
        {L"TONEMAP_PARAMETERS", 8, {{L"wHighlight", 4}}},
        {L"BUFFER_INFO", 52, {{L"dwReserved", 12}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pszRecord)));
        ITypeInfo* pInfo = Find(c.pszRecord);
        ASSERT_NE(nullptr, pInfo);
        TYPEATTR* pAttr = nullptr;
        ASSERT_EQ(S_OK, pInfo->GetTypeAttr(&pAttr));
        EXPECT_EQ(TKIND_RECORD, pAttr->typekind);
        // The total size also catches a change behind the last listed field, which the offset
        // checks would not see.
        EXPECT_EQ(c.cbSize, pAttr->cbSizeInstance);
        size_t cFound = 0;
        for (UINT i = 0; i < pAttr->cVars; ++i) {
            VARDESC* pVar = nullptr;
            ASSERT_EQ(S_OK, pInfo->GetVarDesc(i, &pVar));
            BSTR bstrName = nullptr;
            UINT cNames = 0;
            pInfo->GetNames(pVar->memid, &bstrName, 1, &cNames);
            auto it = c.offsets.find(bstrName ? bstrName : L"");
            if (it != c.offsets.end()) {
                // Fields that are not in the table are passed over, so the matches are counted.
                // Without the count, a renamed or missing field would never be compared and the
                // test would still pass.
                ++cFound;
                EXPECT_EQ(it->second, pVar->oInst) << testing::PrintToString(it->first);
            }
            ::SysFreeString(bstrName);
            pInfo->ReleaseVarDesc(pVar);
        }
        EXPECT_EQ(c.offsets.size(), cFound);
        pInfo->ReleaseTypeAttr(pAttr);
        pInfo->Release();
    }
}

TEST_F(TypeLib, InterfacesHaveTheirSlotsAndAttributes)
{
    // cSlots counts the whole vtable, including the three IUnknown slots. The 4 slots of IKVMXMgr
    // therefore leave one method of its own.
    struct {
        const wchar_t* pszName;
        const IID* piid;
        UINT cSlots;
        const wchar_t* pszHelp;
        WORD wFlags;
    } cases[] = {
        {L"IKVScnMgr", &IID_IKVScnMgr, 7, L"IKVScnMgr Interface", 0},
        {L"IKVScnMgr2", &IID_IKVScnMgr2, 16, L"IKVScnMgr2 Interface", 0},
        {L"IKVScnMgr3", &IID_IKVScnMgr3, 17, L"IKVScnMgr3 Interface", 0},
        {L"IKVScnMgr4", &IID_IKVScnMgr4, 20, L"IKVScnMgr4 Interface", 0},
        {L"IKVScnMgr5", &IID_IKVScnMgr5, 21, L"IKVScnMgr5 Interface", 0},
        {L"IKVScnMgr6", &IID_IKVScnMgr6, 26, L"IKVScnMgr6 Interface", 0},
        {L"IKVScnMgr7", &IID_IKVScnMgr7, 27, L"IKVScnMgr7 Interface", 0},
        {L"IKVMXMgr", &IID_IKVMXMgr, 4, L"IKVMXMgr Interface", TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FNONEXTENSIBLE},
        {L"IScanner", &IID_IScanner, 20, L"IScanner Interface", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.pszName)));
        ITypeInfo* pInfo = Find(c.pszName);
        ASSERT_NE(nullptr, pInfo);
        TYPEATTR* pAttr = nullptr;
        ASSERT_EQ(S_OK, pInfo->GetTypeAttr(&pAttr));
        EXPECT_EQ(TKIND_INTERFACE, pAttr->typekind);
        EXPECT_TRUE(IsEqualGUID(*c.piid, pAttr->guid));
        // The vtable size is in bytes and depends on the pointer size: 7 slots make 56 bytes in a
        // 64-bit build and 28 in a 32-bit one.
        EXPECT_EQ(c.cSlots * sizeof(void*), pAttr->cbSizeVft);
        // The mask limits the check to three flags, so other flags may be set freely.
        // TYPEFLAG_FDUAL is in the mask but in no row, so a dual interface fails here.
        EXPECT_EQ(c.wFlags, pAttr->wTypeFlags & (TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FDUAL));
        EXPECT_EQ(c.pszHelp, HelpString(pInfo));
        // Comparing addresses is enough, because the row stores the address of this same IID
        // constant.
        if (c.piid == &IID_IScanner) {
            EXPECT_EQ(1, pAttr->wMajorVerNum);
            EXPECT_EQ(2, pAttr->wMinorVerNum);
        }
        pInfo->ReleaseTypeAttr(pAttr);
        pInfo->Release();
    }
    ITypeInfo* pFactory = nullptr;
    EXPECT_EQ(TYPE_E_ELEMENTNOTFOUND, s_pLib->GetTypeInfoOfGuid(IID_IScannerClassFactory, &pFactory))
        << "the driver class-object interface is not in the type library";
}

TEST_F(TypeLib, ClassListsItsInterfacesInOrder)
{
    ITypeInfo* pInfo = nullptr;
    // The class is looked up by its CLSID, so this test does not depend on the name of the type.
    ASSERT_EQ(S_OK, s_pLib->GetTypeInfoOfGuid(CLSID_KVScnMgr, &pInfo));
    EXPECT_EQ(L"KVScnMgr Class", HelpString(pInfo));
    TYPEATTR* pAttr = nullptr;
    ASSERT_EQ(S_OK, pInfo->GetTypeAttr(&pAttr));
    EXPECT_EQ(TKIND_COCLASS, pAttr->typekind);
    EXPECT_TRUE(pAttr->wTypeFlags & TYPEFLAG_FCANCREATE);
    // The position in this array is part of the check: entry i must be the interface the class
    // lists at index i.
    const IID* order[] = {&IID_IKVScnMgr,  &IID_IKVScnMgr2, &IID_IKVScnMgr3, &IID_IKVScnMgr4,
                          &IID_IKVScnMgr5, &IID_IKVScnMgr6, &IID_IKVScnMgr7, &IID_IKVMXMgr};
    // This has to be fatal, because the loop below relies on exactly eight entries on both sides.
    ASSERT_EQ(8, pAttr->cImplTypes);
    for (UINT i = 0; i < 8; ++i) {
        HREFTYPE hRef = 0;
        // An implemented interface is reached in two steps: the index gives a reference handle,
        // and the same type info then resolves that handle to the interface's own type info.
        ASSERT_EQ(S_OK, pInfo->GetRefTypeOfImplType(i, &hRef));
        ITypeInfo* pImpl = nullptr;
        ASSERT_EQ(S_OK, pInfo->GetRefTypeInfo(hRef, &pImpl));
        TYPEATTR* pImplAttr = nullptr;
        pImpl->GetTypeAttr(&pImplAttr);
        EXPECT_TRUE(IsEqualGUID(*order[i], pImplAttr->guid)) << "position " << i;
        INT flags = 0;
        pInfo->GetImplTypeFlags(i, &flags);
        // Only position 0 may carry the default flag; positions 1 to 7 must not have it.
        EXPECT_EQ(i == 0, (flags & IMPLTYPEFLAG_FDEFAULT) != 0) << "position " << i;
        // The attributes go back before the type info that supplied them is released.
        pImpl->ReleaseTypeAttr(pImplAttr);
        pImpl->Release();
    }
    pInfo->ReleaseTypeAttr(pAttr);
    pInfo->Release();
}

TEST_F(TypeLib, StatusCodesMatchTheHeader)
{
    ITypeInfo* pInfo = Find(L"KVSCN_STATUS");
    ASSERT_NE(nullptr, pInfo);
    // Apart from the first row, which is a literal, the values come from the header, so a
    // difference between header and library shows up as a mismatch.
    const std::map<std::wstring, LONG> expected = {
        {L"KVSCN_S_SUBSTITUTE", 0x00040001},
        {L"KVSCN_E_NO_DEVICE", KVSCN_E_NO_DEVICE},
        {L"KVSCN_E_NOT_PRESENT", KVSCN_E_NOT_PRESENT},
        {L"KVSCN_E_DRIVER_UNAVAILABLE", KVSCN_E_DRIVER_UNAVAILABLE},
        {L"KVSCN_E_DRIVER_NO_ANSWER", KVSCN_E_DRIVER_NO_ANSWER},
        {L"KVSCN_E_STORE_UNAVAILABLE", KVSCN_E_STORE_UNAVAILABLE},
        {L"KVSCN_E_NO_DEVICE_KEY", KVSCN_E_NO_DEVICE_KEY},
        {L"KVSCN_E_NO_DEVICE_DATA", KVSCN_E_NO_DEVICE_DATA},
        {L"KVSCN_E_DATA_INCOMPLETE", KVSCN_E_DATA_INCOMPLETE},
        {L"KVSCN_E_CATEGORY_UNAVAILABLE", KVSCN_E_CATEGORY_UNAVAILABLE},
        {L"KVSCN_E_NEEDS_STORE", KVSCN_E_NEEDS_STORE},
    };
    // The table would still pass if header and library changed together, so two values are also
    // pinned to literal numbers. The cast is needed because 0x80040001 does not fit a positive
    // LONG.
    EXPECT_EQ(static_cast<LONG>(0x80040001), KVSCN_E_NO_DEVICE);
    EXPECT_EQ(static_cast<LONG>(0x8004000A), KVSCN_E_NEEDS_STORE);
    TYPEATTR* pAttr = nullptr;
    ASSERT_EQ(S_OK, pInfo->GetTypeAttr(&pAttr));
    // Equal counts, together with the lookup of each library name below, also reveal an expected
    // code that the library lacks.
    ASSERT_EQ(expected.size(), pAttr->cVars);
    for (UINT i = 0; i < pAttr->cVars; ++i) {
        VARDESC* pVar = nullptr;
        ASSERT_EQ(S_OK, pInfo->GetVarDesc(i, &pVar));
        BSTR bstrName = nullptr;
        UINT cNames = 0;
        pInfo->GetNames(pVar->memid, &bstrName, 1, &cNames);
        auto it = expected.find(bstrName);
        ASSERT_NE(expected.end(), it) << testing::PrintToString(std::wstring(bstrName));
        // Enumeration members are constants, so the value is read from the variant behind
        // lpvarValue, not from an instance offset as with record fields.
        EXPECT_EQ(it->second, V_I4(pVar->lpvarValue));
        ::SysFreeString(bstrName);
        pInfo->ReleaseVarDesc(pVar);
    }
    pInfo->ReleaseTypeAttr(pAttr);
    pInfo->Release();
}
