#pragma once
// A driver object's IUnknown, and what every IScanner method shares.

#include <kvdevmgr.h>
#include <kvdevmgr/driverkit/module.h>
#include <kvdevmgr/status.h>

#include <climits>
#include <utility>

namespace kvdriver {

/// Every IScanner method answers its status twice: as the returned HRESULT
/// and, when pdwErrorCode is given, as the driver error code (0 on success,
/// else the status's bits).
inline HRESULT Answer(HRESULT hr, DWORD* pdwErrorCode) noexcept
{
    if (pdwErrorCode) *pdwErrorCode = FAILED(hr) ? static_cast<DWORD>(hr) : 0;
    return hr;
}

// The declarations of IScanner's methods, for the class that implements them.
#define KV_ISCANNER_METHODS                                                                                      \
    STDMETHODIMP OpenScannerSession(LPWSTR pszDevName, DWORD dwDevIOType, DWORD* phSession, DWORD* pdwErrorCode) \
        override;                                                                                                \
    STDMETHODIMP CloseScannerSession(DWORD hSession, DWORD* pdwErrorCode) override;                              \
    STDMETHODIMP LockScanner(DWORD hSession, WORD wLockType, DWORD dwTimeout, DWORD* pdwErrorCode) override;     \
    STDMETHODIMP UnlockScanner(DWORD hSession, DWORD* pdwErrorCode) override;                                    \
    STDMETHODIMP GetLampStatus(DWORD hSession, BYTE* pbLampOn, DWORD* pdwErrorCode) override;                    \
    STDMETHODIMP LampOn(DWORD hSession, DWORD* pdwErrorCode) override;                                           \
    STDMETHODIMP LampOff(DWORD hSession, DWORD* pdwErrorCode) override;                                          \
    STDMETHODIMP GetScannerCapabilities(DWORD hSession, SCANNER_CAPABILITIES* pCapabilities, DWORD* pdwErrorCode) \
        override;                                                                                                \
    STDMETHODIMP GetBufferInfo(DWORD hSession, SCANNER_PARAMETERS* pScanParam, BUFFER_INFO* pBufferInfo,         \
                               DWORD* pdwErrorCode) override;                                                    \
    STDMETHODIMP InitializeScanner(DWORD hSession, DWORD* pdwErrorCode) override;                                \
    STDMETHODIMP ResetScanner(DWORD hSession, DWORD* pdwErrorCode) override;                                     \
    STDMETHODIMP SetScannerParameters(DWORD hSession, SCANNER_PARAMETERS* pScanParam, DWORD* pdwErrorCode)       \
        override;                                                                                                \
    STDMETHODIMP SetGammaTable(DWORD hSession, DWORD uSz, BYTE* pbyRed, BYTE* pbyGreen, BYTE* pbyBlue,           \
                               DWORD* pdwErrorCode) override;                                                    \
    STDMETHODIMP StartScan(DWORD hSession, DWORD* pdwErrorCode) override;                                        \
    STDMETHODIMP StopScan(DWORD hSession, DWORD* pdwErrorCode) override;                                         \
    STDMETHODIMP ReadScan(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwErrorCode) override;         \
    STDMETHODIMP ReadScanEx(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead,                 \
                            DWORD* pdwErrorCode) override

// The declarations of IScannerOptions's methods (kvscanopt.h), for a driver
// whose object offers the device's options too.
#define KV_ISCANNEROPTIONS_METHODS                                                                               \
    STDMETHODIMP GetOptionCount(DWORD hSession, DWORD* pcOptions) override;                                      \
    STDMETHODIMP GetOptionDescriptor(DWORD hSession, DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor) override;    \
    STDMETHODIMP GetOptionTexts(DWORD hSession, DWORD dwOption, BSTR* pbstrName, BSTR* pbstrTitle,               \
                                BSTR* pbstrDescription) override;                                                \
    STDMETHODIMP FindOption(DWORD hSession, LPCWSTR pszName, DWORD* pdwOption) override;                         \
    STDMETHODIMP GetOptionWordList(DWORD hSession, DWORD dwOption, DWORD cMaxWords, LONG* plWords,               \
                                   DWORD* pcWords) override;                                                     \
    STDMETHODIMP GetOptionListString(DWORD hSession, DWORD dwOption, DWORD dwEntry, BSTR* pbstrEntry) override;  \
    STDMETHODIMP GetOptionValue(DWORD hSession, DWORD dwOption, DWORD cMaxValues, LONG* plValues,                \
                                DWORD* pcValues) override;                                                       \
    STDMETHODIMP GetOptionString(DWORD hSession, DWORD dwOption, BSTR* pbstrValue) override;                     \
    STDMETHODIMP SetOptionValue(DWORD hSession, DWORD dwOption, DWORD cValues, LONG* plValues,                   \
                                DWORD* pdwInfo) override;                                                        \
    STDMETHODIMP SetOptionString(DWORD hSession, DWORD dwOption, LPCWSTR pszValue, DWORD* pdwInfo) override;     \
    STDMETHODIMP PressOptionButton(DWORD hSession, DWORD dwOption, DWORD* pdwInfo) override;                     \
    STDMETHODIMP SetOptionAutomatic(DWORD hSession, DWORD dwOption, DWORD* pdwInfo) override

/// \brief Base of a driver's object class: IScanner, whose methods the
/// driver writes (KV_ISCANNER_METHODS declares them), and one module lock
/// for the object's whole life.
///
/// A class that offers more interfaces than IScanner derives from them too
/// and hides OtherInterface with its own (protected or public):
/// CScannerObject<T> completes the IUnknown of every base at once.
class CScannerImpl : public IScanner {
protected:
    CScannerImpl() noexcept { Module().Lock(); }
    virtual ~CScannerImpl() { Module().Unlock(); }
    CScannerImpl(const CScannerImpl&) = delete;
    CScannerImpl& operator=(const CScannerImpl&) = delete;

