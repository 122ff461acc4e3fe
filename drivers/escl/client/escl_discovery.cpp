/*
 * Finds scanners by browsing two DNS-SD service types in turn, resolving the instance names that
 * come back and turning each usable answer into a URL. The system's calls are asynchronous: a
 * request gets a state on the heap, the callback fills it and signals its event, and the
 * requesting thread waits, cancels when time runs out and collects the result. A state is deleted
 * once its last callback is known to have come, or when the request never started.
 * DiscoverScanners reaches the browsing through the seam, so its filtering, naming and sorting
 * work alike on whatever browser is set there.
 */
#include "drivers/escl/client/escl_discovery.h"

#include <kvdevmgr/srw_lock.h>
#include <kvdevmgr/status.h>
#include <kvdevmgr/unique_any.h>
#include "protocols/escl/device_url.h"

#include <windns.h>

#include <algorithm>
#include <cwchar>

namespace kvescl {

namespace {

namespace close {
inline void Library(HMODULE h) noexcept { ::FreeLibrary(h); }
}  // namespace close
using unique_hmodule = unique_any<HMODULE, close::Library>;

// DnsServiceBrowse and DnsServiceResolve answer this when their callback will come.
constexpr DNS_STATUS kRequestPending = 9506;  // DNS_REQUEST_PENDING
// How long a cancelled request may take to call back for the last time.
constexpr DWORD kCancelMs = 1000;

using BROWSE = DNS_STATUS(WINAPI*)(PDNS_SERVICE_BROWSE_REQUEST, PDNS_SERVICE_CANCEL);
using RESOLVE = DNS_STATUS(WINAPI*)(PDNS_SERVICE_RESOLVE_REQUEST, PDNS_SERVICE_CANCEL);
using CANCEL = DNS_STATUS(WINAPI*)(PDNS_SERVICE_CANCEL);
using FREE_INSTANCE = VOID(WINAPI*)(PDNS_SERVICE_INSTANCE);
using FREE = VOID(WINAPI*)(PVOID, DNS_FREE_TYPE);

// dnsapi.dll's DNS-SD calls, looked up: older systems and Wine lack them.
struct DNSAPI {
    // Keeps the library loaded while the pointers below are in use: they point into it.
    unique_hmodule hModule;
    BROWSE pBrowse = nullptr;
    CANCEL pBrowseCancel = nullptr;
    RESOLVE pResolve = nullptr;
    CANCEL pResolveCancel = nullptr;
    FREE_INSTANCE pFreeInstance = nullptr;
    FREE pFree = nullptr;

