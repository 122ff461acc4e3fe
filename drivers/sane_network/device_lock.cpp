#include "drivers/sane_network/device_lock.h"

#include "base/status.h"

#include <cstdint>
#include <cstdio>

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
    ::SetEventWhenCallbackReturns(pInstance, self->m_hDone);
    ::CallbackMayRunLong(pInstance);
    HANDLE hMutex = ::CreateMutexW(nullptr, FALSE, self->m_name.c_str());
    HRESULT hr = S_OK;
    if (hMutex == nullptr) {
        hr = HResultFromLastError();
    } else {
        const DWORD dw = ::WaitForSingleObject(hMutex, self->m_dwTimeoutMs);
        // An abandoned mutex is taken all the same: its holder has ended.
        if (dw == WAIT_TIMEOUT)
            hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        else if (dw != WAIT_OBJECT_0 && dw != WAIT_ABANDONED)
            hr = HResultFromLastError();
    }
    self->m_hrAnswer = hr;
    const HANDLE hRelease = self->m_hRelease;
    ::SetEvent(self->m_hAnswered);  // from here on self may be gone unless the lock is held
    if (SUCCEEDED(hr)) {
        ::WaitForSingleObject(hRelease, INFINITE);
        ::ReleaseMutex(hMutex);
    }
    if (hMutex) ::CloseHandle(hMutex);
}

void CDeviceLock::Discard() noexcept
{
    for (HANDLE* ph : {&m_hDone, &m_hRelease, &m_hAnswered}) {
        if (*ph) ::CloseHandle(*ph);
        *ph = nullptr;
    }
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
    m_hDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hRelease = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hAnswered = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_hDone == nullptr || m_hRelease == nullptr || m_hAnswered == nullptr) {
        const HRESULT hr = HRESULT_FROM_WIN32(::GetLastError());
        Discard();
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    if (!::TrySubmitThreadpoolCallback(Hold, this, nullptr)) {
        const HRESULT hr = HRESULT_FROM_WIN32(::GetLastError());
        Discard();
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    ::WaitForSingleObject(m_hAnswered, INFINITE);
    ::CloseHandle(m_hAnswered);
    m_hAnswered = nullptr;
    const HRESULT hr = m_hrAnswer;
    if (SUCCEEDED(hr)) return S_OK;
    ::WaitForSingleObject(m_hDone, INFINITE);
    Discard();
    return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CDeviceLock::Release() noexcept
{
    if (!IsHeld()) return HRESULT_FROM_WIN32(ERROR_NOT_LOCKED);
    ::SetEvent(m_hRelease);
    // The mutex is given back before the holder returns.
    ::WaitForSingleObject(m_hDone, INFINITE);
    Discard();
    return S_OK;
}
