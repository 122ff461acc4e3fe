// Lists the present scanners and prints the current one.
//
// The manager is created through its ProgID, as an application that knows
// only the registered name would; every array and string it hands out is the
// caller's to free with CoTaskMemFree.

#include <kvdevmgr.h>

#include <objbase.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct CTaskMemFree {
    void operator()(void* pv) const noexcept { ::CoTaskMemFree(pv); }
};

struct CRelease {
    void operator()(IUnknown* p) const noexcept { p->Release(); }
};

// Record fields are UTF-16; the console gets UTF-8.
std::string Utf8(const wchar_t* pwsz)
{
    const int cb = ::WideCharToMultiByte(CP_UTF8, 0, pwsz, -1, nullptr, 0, nullptr, nullptr);
    if (cb <= 1) return std::string();
    std::string text(static_cast<size_t>(cb), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, pwsz, -1, text.data(), cb, nullptr, nullptr);
    text.resize(static_cast<size_t>(cb - 1));
    return text;
}

int Fail(const char* pszWhat, HRESULT hr)
{
    std::printf("%s failed: 0x%08lX\n", pszWhat, static_cast<unsigned long>(hr));
    return 1;
}

int Run()
{
    CLSID clsid;
    HRESULT hr = ::CLSIDFromProgID(L"Kvdevmgr.KVScnMgr", &clsid);
    if (FAILED(hr)) return Fail("CLSIDFromProgID", hr);
    IKVScnMgr7* pRaw = nullptr;
    hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IKVScnMgr7, reinterpret_cast<void**>(&pRaw));
    if (FAILED(hr)) return Fail("CoCreateInstance", hr);
    std::unique_ptr<IKVScnMgr7, CRelease> pManager(pRaw);

    // TRUE: present scanners only.  No scanner at all is KVSCN_E_NO_DEVICE.
    WORD wCount = 0;
    SCAN_DEV_INFO_EX* pRecords = nullptr;
    hr = pManager->EnumerateScanners2(TRUE, &wCount, &pRecords);
    if (hr == KVSCN_E_NO_DEVICE) {
        std::printf("present: 0\n");
        return 0;
    }
    if (FAILED(hr)) return Fail("EnumerateScanners2", hr);
    std::unique_ptr<SCAN_DEV_INFO_EX[], CTaskMemFree> records(pRecords);
    std::printf("present: %u\n", static_cast<unsigned>(wCount));
    for (WORD i = 0; i < wCount; ++i)
        std::printf("  %s  %s  (%s)\n", Utf8(records[i].wszDevIndex).c_str(), Utf8(records[i].wszFriendlyName).c_str(),
                    Utf8(records[i].wszModelNumber).c_str());

    // The user's last choice if it is still present, else the first present
    // scanner, which then becomes the current one.
    SCAN_DEV_INFO_EX current{};
    hr = pManager->GetCurrentScanner2(&current);
    if (FAILED(hr)) return Fail("GetCurrentScanner2", hr);
    std::printf("current: %s  %s\n", Utf8(current.wszDevIndex).c_str(), Utf8(current.wszFriendlyName).c_str());
    return 0;
}

}  // namespace

int main()
{
    // Any apartment will do: the class is registered "Both".
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return Fail("CoInitializeEx", hr);
    const int rc = Run();
    ::CoUninitialize();
    return rc;
}
