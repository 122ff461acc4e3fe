/*
 * Talks to scanner drivers through COM, starting either from a device record or from the driver
 * category. QueryModelNumber takes the driver class, device name and I/O type from a record and
 * fills in its model number. Without a record, FetchScannerDriverClasses drains one batch from the
 * enumerator that OpenScannerDriverCategory obtains, and ProbeDriverClass tries a single class
 * from such a batch. Both conversations with a driver keep the order create, open, lock, report,
 * unlock, close, and hand the session from the open call to each later one.
 */
#include "discovery/driver_client.h"

#include "base/com_ptr.h"
#include "base/status.h"
#include "base/text.h"

#include <comcat.h>
#include <ole2.h>

#include <cstdio>

#include <cstring>

namespace {

// Probed drivers are asked for a parallel-port device.
constexpr DWORD kIOTypeParallelProbe = 2;

}  // namespace

void ModelNumberFromDriver(const BYTE (&byModelNumber)[16], WCHAR (&wszModelNumber)[16]) noexcept
{
    // A driver may fill all 16 bytes without a terminator.
    char szModel[sizeof(byModelNumber) + 1];
    memcpy(szModel, byModelNumber, sizeof(byModelNumber));
    szModel[sizeof(byModelNumber)] = '\0';
    // A failed conversion leaves an empty string, not the field's earlier content.
    if (!NarrowToWideCut(szModel, wszModelNumber, 16)) wszModelNumber[0] = L'\0';
}

HRESULT QueryModelNumber(SCAN_DEV_INFO_EX* pRecord) noexcept
{
    CComPtr<IScanner> pScanner;
    if (FAILED(::CoCreateInstance(pRecord->clsidVornic, nullptr, CLSCTX_ALL, IID_IScanner, pScanner.put_void())) ||
        !pScanner)
        return KVSCN_E_DRIVER_UNAVAILABLE;

    DWORD hSession = 0;
    DWORD dwError = 0;
    if (FAILED(pScanner->OpenScannerSession(pRecord->wszDevName, pRecord->wIOType, &hSession, &dwError)))
        return KVSCN_E_DRIVER_NO_ANSWER;
    // After a failed lock or report the session is left alone: the object is
    // only released.
    if (FAILED(pScanner->LockScanner(hSession, 0, kDriverLockTimeout, &dwError))) return KVSCN_E_DRIVER_NO_ANSWER;
    SCANNER_CAPABILITIES caps{};
    if (FAILED(pScanner->GetScannerCapabilities(hSession, &caps, &dwError))) return KVSCN_E_DRIVER_NO_ANSWER;

    // First write to the record: every failure above returns with wszModelNumber as the caller
    // left it. The results of the two calls below are ignored, since the number has already been
    // obtained.
    ModelNumberFromDriver(caps.byModelNumber, pRecord->wszModelNumber);
    pScanner->UnlockScanner(hSession, &dwError);
    pScanner->CloseScannerSession(hSession, &dwError);
    return S_OK;
}

HRESULT OpenScannerDriverCategory(IEnumGUID** ppEnum) noexcept
{
    *ppEnum = nullptr;
    // The context includes local and remote servers, so the manager is asked
    // for IUnknown, put into the running state, and only then queried.
    CComPtr<IUnknown> pUnknown;
    if (FAILED(::CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_ALL, IID_IUnknown,
                                  pUnknown.put_void())) ||
        !pUnknown)
        return KVSCN_E_CATEGORY_UNAVAILABLE;
    CComPtr<ICatInformation> pCatInfo;
    if (FAILED(::OleRun(pUnknown.get())) ||
        FAILED(pUnknown->QueryInterface(IID_ICatInformation, pCatInfo.put_void())) || !pCatInfo)
        return KVSCN_E_CATEGORY_UNAVAILABLE;
    // pCatInfo holds a reference of its own, so the manager outlives this release.
    pUnknown.reset();

    CATID catid = CATID_ScannerDrivers;
    // Success with a null enumerator counts as failure too, so S_OK promises a pointer the caller
    // must release.
    if (FAILED(pCatInfo->EnumClassesOfCategories(1, &catid, 0, nullptr, ppEnum)) || *ppEnum == nullptr) {
        if (*ppEnum) (*ppEnum)->Release();
        *ppEnum = nullptr;
        return KVSCN_E_CATEGORY_UNAVAILABLE;
    }
    return S_OK;
}

HRESULT FetchScannerDriverClasses(ULONG cMax, CLSID* pClasses, ULONG* pcFetched) noexcept
{
    *pcFetched = 0;
    CComPtr<IEnumGUID> pEnum;
    KV_RETURN_IF_FAILED(OpenScannerDriverCategory(pEnum.put()));
    ULONG cFetched = 0;
    // Next answers S_FALSE, which is no failure, when fewer than cMax classes remain: with cMax 20
    // and three classes, the three are accepted. The cap below keeps a caller's loop inside
    // pClasses whatever count the enumerator reports.
    if (FAILED(pEnum->Next(cMax, pClasses, &cFetched)) || cFetched == 0) return KVSCN_E_NO_DEVICE;
    *pcFetched = cFetched > cMax ? cMax : cFetched;
    return S_OK;
}

bool ProbeDriverClass(REFCLSID clsid, SCANNER_CAPABILITIES* pCaps) noexcept
{
    memset(pCaps, 0, sizeof(*pCaps));
    CComPtr<IScanner> pScanner;
    if (FAILED(::CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IScanner, pScanner.put_void())) || !pScanner)
        return false;
    DWORD hSession = 0;
    DWORD dwError = 0;
    if (FAILED(pScanner->OpenScannerSession(nullptr, kIOTypeParallelProbe, &hSession, &dwError))) return false;
    if (FAILED(pScanner->LockScanner(hSession, 0, kDriverLockTimeout, &dwError))) return false;
    // Open and lock alone decide the result. If the driver writes nothing here, the model number
    // stays empty and ComposeProbedName yields its prefix followed directly by "c".
    pScanner->GetScannerCapabilities(hSession, pCaps, &dwError);
    pScanner->UnlockScanner(hSession, &dwError);
    pScanner->CloseScannerSession(hSession, &dwError);
    return true;
}

void ComposeProbedName(const BYTE (&byModelNumber)[16], char (&szName)[256]) noexcept
{
    char szModel[sizeof(byModelNumber) + 1];
    memcpy(szModel, byModelNumber, sizeof(byModelNumber));
    szModel[sizeof(byModelNumber)] = '\0';
    // Nothing is ever cut: 17 characters of prefix, at most 16 of model number and the final "c"
    // make 34, well below 256.
    snprintf(szName, sizeof(szName), "Korvane Brimline %sc", szModel);
}
