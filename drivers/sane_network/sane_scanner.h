#pragma once
// The driver object of kvsane.dll.

#include <kvdevmgr/driverkit/scanner_object.h>
#include <kvscanopt.h>

#include <functional>
#include <string>

class CSaneSession;

/// \brief One driver object: the IScanner clients open sessions on.
///
/// Sessions live in the process's session table (sane_scanner.cpp); each is
/// one connection to a daemon.  Every method answers its status twice: as
/// the returned HRESULT and, when pdwErrorCode is given, as the driver error
/// code (kvdriver::Answer).  The device's own options are its
/// IScannerOptions (sane_options.cpp), over the same sessions.
class CSaneScanner : public kvdriver::CScannerImpl, public IScannerOptions {
public:
    /// An object reporting pszModel (at most 15 bytes kept; empty: the
    /// daemon's model text, asked for when the capabilities are).
    static HRESULT Create(const char* pszModel, REFIID riid, void** ppv) noexcept;

    KV_ISCANNER_METHODS;

    // IScannerOptions
    KV_ISCANNEROPTIONS_METHODS;

protected:
    explicit CSaneScanner(const char* pszModel);
    ~CSaneScanner() override;
    /// IScannerOptions beside IScanner (CScannerObject completes IUnknown).
    void* OtherInterface(REFIID riid) noexcept
    {
        return riid == IID_IScannerOptions ? static_cast<IScannerOptions*>(this) : nullptr;
    }

private:
    // fn on session hSession of this object, under the session's lock.
    HRESULT WithSession(DWORD hSession, const std::function<HRESULT(CSaneSession&)>& fn) noexcept;

    std::string m_model;
};
