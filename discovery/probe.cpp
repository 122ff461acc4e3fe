#include "discovery/probe.h"

#include "base/text.h"
#include "base/status.h"
#include "discovery/driver_client.h"

namespace {

constexpr ULONG kProbeBatch = 10;

}  // namespace

bool NamesEqualIgnoringCase(const WCHAR* pszA, const WCHAR* pszB) noexcept
{
    return ::CompareStringOrdinal(pszA, -1, pszB, -1, TRUE) == CSTR_EQUAL;
}

void FillProbedRecord(REFCLSID clsid, const SCANNER_CAPABILITIES& caps, SCAN_DEV_INFO_EX* pRecord) noexcept
{
    char szComposed[256];
    ComposeProbedName(caps.byModelNumber, szComposed);
    NarrowToWideCut(szComposed, pRecord->wszFriendlyName, ARRAYSIZE(pRecord->wszFriendlyName));
    ModelNumberFromDriver(caps.byModelNumber, pRecord->wszModelNumber);
    pRecord->wIOType = kIOTypeParallel;
    pRecord->clsidVornic = clsid;
}

HRESULT ProbeByFriendlyName(const char* pszName, SCAN_DEV_INFO_EX* pRecord) noexcept
{
    // Both names in the form a record holds them.  Letter case is ignored for
    // every letter the code page has (not only A to Z, as the store's lookups
    // fold), but ordinally: one unit against one unit, so sharp s is not "SS"
    // and a soft hyphen is a character like any other.  A requested name too
    // long for a record is left empty, and no composed name is.
    WCHAR wszRequested[ARRAYSIZE(pRecord->wszFriendlyName)];
    NarrowToWide(pszName, wszRequested, ARRAYSIZE(wszRequested));
    CLSID aClasses[kProbeBatch];
    ULONG cFetched = 0;
    KV_RETURN_IF_FAILED(FetchScannerDriverClasses(kProbeBatch, aClasses, &cFetched));
    for (ULONG i = 0; i < cFetched; ++i) {
        SCANNER_CAPABILITIES caps;
        if (!ProbeDriverClass(aClasses[i], &caps)) continue;
        // The first class whose driver opened and locked a device decides.
        SCAN_DEV_INFO_EX probed = *pRecord;
        FillProbedRecord(aClasses[i], caps, &probed);
        if (!NamesEqualIgnoringCase(wszRequested, probed.wszFriendlyName)) return KVSCN_E_NO_DEVICE;
        *pRecord = probed;
        return S_OK;
    }
    return KVSCN_E_NO_DEVICE;
}

HRESULT ProbeByFriendlyNameCtx(const char* pszName, SCAN_DEV_INFO_CTX* pRecord) noexcept
{
    SCAN_DEV_INFO_CTX own{};
    KV_RETURN_IF_FAILED(ProbeByFriendlyName(pszName, &own.info));
    *pRecord = own;
    return S_OK;
}
