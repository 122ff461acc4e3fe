#include "discovery/driver_client.h"

#include "base/com_ptr.h"
#include "base/text.h"

#include <cstring>

void ModelNumberFromDriver(const BYTE (&byModelNumber)[16], WCHAR (&wszModelNumber)[16]) noexcept
{
    // A driver may fill all 16 bytes without a terminator.
    char szModel[sizeof(byModelNumber) + 1];
    memcpy(szModel, byModelNumber, sizeof(byModelNumber));
    szModel[sizeof(byModelNumber)] = '\0';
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

    ModelNumberFromDriver(caps.byModelNumber, pRecord->wszModelNumber);
    pScanner->UnlockScanner(hSession, &dwError);
    pScanner->CloseScannerSession(hSession, &dwError);
    return S_OK;
}
