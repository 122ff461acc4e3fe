/*
 * Holds the process-wide call log and the object counters. A driver method gets a local record
 * from Begin, adds its arguments and result, and passes it to Append, so the lock is held only
 * while the store itself is touched. Records therefore stand in the order in which calls were
 * appended, not begun. The counters are interlocked variables outside the store, and clearing the
 * log does not change them.
 */
#include "tests/test_driver/driver_log.h"

#include <kvdevmgr/srw_lock.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>
#include <vector>

namespace {

class CLogStore {
public:
    void Append(const KVTESTDRV_CALL& call) noexcept
    {
        // Exclusive, because push_back may move the records while a reader is copying them.
        CSrwExclusive hold(m_lock);
        try {
            m_calls.push_back(call);
        } catch (const std::bad_alloc&) {
            // A lost record shows up as a wrong sequence in the test; nothing
            // may be thrown through the interface method that logs.
        }
    }
    ULONG Read(KVTESTDRV_CALL* pCalls, ULONG cMax) noexcept
    {
        CSrwShared hold(m_lock);
        const ULONG cTotal = static_cast<ULONG>(m_calls.size());
        // The result is the full count even when less is copied: with 5 records and cMax 2, two
        // are copied and 5 is returned. With cMax 0, pCalls is not touched, which serves to ask
        // for the size.
        for (ULONG i = 0; i < cMax && i < cTotal; ++i) pCalls[i] = m_calls[i];
        return cTotal;
    }
    void Clear() noexcept
    {
        CSrwExclusive hold(m_lock);
        m_calls.clear();
    }

private:
    SRWLOCK m_lock = SRWLOCK_INIT;
    std::vector<KVTESTDRV_CALL> m_calls;
};

CLogStore g_store;
volatile LONG g_lSerial = 0;
volatile LONG g_lLiveScanners = 0;
volatile LONG g_lLiveClassObjects = 0;

// cchDest must be at least 1, since the last element is kept for the terminator: a 64-element
// field takes up to 63 characters.
void CopyCut(wchar_t* pszDest, size_t cchDest, const wchar_t* pszSource) noexcept
{
    const size_t cch = std::min(std::wcslen(pszSource), cchDest - 1);
    std::wmemcpy(pszDest, pszSource, cch);
    pszDest[cch] = L'\0';
}

// Each early return leaves the fields as Begin zeroed them: an empty caller name and bSystemCaller
// FALSE.
void DescribeCaller(void* pvAddress, KVTESTDRV_CALL* pCall) noexcept
{
    HMODULE hModule = nullptr;
    // The reference count stays unchanged, so there is no handle to free on the paths below.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(pvAddress), &hModule))
        return;
    wchar_t wszPath[MAX_PATH];
    const DWORD cchPath = ::GetModuleFileNameW(hModule, wszPath, MAX_PATH);
    // A result equal to the buffer size means that the path was cut, and its base name could be
    // wrong.
    if (cchPath == 0 || cchPath == MAX_PATH) return;
    const wchar_t* pszBase = wszPath;
    for (const wchar_t* p = wszPath; *p; ++p) {
        if (*p == L'\\' || *p == L'/') pszBase = p + 1;
    }
    CopyCut(pCall->wszCaller, ARRAYSIZE(pCall->wszCaller), pszBase);

    wchar_t wszSystem[MAX_PATH];
    const UINT cchSystem = ::GetSystemDirectoryW(wszSystem, MAX_PATH);
    // The module must lie directly in the system directory. For C:\Windows\system32, 19 characters
    // long, the base name has to start at index 20; a module in a subdirectory starts later and
    // does not count.
    pCall->bSystemCaller = cchSystem > 0 && cchSystem < MAX_PATH &&
                           static_cast<UINT>(pszBase - wszPath) == cchSystem + 1 &&
                           ::_wcsnicmp(wszPath, wszSystem, cchSystem) == 0;
}

}  // namespace

namespace DriverLog {

KVTESTDRV_CALL Begin(REFCLSID rclsid, ULONG ulObject, KVTESTDRV_METHOD method, void* pvReturnAddress) noexcept
{
    KVTESTDRV_CALL call;
    std::memset(&call, 0, sizeof(call));
    call.clsid = rclsid;
    call.ulObject = ulObject;
    call.ulMethod = method;
    call.dwThreadId = ::GetCurrentThreadId();
    DescribeCaller(pvReturnAddress, &call);
    return call;
}

void SetText(KVTESTDRV_CALL* pCall, const wchar_t* pszText) noexcept
{
    // Tells a null argument from an empty string, as both leave wszText empty.
    pCall->bNullText = pszText == nullptr;
    if (pszText) CopyCut(pCall->wszText, ARRAYSIZE(pCall->wszText), pszText);
}

void Append(const KVTESTDRV_CALL& call) noexcept { g_store.Append(call); }
ULONG Read(KVTESTDRV_CALL* pCalls, ULONG cMax) noexcept { return g_store.Read(pCalls, cMax); }
void Clear() noexcept { g_store.Clear(); }

// The incremented value is returned, so the first serial is 1 and 0 stays free for records without
// an object.
ULONG NextSerial() noexcept { return static_cast<ULONG>(::InterlockedIncrement(&g_lSerial)); }
void ScannerCreated() noexcept { ::InterlockedIncrement(&g_lLiveScanners); }
void ScannerDestroyed() noexcept { ::InterlockedDecrement(&g_lLiveScanners); }
LONG LiveScanners() noexcept { return g_lLiveScanners; }
void ClassObjectCreated() noexcept { ::InterlockedIncrement(&g_lLiveClassObjects); }
void ClassObjectDestroyed() noexcept { ::InterlockedDecrement(&g_lLiveClassObjects); }
LONG LiveClassObjects() noexcept { return g_lLiveClassObjects; }

}  // namespace DriverLog