    /// The object's pointer for an interface other than IUnknown and
    /// IScanner, or null when it offers none.
    void* OtherInterface(REFIID) noexcept { return nullptr; }
};

/// \brief A driver object of class T (derived from CScannerImpl) completed
/// with IUnknown: an interlocked reference count, and on the last Release the
/// count parked far below zero before the object is destroyed, so that a
/// stray AddRef from a destructor cannot bring it back.
template <class T>
class CScannerObject final : public T {
public:
    /// Creates an object from args and hands out riid; the object is
    /// destroyed again when riid is not offered.  E_OUTOFMEMORY when it
    /// cannot be made.
    template <class... A>
    static HRESULT Create(REFIID riid, void** ppv, A&&... args) noexcept
    {
        KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
        *ppv = nullptr;
        return GuardBoundary([&] {
            auto* p = new CScannerObject(std::forward<A>(args)...);
            p->AddRef();
            const HRESULT hr = p->QueryInterface(riid, ppv);
            p->Release();
            return hr;
        });
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        KV_RETURN_HR_IF_NULL(ppv, E_POINTER);
        *ppv = nullptr;
        void* pv = riid == IID_IUnknown || riid == IID_IScanner ? static_cast<IScanner*>(this)
                                                                : this->OtherInterface(riid);
        KV_RETURN_HR_IF_NULL(pv, E_NOINTERFACE);
        *ppv = pv;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_nRef)); }
    STDMETHODIMP_(ULONG) Release() override
    {
        const LONG l = ::InterlockedDecrement(&m_nRef);
        if (l == 0) {
            m_nRef = -(LONG_MAX / 2);
            delete this;
        }
        return static_cast<ULONG>(l);
    }

private:
    template <class... A>
    explicit CScannerObject(A&&... args) : T(std::forward<A>(args)...)
    {
    }
    ~CScannerObject() override = default;

    volatile LONG m_nRef = 0;
};

}  // namespace kvdriver
