/*
 * Registers and unregisters DLLs through regsvr32 in a child process, and inspects or clears the
 * results from the test process itself. Registration runs from Regsvr32Beside over RunRegsvr32 to
 * RunProcess, while the deletion works directly on HKEY_CLASSES_ROOT. The category query goes
 * through COM, so the calling thread must have COM initialised.
 */
#include "kit/registration.h"

#include "base/chkey.h"
#include "base/com_ptr.h"
#include "kvdevmgr.h"
#include "kit/library.h"
#include "kit/process.h"

#include <comcat.h>
#include <gtest/gtest.h>
#include <sddl.h>

namespace kvtest {

std::wstring Braced(REFGUID guid)
{
    wchar_t sz[40];
    const int cch = ::StringFromGUID2(guid, sz, 40);
    // The returned count includes the terminator: 39 for a GUID's 38 characters, hence the
    // subtraction.
    return cch > 0 ? std::wstring(sz, static_cast<size_t>(cch - 1)) : std::wstring();
}

DWORD RunRegsvr32(const std::wstring& switches, const std::wstring& dllPath)
{
    // The path is quoted so that spaces do not split it; the switches are not, so one string can
    // carry several, as in "/u /s".
    return RunProcess(L"regsvr32.exe " + switches + L" \"" + dllPath + L"\"");
}

void Regsvr32Beside(const wchar_t* pszDll, bool bUnregister)
{
    EXPECT_EQ(0u, RunRegsvr32(bUnregister ? L"/u /s" : L"/s", BesideExe(pszDll)))
        << "regsvr32 " << (bUnregister ? "/u " : "") << "failed";
}

bool InScannerCategory(REFCLSID clsid)
{
    CComPtr<ICatInformation> pInfo;
    EXPECT_EQ(S_OK, ::CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatInformation,
                                       pInfo.put_void()));
    if (!pInfo) return false;
    CATID catid = CATID_ScannerDrivers;
    CComPtr<IEnumCLSID> pEnum;
    // A required count of -1 lists classes whatever categories they require.
    EXPECT_EQ(S_OK, pInfo->EnumClassesOfCategories(1, &catid, static_cast<ULONG>(-1), nullptr, pEnum.put()));
    if (!pEnum) return false;
    CLSID listed;
    ULONG cFetched = 0;
    // The bound ends the loop even if the enumerator never reports its end.
    for (int i = 0; i < 100000 && pEnum->Next(1, &listed, &cFetched) == S_OK && cFetched == 1; ++i)
        if (listed == clsid) return true;
    return false;
}

void DeleteRegistration()
{
    const GUID* interfaces[] = {&IID_IScanner,  &IID_IScannerClassFactory, &IID_IKVScnMgr,  &IID_IKVScnMgr2,
                                &IID_IKVScnMgr3, &IID_IKVScnMgr4,           &IID_IKVScnMgr5, &IID_IKVScnMgr6,
                                &IID_IKVScnMgr7, &IID_IKVMXMgr};
    std::wstring keys[] = {L"Kvdevmgr.KVScnMgr.1", L"Kvdevmgr.KVScnMgr", L"CLSID\\" + Braced(CLSID_KVScnMgr),
                           L"CLSID\\" + Braced(IID_IScannerClassFactory), L"TypeLib\\" + Braced(LIBID_KVDEVMGRLib)};
    for (const std::wstring& key : keys) {
        const LSTATUS l = ::RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
        EXPECT_TRUE(l == ERROR_SUCCESS || l == ERROR_FILE_NOT_FOUND) << l;
    }
    for (const GUID* piid : interfaces) {
        const LSTATUS l = ::RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"Interface\\" + Braced(*piid)).c_str());
        EXPECT_TRUE(l == ERROR_SUCCESS || l == ERROR_FILE_NOT_FOUND) << l;
    }
}

void MakeReadOnly(HKEY hRoot, const std::wstring& path)
{
    CHKEY hKey;
    // WRITE_DAC is requested because the handle must replace the key's access list below.
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(hRoot, path.c_str(), 0, nullptr, 0, KEY_READ | WRITE_DAC, nullptr,
                                               hKey.put(), nullptr));
    PSECURITY_DESCRIPTOR pSd = nullptr;
    // "P" blocks inherited entries, and the single entry grants key read to everyone, so no write
    // right remains in the list.
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;KR;;;WD)", SDDL_REVISION_1, &pSd,
                                                                       nullptr));
    const LSTATUS l = ::RegSetKeySecurity(hKey.get(), DACL_SECURITY_INFORMATION, pSd);
    ::LocalFree(pSd);
    ASSERT_EQ(ERROR_SUCCESS, l);
}

}  // namespace kvtest
