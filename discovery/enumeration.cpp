#include "discovery/enumeration.h"

#include "base/chkey.h"
#include "base/status.h"
#include "discovery/device_reader.h"
#include "discovery/driver_client.h"
#include "discovery/key_enumerator.h"
#include "discovery/probe.h"
#include "platform/device_store.h"

#include <new>

namespace {

constexpr ULONG kEnumerationBatch = 20;
constexpr DWORD kMaxDevices = 0xFFFF;  // the count handed out is 16 bits wide

DeviceArray AllocateDevices(DWORD cDevices) noexcept
{
    return DeviceArray(new (std::nothrow) SCAN_DEV_INFO_EX[cDevices]());
}

HRESULT EnumerateStore(DeviceArray* ppDevices, WORD* pwCount, bool bPresent) noexcept
{
    CHKEY hClass;
    KV_RETURN_IF_FAILED(OpenDeviceClassKey(KEY_READ, &hClass));

    // The capacity is the number of instance keys now.  The key's own count
    // gives it in one call; a walk to count them would make every
    // enumeration walk the store twice.
    DWORD cKeys = 0;
    if (DeviceClassStore().QuerySubKeyCount(hClass.get(), &cKeys) != ERROR_SUCCESS || cKeys == 0)
        return KVSCN_E_NO_DEVICE;
    if (cKeys > kMaxDevices) cKeys = kMaxDevices;

    DeviceArray pDevices = AllocateDevices(cKeys);
    KV_RETURN_HR_IF_NULL(pDevices, E_OUTOFMEMORY);
    // Keys added since the count are not read beyond the capacity; keys
    // removed only shorten the list.
    CKeyEnumerator keys;
    char szName[CKeyEnumerator::kNameChars];
    DWORD dwCookie = 0;
    DWORD cDevices = 0;
    while (cDevices < cKeys && keys.Next(hClass.get(), szName, &dwCookie)) {
        SCAN_DEV_INFO_EX work{};
        if (SUCCEEDED(ReadDeviceRecordIn(hClass.get(), szName, &work, bPresent))) pDevices[cDevices++] = work;
    }
    if (cDevices == 0) return KVSCN_E_NO_DEVICE;
    *ppDevices = std::move(pDevices);
    *pwCount = static_cast<WORD>(cDevices);
    return S_OK;
}

HRESULT EnumerateProbed(DeviceArray* ppDevices, WORD* pwCount) noexcept
{
    CLSID aClasses[kEnumerationBatch];
    ULONG cFetched = 0;
    KV_RETURN_IF_FAILED(FetchScannerDriverClasses(kEnumerationBatch, aClasses, &cFetched));
    DeviceArray pDevices = AllocateDevices(cFetched);
    KV_RETURN_HR_IF_NULL(pDevices, E_OUTOFMEMORY);
    for (ULONG i = 0; i < cFetched; ++i) {
        SCANNER_CAPABILITIES caps;
        if (!ProbeDriverClass(aClasses[i], &caps)) continue;
        FillProbedRecord(aClasses[i], caps, &pDevices[0]);
        *ppDevices = std::move(pDevices);
        *pwCount = 1;
        return S_OK;
    }
    return KVSCN_E_NO_DEVICE;
}

}  // namespace

HRESULT EnumerateDevices(bool bDeviceStore, DeviceArray* ppDevices, WORD* pwCount, bool bPresent) noexcept
{
    *pwCount = 0;
    ppDevices->reset();
    return bDeviceStore ? EnumerateStore(ppDevices, pwCount, bPresent) : EnumerateProbed(ppDevices, pwCount);
}