    // All or nothing: a dnsapi.dll that has DnsFree but lacks one of the DNS-SD calls counts as
    // missing, so callers need not test single pointers.
    bool Load() noexcept
    {
        hModule.reset(::LoadLibraryW(L"dnsapi.dll"));
        if (!hModule) return false;
        const auto find = [&](const char* pszName) { return reinterpret_cast<void*>(::GetProcAddress(hModule.get(), pszName)); };
        pBrowse = reinterpret_cast<BROWSE>(find("DnsServiceBrowse"));
        pBrowseCancel = reinterpret_cast<CANCEL>(find("DnsServiceBrowseCancel"));
        pResolve = reinterpret_cast<RESOLVE>(find("DnsServiceResolve"));
        pResolveCancel = reinterpret_cast<CANCEL>(find("DnsServiceResolveCancel"));
        pFreeInstance = reinterpret_cast<FREE_INSTANCE>(find("DnsServiceFreeInstance"));
        pFree = reinterpret_cast<FREE>(find("DnsFree"));
        return pBrowse && pBrowseCancel && pResolve && pResolveCancel && pFreeInstance && pFree;
    }
};

// What one browse has found so far.  Its callback may come on any thread
// until the one that says the browse was cancelled: the state lives on the
// heap and is let go only after that one.
struct BROWSE_STATE {
    // Guards names, which callbacks add to while BrowseNames may be copying them.
    SRWLOCK lock = SRWLOCK_INIT;
    std::vector<std::wstring> names;
    // Manual reset, so it stays signalled once set: BrowseNames waits on it twice, and an end seen
    // by the first wait must still be seen by the second.
    unique_handle hEnded{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    FREE pFree = nullptr;
};

// Takes one batch of records and may be called many times in one browse. It gathers new instance
// names under the lock, then frees the batch.
VOID WINAPI OnBrowse(DWORD dwStatus, PVOID pContext, PDNS_RECORD pRecords)
{
    auto* pState = static_cast<BROWSE_STATE*>(pContext);
    {
        CSrwExclusive hold(pState->lock);
        for (auto* p = reinterpret_cast<PDNS_RECORDW>(pRecords); p; p = p->pNext) {
            // In a browse answer the PTR record's target is the instance name; records of other
            // types are passed over.
            if (p->wType != DNS_TYPE_PTR || p->Data.PTR.pNameHost == nullptr) continue;
            try {
                // At most 1024 characters are read, so a longer name is cut. If memory runs out,
                // this name is dropped and the loop goes on: no exception may travel into the
                // system's caller.
                const std::wstring name(p->Data.PTR.pNameHost, wcsnlen(p->Data.PTR.pNameHost, 1024));
                // The same instance may be announced repeatedly and is kept once; the comparison
                // is exact, case included. At kDnsSdMaxInstances further names are ignored.
                if (pState->names.size() < kDnsSdMaxInstances &&
                    std::find(pState->names.begin(), pState->names.end(), name) == pState->names.end())
                    pState->names.push_back(name);
            } catch (...) {
            }
        }
    }
    // The callback has to free the whole list, whatever the status; the names kept are copies.
    if (pRecords) pState->pFree(pRecords, DnsFreeRecordList);
    // The last call: nothing touches the state after this.
    if (dwStatus == ERROR_CANCELLED) ::SetEvent(pState->hEnded.get());
}

// What one resolve has found. It needs no lock: OnResolve writes before it sets hEnded, and
// Resolve reads only after its wait on hEnded has succeeded.
struct RESOLVE_STATE {
    DNSSD_INSTANCE instance;
    bool bResolved = false;
    unique_handle hEnded{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    FREE_INSTANCE pFreeInstance = nullptr;
};

// Reading the bytes in memory order makes the result independent of the machine's byte order: C0
// 00 02 07 gives 192.0.2.7.
std::wstring Ip4Text(const IP4_ADDRESS& ip4)
{
    const auto* pb = reinterpret_cast<const BYTE*>(&ip4);  // network order
    return std::to_wstring(pb[0]) + L"." + std::to_wstring(pb[1]) + L"." + std::to_wstring(pb[2]) + L"." +
           std::to_wstring(pb[3]);
}

// Each pair of bytes becomes one hexadecimal group without leading zeros: FD 00 gives fd00 and 00
// 07 gives 7. Runs of zero groups are written out, not shortened to a double colon.
std::wstring Ip6Text(const IP6_ADDRESS& ip6)
{
    std::wstring text;
    // A group is at most ffff, so four digits and the terminator fit.
    wchar_t wsz[8];
    for (int i = 0; i < 8; ++i) {
        swprintf(wsz, 8, L"%x", (ip6.IP6Byte[2 * i] << 8) | ip6.IP6Byte[2 * i + 1]);
        text += (i ? L":" : L"") + std::wstring(wsz);
    }
    return text;
}

// Copies out what DiscoverScanners needs, frees the instance and signals. The event is set on
// failure too, so Resolve does not wait out its time for an answer that has already come.
VOID WINAPI OnResolve(DWORD dwStatus, PVOID pContext, PDNS_SERVICE_INSTANCE pInstance)
{
    auto* pState = static_cast<RESOLVE_STATE*>(pContext);
    if (dwStatus == ERROR_SUCCESS && pInstance) {
        try {
            DNSSD_INSTANCE& out = pState->instance;
            if (pInstance->pszHostName) out.hostName.assign(pInstance->pszHostName, wcsnlen(pInstance->pszHostName, 1024));
            if (pInstance->ip4Address && *pInstance->ip4Address != 0) out.ip4 = Ip4Text(*pInstance->ip4Address);
            if (pInstance->ip6Address) out.ip6 = Ip6Text(*pInstance->ip6Address);
            out.wPort = pInstance->wPort;
            // Takes at most the first 64 properties. A key without a value is kept with an empty
            // one, which TxtValue can tell from a key that is absent.
            for (DWORD i = 0; i < pInstance->dwPropertyCount && i < 64; ++i) {
                if (pInstance->keys[i] == nullptr) continue;
                const PCWSTR pszValue = pInstance->values[i] ? pInstance->values[i] : L"";
                out.txt.emplace_back(std::wstring(pInstance->keys[i], wcsnlen(pInstance->keys[i], 256)),
                                     std::wstring(pszValue, wcsnlen(pszValue, 1024)));
            }
            // Set last: if a copy above throws, the half-filled instance counts as unresolved and
            // Resolve drops it.
            pState->bResolved = true;
        } catch (...) {
        }
    }
    // Must come before the event is set: Resolve may delete the state as soon as it is signalled.
    if (pInstance) pState->pFreeInstance(pInstance);
    ::SetEvent(pState->hEnded.get());
}

// Waits for a request's last callback; false when it did not come after a
// cancel either (the state must then stay: the callback may still come).
bool Ended(HANDLE hEnded, DWORD dwMs, CANCEL pCancel, DNS_SERVICE_CANCEL* pCancelHandle) noexcept
{
    // With kDnsSdResolveMs an instance that stays silent costs up to 2000 ms here and another 1000
    // ms after the cancel.
    if (::WaitForSingleObject(hEnded, dwMs) == WAIT_OBJECT_0) return true;
    pCancel(pCancelHandle);
    return ::WaitForSingleObject(hEnded, kCancelMs) == WAIT_OBJECT_0;
}

// Makes the asynchronous calls look synchronous. Names are gathered first and resolved one at a
// time afterwards, so a call lasts the browse time plus the time of each resolve.
class CDnsApiBrowser : public IDnsSdBrowser {
public:
    HRESULT Browse(LPCWSTR pszServiceType, DWORD dwBrowseMs, std::vector<DNSSD_INSTANCE>* pInstances) noexcept override
    {
        return GuardBoundary([&]() -> HRESULT {
            pInstances->clear();
            DNSAPI api;
            if (!api.Load()) return E_DNSSD_NOT_OFFERED;
            std::vector<std::wstring> names;
            KV_RETURN_IF_FAILED(BrowseNames(api, pszServiceType, dwBrowseMs, &names));
            for (const std::wstring& name : names) {
                DNSSD_INSTANCE instance;
                // An instance that does not resolve, such as one that has just left the network,
                // is skipped without failing the browse.
                if (Resolve(api, name, &instance)) pInstances->push_back(std::move(instance));
            }
            return S_OK;
        });
    }

private:
    static HRESULT BrowseNames(const DNSAPI& api, LPCWSTR pszServiceType, DWORD dwBrowseMs, std::vector<std::wstring>* pNames)
    {
        auto* pState = new BROWSE_STATE;
        if (!pState->hEnded) {
            delete pState;
            return E_OUTOFMEMORY;
        }
        // Must be in place before the browse starts: a callback may come before pBrowse has
        // returned.
        pState->pFree = api.pFree;
        DNS_SERVICE_BROWSE_REQUEST request{};
        request.Version = DNS_QUERY_REQUEST_VERSION1;
        request.QueryName = pszServiceType;
        request.pBrowseCallback = OnBrowse;
        request.pQueryContext = pState;
        DNS_SERVICE_CANCEL cancel{};
        const DNS_STATUS status = api.pBrowse(&request, &cancel);
        // A request that was not accepted gets no callback, so the state can go at once.
        if (status != kRequestPending) {
            delete pState;
            if (status == ERROR_CALL_NOT_IMPLEMENTED || status == ERROR_NOT_SUPPORTED) return E_DNSSD_NOT_OFFERED;
            // ERROR_SUCCESS would turn into S_OK here and pass for a browse that found nothing, so
            // it is replaced by a failure.
            return HRESULT_FROM_WIN32(status == ERROR_SUCCESS ? ERROR_GEN_FAILURE : status);
        }
        // The browse runs until it is cancelled: what came in the time is what there is.
        ::WaitForSingleObject(pState->hEnded.get(), dwBrowseMs);
        api.pBrowseCancel(&cancel);
        const bool bEnded = ::WaitForSingleObject(pState->hEnded.get(), kCancelMs) == WAIT_OBJECT_0;
        {
            // Needed even after the wait: a browse that has not ended may be adding a name at this
            // moment.
            CSrwExclusive hold(pState->lock);
            *pNames = pState->names;
        }
        // A browse that never says it ended keeps its state for a callback still to come.
        if (bEnded) delete pState;
        // The names gathered count even when the browse did not confirm its end.
        return S_OK;
    }

