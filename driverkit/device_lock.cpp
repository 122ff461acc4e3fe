#include <kvdevmgr/driverkit/device_lock.h>

#include <kvdevmgr/status.h>

#include <cstdint>
#include <cstdio>

namespace kvdriver {

std::wstring CDeviceLock::MutexName(const std::string& deviceName)
{
    // 64-bit FNV-1a: names of any length, no path separators.
    uint64_t ull = 1469598103934665603ull;
    for (unsigned char ch : deviceName) {
        ull ^= ch;
        ull *= 1099511628211ull;
    }
    wchar_t wsz[64];
    swprintf(wsz, 64, L"Local\\kvsane-%016llx", static_cast<unsigned long long>(ull));
    return wsz;
}

void CALLBACK CDeviceLock::Hold(PTP_CALLBACK_INSTANCE pInstance, void* pv)
{
    auto* self = static_cast<CDeviceLock*>(pv);
    // The pool sets m_hDone once this function has returned, and starts
    // other workers for other work while this one waits.
    ::SetEventWhenCallbackReturns(pInstance, self->m_hDone.get());
    ::CallbackMayRunLong(pInstance);
    const unique_handle mutex(::CreateMutexW(nullptr, FALSE, self->m_name.c_str()));
    HRESULT hr = S_OK;
    if (!mutex) {
        hr = HResultFromLastError();
    } else {
        const DWORD dw = ::WaitForSingleObject(mutex.get(), self->m_dwTimeoutMs);
        // An abandoned mutex is taken all the same: its holder has ended.
        if (dw == WAIT_TIMEOUT)
            hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        else if (dw != WAIT_OBJECT_0 && dw != WAIT_ABANDONED)
            hr = HResultFromLastError();
    }
    self->m_hrAnswer = hr;
    const HANDLE hRelease = self->m_hRelease.get();
    ::SetEvent(self->m_hAnswered.get());  // from here on self may be gone unless the lock is held
    if (SUCCEEDED(hr)) {
        ::WaitForSingleObject(hRelease, INFINITE);
        ::ReleaseMutex(mutex.get());
    }
}

void CDeviceLock::Discard() noexcept
{
    m_hDone.reset();
    m_hRelease.reset();
    m_hAnswered.reset();
}

HRESULT CDeviceLock::Acquire(const std::string& deviceName, DWORD dwTimeoutMs) noexcept
{
    if (IsHeld()) return S_OK;
    try {
        m_name = MutexName(deviceName);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    m_dwTimeoutMs = dwTimeoutMs;
    for (unique_handle* pEvent : {&m_hDone, &m_hRelease, &m_hAnswered}) {
        pEvent->reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!*pEvent) {
            const HRESULT hr = HResultFromLastError();
            Discard();
            return hr;
        }
    }
    if (!::TrySubmitThreadpoolCallback(Hold, this, nullptr)) {
        const HRESULT hr = HResultFromLastError();
        Discard();
        return hr;
    }
    ::WaitForSingleObject(m_hAnswered.get(), INFINITE);
    m_hAnswered.reset();
    const HRESULT hr = m_hrAnswer;
    if (SUCCEEDED(hr)) return S_OK;
    ::WaitForSingleObject(m_hDone.get(), INFINITE);
    Discard();
    return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CDeviceLock::Release() noexcept
{
    if (!IsHeld()) return HRESULT_FROM_WIN32(ERROR_NOT_LOCKED);
    ::SetEvent(m_hRelease.get());
    // The mutex is given back before the holder returns.
    ::WaitForSingleObject(m_hDone.get(), INFINITE);
    Discard();
    return S_OK;
}

}  // namespace kvdriver
