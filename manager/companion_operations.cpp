// The devices that name a companion component class.

#include "base/chkey.h"
#include "discovery/device_data.h"
#include "discovery/device_reader.h"
#include "discovery/key_enumerator.h"
#include "manager/kvscnmgr.h"

#include <objbase.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxDevices = 0xFFFF;  // the count handed out is 16 bits wide

HRESULT CollectCompanions(bool bPresent, std::vector<KVMX_DEV_INFO>* pDevices)
{
    CHKEY hClass;
    KV_RETURN_IF_FAILED(OpenDeviceClassKey(KEY_READ, &hClass));
    CKeyEnumerator keys;
    DWORD dwCookie = 0;
    char szName[CKeyEnumerator::kNameChars];
    SCAN_DEV_INFO_EX work{};
    // The size is tested before the next key is read, so the count always fits the WORD it is cast
    // to.
    while (pDevices->size() < kMaxDevices && keys.Next(hClass.get(), szName, &dwCookie)) {
        CHKEY hData;
        if (FAILED(ReadDeviceRecordIn(hClass.get(), szName, &work, bPresent, &hData))) continue;
        KVMX_DEV_INFO device{};
        // This is the filter: a device without a readable MarnixCLSID is left out, and the listing
        // goes on.
        if (FAILED(ReadDeviceDataCLSIDIn(hData.get(), "MarnixCLSID", &device.clsidMarnix))) continue;
        // Overwrites the leading sizeof(work) bytes of device, so KVMX_DEV_INFO must begin with
        // the layout of SCAN_DEV_INFO_EX and keep clsidMarnix behind it, or the identifier just
        // read would be lost.
        memcpy(&device, &work, sizeof(work));
        pDevices->push_back(device);
    }
    // Success therefore means at least one device, and the block allocated from this list is never
    // of size 0.
    return pDevices->empty() ? HRESULT{KVSCN_E_NO_DEVICE} : S_OK;
}

}  // namespace

STDMETHODIMP CKVScnMgr::EnumMXDevices(LONG bPresent, WORD* pwCount, KVMX_DEV_INFO** ppMXDI)
{
    KV_RETURN_HR_IF_NULL(ppMXDI, E_POINTER);
    KV_RETURN_HR_IF_NULL(pwCount, E_POINTER);
    *pwCount = 0;
    *ppMXDI = nullptr;
    return GuardBoundary([&] {
        std::vector<KVMX_DEV_INFO> devices;
        KV_RETURN_IF_FAILED(CollectCompanions(bPresent != 0, &devices));
        const size_t cb = devices.size() * sizeof(KVMX_DEV_INFO);
        // One block holds all records; the caller releases it with CoTaskMemFree.
        auto* pBlock = static_cast<KVMX_DEV_INFO*>(::CoTaskMemAlloc(cb));
        KV_RETURN_HR_IF_NULL(pBlock, E_OUTOFMEMORY);
        memcpy(pBlock, devices.data(), cb);
        *ppMXDI = pBlock;
        *pwCount = static_cast<WORD>(devices.size());
        return S_OK;
    });
}
