#include "drivers/sane_network/device_lock.h"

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

DWORD WINAPI CDeviceLock::HolderThread(void* pv)
{
    auto* self = static_cast<CDeviceLock*>(pv);
    HANDLE hMutex = ::CreateMutexW(nullptr, FALSE, self->m_name.c_str());
    HRESULT hr = S_OK;
    if (hMutex == nullptr) {
        hr = HRESULT_FROM_WIN32(::GetLastError());
    } else {
        const DWORD dw = ::WaitForSingleObject(hMutex, self->m_dwTimeoutMs);
        // An abandoned mutex is taken all the same: its holder has ended.
        if (dw == WAIT_TIMEOUT)
            hr = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        else if (dw != WAIT_OBJECT_0 && dw != WAIT_ABANDONED)
            hr = HRESULT_FROM_WIN32(::GetLastError());
    }
    self->m_hrAnswer = hr;
    const HANDLE hRelease = self->m_hRelease;
    ::SetEvent(self->m_hAnswered);  // from here on self may be gone unless the lock is held
    if (SUCCEEDED(hr)) {
        ::WaitForSingleObject(hRelease, INFINITE);
        ::ReleaseMutex(hMutex);
    }
    if (hMutex) ::CloseHandle(hMutex);
    return 0;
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
    m_hRelease = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hAnswered = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HRESULT hr = S_OK;
    HANDLE hThread = nullptr;
    if (m_hRelease == nullptr || m_hAnswered == nullptr) {
        hr = HRESULT_FROM_WIN32(::GetLastError());
    } else {
        hThread = ::CreateThread(nullptr, 64 * 1024, HolderThread, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (hThread == nullptr) hr = HRESULT_FROM_WIN32(::GetLastError());
    }
    if (hThread) {
        ::WaitForSingleObject(m_hAnswered, INFINITE);
        hr = m_hrAnswer;
    }
    ::CloseHandle(m_hAnswered);
    m_hAnswered = nullptr;
    if (SUCCEEDED(hr)) {
        m_hThread = hThread;
        return S_OK;
    }
    if (hThread) {
        ::WaitForSingleObject(hThread, INFINITE);
        ::CloseHandle(hThread);
    }
    if (m_hRelease) ::CloseHandle(m_hRelease);
    m_hRelease = nullptr;
    return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CDeviceLock::Release() noexcept
{
    if (!IsHeld()) return HRESULT_FROM_WIN32(ERROR_NOT_LOCKED);
    ::SetEvent(m_hRelease);
    ::WaitForSingleObject(m_hThread, INFINITE);
    ::CloseHandle(m_hThread);
    ::CloseHandle(m_hRelease);
    m_hThread = nullptr;
    m_hRelease = nullptr;
    return S_OK;
}
