#include "drivers/wsd/client/wsd_discovery.h"

#include <kvdevmgr/status.h>
#include "drivers/wsd/kvwsd.h"
#include "protocols/wsd/scan_service.h"

#include <objbase.h>
// wsdapi.h includes wsdtypes.h twice, which has no guard: the two headers
// discovery needs are taken alone.
#include <wsdbase.h>
#include <wsddisco.h>

#include <algorithm>

namespace kvwsd {

namespace {

/// \brief The provider's callbacks: the devices that answer, and the end of
/// the search.  Lives on the prober's stack, its count only for the provider.
class CProbeSink final : public IWSDiscoveryProviderNotify {
public:
    CProbeSink() : m_hDone(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) { ::InitializeCriticalSection(&m_lock); }
    ~CProbeSink()
    {
        ::DeleteCriticalSection(&m_lock);
        if (m_hDone) ::CloseHandle(m_hDone);
    }
    CProbeSink(const CProbeSink&) = delete;
    CProbeSink& operator=(const CProbeSink&) = delete;
    HANDLE Done() const noexcept { return m_hDone; }
    HRESULT Failure() const noexcept { return m_hrFailed; }
    /// The devices found so far (under the sink's lock).
    std::vector<std::vector<std::wstring>> Devices()
    {
        ::EnterCriticalSection(&m_lock);
        auto copy = m_devices;
        ::LeaveCriticalSection(&m_lock);
        return copy;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != __uuidof(IWSDiscoveryProviderNotify)) return E_NOINTERFACE;
        *ppv = static_cast<IWSDiscoveryProviderNotify*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_cRef)); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(::InterlockedDecrement(&m_cRef)); }

    STDMETHODIMP Add(IWSDiscoveredService* pService) override
    {
        if (pService == nullptr) return S_OK;
        WSD_URI_LIST* pList = nullptr;
        if (FAILED(pService->GetXAddrs(&pList))) return S_OK;
        try {
            std::vector<std::wstring> addresses;
            for (const WSD_URI_LIST* p = pList; p != nullptr && addresses.size() < 16; p = p->Next)
                if (p->Element && wcslen(p->Element) < 1024) addresses.emplace_back(p->Element);
            ::EnterCriticalSection(&m_lock);
            if (m_devices.size() < kWsdMaxDevices) m_devices.push_back(std::move(addresses));
            ::LeaveCriticalSection(&m_lock);
        } catch (...) {
        }
        return S_OK;
    }
    STDMETHODIMP Remove(IWSDiscoveredService*) override { return S_OK; }
    STDMETHODIMP SearchFailed(HRESULT hr, LPCWSTR) override
    {
        m_hrFailed = hr;
        ::SetEvent(m_hDone);
        return S_OK;
    }
    STDMETHODIMP SearchComplete(LPCWSTR) override
    {
        ::SetEvent(m_hDone);
        return S_OK;
    }

private:
    LONG m_cRef = 1;
    HANDLE m_hDone;
    HRESULT m_hrFailed = S_OK;
    CRITICAL_SECTION m_lock;
    std::vector<std::vector<std::wstring>> m_devices;
};

/// \brief The system's WSD API, loaded for each probe: Windows has it;
/// Wine's wsdapi has no working discovery provider, which this reports.
class CWsdApiProber final : public IWsdProber {
public:
    HRESULT Probe(DWORD dwProbeMs, std::vector<std::vector<std::wstring>>* pDevices) noexcept override
    {
        return GuardBoundary([&]() -> HRESULT {
            pDevices->clear();
            HMODULE hWsd = ::LoadLibraryW(L"wsdapi.dll");
            if (hWsd == nullptr) return E_WSD_DISCOVERY_NOT_OFFERED;
            using CREATE = HRESULT(WINAPI*)(IWSDXMLContext*, IWSDiscoveryProvider**);
            const auto pCreate =
                reinterpret_cast<CREATE>(reinterpret_cast<void*>(::GetProcAddress(hWsd, "WSDCreateDiscoveryProvider")));
            IWSDiscoveryProvider* pProvider = nullptr;
            HRESULT hr = pCreate ? pCreate(nullptr, &pProvider) : E_NOTIMPL;
            if (hr == E_NOTIMPL || (SUCCEEDED(hr) && pProvider == nullptr)) hr = E_WSD_DISCOVERY_NOT_OFFERED;
            if (SUCCEEDED(hr)) {
                CProbeSink sink;
                hr = pProvider->Attach(&sink);
                if (hr == E_NOTIMPL) hr = E_WSD_DISCOVERY_NOT_OFFERED;
                if (SUCCEEDED(hr)) {
                    WSDXML_NAMESPACE space = {wsd::kNsScan, L"wscn", nullptr, 0, 0};
                    WSDXML_NAME type = {&space, const_cast<WCHAR*>(L"ScanDeviceType")};
                    WSD_NAME_LIST types = {nullptr, &type};
                    hr = pProvider->SearchByType(&types, nullptr, nullptr, nullptr);
                    if (hr == E_NOTIMPL) hr = E_WSD_DISCOVERY_NOT_OFFERED;
                    if (SUCCEEDED(hr)) {
                        ::WaitForSingleObject(sink.Done(), dwProbeMs);
                        if (FAILED(sink.Failure())) hr = sink.Failure();
                    }
                    pProvider->Detach();
                    *pDevices = sink.Devices();
                }
                pProvider->Release();
            }
            ::FreeLibrary(hWsd);
            return hr;
        });
    }
};

}  // namespace

CSeam<IWsdProber>& WsdProber() noexcept
{
    static CWsdApiProber production;
    static CSeam<IWsdProber> seam(production);
    return seam;
}

HRESULT DiscoverScanners(DWORD dwProbeMs, std::vector<DISCOVERED_SCANNER>* pScanners) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        pScanners->clear();
        std::vector<std::vector<std::wstring>> devices;
        KV_RETURN_IF_FAILED(WsdProber().Get().Probe(dwProbeMs, &devices));
        std::vector<DISCOVERED_SCANNER> scanners;
        for (const auto& xaddrs : devices) {
            if (scanners.size() >= kWsdMaxDevices) break;
            // XAddrs is a list of URLs, each element itself possibly several
            // separated by spaces; an IPv4 address is preferred.
            std::vector<wsd::ENDPOINT> endpoints;
            for (const std::wstring& element : xaddrs) {
                size_t pos = 0;
                while (pos < element.size()) {
                    const size_t end = std::min(element.find(L' ', pos), element.size());
                    wsd::ENDPOINT endpoint;
                    if (end > pos && SUCCEEDED(wsd::ParseEndpoint(element.substr(pos, end - pos), &endpoint)))
                        endpoints.push_back(endpoint);
                    pos = end + 1;
                }
            }
            std::stable_partition(endpoints.begin(), endpoints.end(),
                                  [](const wsd::ENDPOINT& e) { return e.host.find(L':') == std::wstring::npos; });
            if (endpoints.empty()) continue;
            const std::wstring name = wsd::DeviceName(endpoints.front());
            if (std::any_of(scanners.begin(), scanners.end(),
                            [&](const DISCOVERED_SCANNER& s) { return s.deviceName == name; }))
                continue;
            wsd::CScanClient client;
            wsd::DEVICE_METADATA metadata;
            if (FAILED(client.Open(endpoints.front())) || FAILED(client.GetMetadata(&metadata))) continue;
            scanners.push_back({metadata.friendlyName.substr(0, 255), metadata.modelName.substr(0, 255), name});
        }
        *pScanners = std::move(scanners);
        return S_OK;
    });
}

}  // namespace kvwsd
