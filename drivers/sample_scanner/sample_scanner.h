#pragma once
// The sample's driver object.

#include <kvdevmgr/driverkit/scanner_object.h>
#include <kvscanopt.h>

/// \brief One driver object: the IScanner a client (or the device manager)
/// opens sessions on, and the IScannerOptions of those sessions.
///
/// The object keeps only its model number; sessions, locks and scans live in
/// the process's CDeviceSessions, so that two objects for the same device
/// contend for the same lock.  Every method answers its status twice, as the
/// driver contract has it: as the returned HRESULT and, when pdwErrorCode is
/// given, as the driver error code (kvdriver::Answer).
class CSampleScanner : public kvdriver::CScannerImpl, public IScannerOptions {
public:
    /// Creates an object reporting pszModel (at most 16 bytes are kept; null
    /// or empty: kSampleDefaultModel) and hands out riid.
    static HRESULT Create(const char* pszModel, REFIID riid, void** ppv) noexcept;

    KV_ISCANNER_METHODS;

    // IScannerOptions (sample_options.h has the options themselves)
    KV_ISCANNEROPTIONS_METHODS;

protected:
    explicit CSampleScanner(const char* pszModel) noexcept;
    ~CSampleScanner() override;

    /// IScannerOptions, the one interface beyond IScanner (the kit's
    /// QueryInterface asks here).
    void* OtherInterface(REFIID riid) noexcept;

private:
    /// A string of the session that find(state, &psz) names, copied into a
    /// new *pbstr (null on failure).
    template <class F>
    HRESULT StringOut(DWORD hSession, BSTR* pbstr, F&& find) noexcept;

    /// Copies up to dwBytes of the running scan into pbyBuffer.
    HRESULT ReadPage(DWORD hSession, BYTE* pbyBuffer, DWORD dwBytes, DWORD* pdwBytesRead) noexcept;

    char m_szModel[17];  // byModelNumber's 16 bytes and a terminator
};
