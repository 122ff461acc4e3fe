#pragma once
// Apartments for tests that call objects across them: the manager's
// marshaling tests and the sample driver's options.

#include "base/unique_any.h"

#include <objbase.h>

#include <functional>

namespace kvtest {

/// \brief A thread in an apartment of its own that runs jobs on request and
/// pumps messages between them, so that calls into its objects are served.
class CApartmentThread {
public:
    explicit CApartmentThread(DWORD dwCoInit)
        : m_dwCoInit(dwCoInit),
          m_hWork(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          m_hDone(::CreateEventW(nullptr, FALSE, FALSE, nullptr))
    {
        m_hThread.reset(::CreateThread(nullptr, 0, &CApartmentThread::ThreadMain, this, 0, nullptr));
    }
    CApartmentThread(const CApartmentThread&) = delete;
    CApartmentThread& operator=(const CApartmentThread&) = delete;
    ~CApartmentThread()
    {
        Run(nullptr);
        ::WaitForSingleObject(m_hThread.get(), INFINITE);
    }

    /// Runs job on the thread and waits for it; a null job ends the thread.
    void Run(std::function<void()> job)
    {
        m_job = std::move(job);
        ::SetEvent(m_hWork.get());
        ::WaitForSingleObject(m_hDone.get(), INFINITE);
    }

private:
    static DWORD WINAPI ThreadMain(void* pv)
    {
        auto* pThis = static_cast<CApartmentThread*>(pv);
        ::CoInitializeEx(nullptr, pThis->m_dwCoInit);
        for (bool bRunning = true; bRunning;) {
            const HANDLE hWork = pThis->m_hWork.get();
            const DWORD dw = ::MsgWaitForMultipleObjects(1, &hWork, FALSE, INFINITE, QS_ALLINPUT);
            if (dw == WAIT_OBJECT_0) {
                bRunning = static_cast<bool>(pThis->m_job);
                if (bRunning) pThis->m_job();
                // Objects made by the job are released before the apartment ends.
                pThis->m_job = nullptr;
                if (!bRunning) ::CoUninitialize();
                ::SetEvent(pThis->m_hDone.get());
                continue;
            }
            MSG msg;
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
        }
        return 0;
    }

    DWORD m_dwCoInit;
    unique_handle m_hWork;
    unique_handle m_hDone;
    unique_handle m_hThread;
    std::function<void()> m_job;
};

// Whether p is a proxy: only the proxy manager answers IClientSecurity.
inline bool IsProxy(IUnknown* p)
{
    IClientSecurity* pSecurity = nullptr;
    if (FAILED(p->QueryInterface(IID_IClientSecurity, reinterpret_cast<void**>(&pSecurity)))) return false;
    pSecurity->Release();
    return true;
}

}  // namespace kvtest