    static bool Resolve(const DNSAPI& api, const std::wstring& name, DNSSD_INSTANCE* pInstance)
    {
        auto* pState = new RESOLVE_STATE;
        if (!pState->hEnded) {
            delete pState;
            return false;
        }
        pState->pFreeInstance = api.pFreeInstance;
        // The request takes a pointer to writable text, which the const name does not give.
        std::wstring query = name;
        DNS_SERVICE_RESOLVE_REQUEST request{};
        request.Version = DNS_QUERY_REQUEST_VERSION1;
        request.QueryName = &query[0];
        request.pResolveCompletionCallback = OnResolve;
        request.pQueryContext = pState;
        DNS_SERVICE_CANCEL cancel{};
        if (api.pResolve(&request, &cancel) != kRequestPending) {
            delete pState;
            return false;
        }
        if (!Ended(pState->hEnded.get(), kDnsSdResolveMs, api.pResolveCancel, &cancel)) return false;  // kept: see BrowseNames
        const bool bResolved = pState->bResolved;
        if (bResolved) {
            *pInstance = std::move(pState->instance);
            // OnResolve leaves this field empty; InstanceLabel later needs the full name as it was
            // browsed.
            pInstance->instanceName = name;
        }
        delete pState;
        return bResolved;
    }
};

// The prefixes DiscoverScanners asks about, fe8 to feb, together cover link-local addresses, whose
// first group runs from fe80 to febf.
bool StartsWithNoCase(const std::wstring& text, LPCWSTR pszPrefix) noexcept
{
    return _wcsnicmp(text.c_str(), pszPrefix, wcslen(pszPrefix)) == 0;
}

// The instance's own label: the name without the service type and domain.
std::wstring InstanceLabel(const std::wstring& name, LPCWSTR pszServiceType)
{
    // For "Office scanner._uscan._tcp.local" the suffix "._uscan._tcp.local" has 18 of the 32
    // characters, which leaves the 14 of "Office scanner". Matching from the end keeps dots that
    // belong to the label itself.
    const std::wstring suffix = std::wstring(L".") + pszServiceType;
    if (name.size() > suffix.size() &&
        _wcsicmp(name.c_str() + name.size() - suffix.size(), suffix.c_str()) == 0)
        return name.substr(0, name.size() - suffix.size());
    // Some other ending: cut at the first dot, or keep the whole name when it has none.
    return name.substr(0, name.find(L'.'));
}

// The first match wins, case ignored. The pointer leads into instance and is valid only while that
// lives; null means the key is absent, not that its value is empty.
const std::wstring* TxtValue(const DNSSD_INSTANCE& instance, LPCWSTR pszKey)
{
    for (const auto& kv : instance.txt)
        if (_wcsicmp(kv.first.c_str(), pszKey) == 0) return &kv.second;
    return nullptr;
}

}  // namespace

CSeam<IDnsSdBrowser>& DnsSdBrowser() noexcept
{
    // Built on first use, and before the seam that refers to it, so it is also destroyed after the
    // seam.
    static CDnsApiBrowser production;
    static CSeam<IDnsSdBrowser> seam(production);
    return seam;
}

// Works on a local list and hands it over at the end, so a failure on the way leaves the caller's
// list empty.
HRESULT DiscoverScanners(DWORD dwBrowseMs, std::vector<DISCOVERED_SCANNER>* pScanners) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        pScanners->clear();
        std::vector<DISCOVERED_SCANNER> scanners;
        const struct {
            LPCWSTR pszType;
            bool bHttps;
        } types[] = {{L"_uscan._tcp.local", false}, {L"_uscans._tcp.local", true}};
        for (const auto& type : types) {
            std::vector<DNSSD_INSTANCE> instances;
            // A failed browse of either type ends the whole call; a browse that finds nothing does
            // not.
            KV_RETURN_IF_FAILED(DnsSdBrowser().Get().Browse(type.pszType, dwBrowseMs, &instances));
            for (const DNSSD_INSTANCE& instance : instances) {
                // A link-local IPv6 address needs its interface, which a URL does not carry.
                const bool bRoutable6 = !instance.ip6.empty() && !StartsWithNoCase(instance.ip6, L"fe8") &&
                                        !StartsWithNoCase(instance.ip6, L"fe9") && !StartsWithNoCase(instance.ip6, L"fea") &&
                                        !StartsWithNoCase(instance.ip6, L"feb");
                // IPv6 gets brackets so that its colons are not taken for the one before the port.
                // A host name may end in the root's dot, which is cut below: "printer.local."
                // gives "printer.local".
                std::wstring host = !instance.ip4.empty() ? instance.ip4
                                    : bRoutable6          ? L"[" + instance.ip6 + L"]"
                                                          : instance.hostName;
                while (!host.empty() && host.back() == L'.') host.pop_back();
                if (host.empty() || instance.wPort == 0) continue;
                const std::wstring* pRs = TxtValue(instance, L"rs");
                // A missing rs means the usual path, while one that is empty or only slashes means
                // no path at all.
                std::wstring rs = pRs ? *pRs : L"eSCL";
                while (!rs.empty() && rs.front() == L'/') rs.erase(rs.begin());
                while (!rs.empty() && rs.back() == L'/') rs.pop_back();
                const std::wstring text = std::wstring(type.bHttps ? L"https://" : L"http://") + host + L":" +
                                          std::to_wstring(instance.wPort) + (rs.empty() ? L"" : L"/" + rs);
                escl::DEVICE_URL url;
                // What the network announces is arbitrary text; an address the parser refuses
                // costs this one entry, not the search.
                if (FAILED(escl::ParseDeviceUrl(text.c_str(), &url))) continue;
                DISCOVERED_SCANNER scanner;
                scanner.url = url.Text();
                // Compares the parser's text rather than the announced one, so spellings it brings
                // to the same form count as one scanner.
                if (std::any_of(scanners.begin(), scanners.end(),
                                [&](const DISCOVERED_SCANNER& s) { return s.url == scanner.url; }))
                    continue;
                scanner.name = InstanceLabel(instance.instanceName, type.pszType);
                if (const std::wstring* pTy = TxtValue(instance, L"ty")) scanner.model = *pTy;
                scanner.bHttps = type.bHttps;
                scanners.push_back(std::move(scanner));
            }
        }
        // Case is ignored; entries with equal names stay in the order found, _uscan before
        // _uscans.
        std::stable_sort(scanners.begin(), scanners.end(), [](const DISCOVERED_SCANNER& a, const DISCOVERED_SCANNER& b) {
            return _wcsicmp(a.name.c_str(), b.name.c_str()) < 0;
        });
        *pScanners = std::move(scanners);
        return S_OK;
    });
}

}  // namespace kvescl
