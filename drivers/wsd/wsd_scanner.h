#pragma once
// The driver object of kvwsd.dll.

#include <kvdevmgr/driverkit/scanner_object.h>
#include <kvscanopt.h>

#include <string>

/// \brief One driver object: the IScanner clients open sessions on.
///
/// Sessions live in the process's session table (wsd_scanner.cpp); each
/// holds one scanner's capabilities and scan job.  Every method answers its status twice: as
/// the returned HRESULT and, when pdwErrorCode is given, as the driver error
/// code (kvdriver::Answer).  The device's options are its IScannerOptions
/// (wsd_scanner.cpp), over the same sessions.
class CWsdScanner : public kvdriver::CScannerImpl, public IScannerOptions {
public:
    /// An object reporting pszModel (at most 15 bytes kept; empty: the
    /// scanner's model name).
    static HRESULT Create(const char* pszModel, REFIID riid, void** ppv) noexcept;

    KV_ISCANNER_METHODS;

    // IScannerOptions
    KV_ISCANNEROPTIONS_METHODS;

protected:
    explicit CWsdScanner(const char* pszModel);
    ~CWsdScanner() override;
    /// IScannerOptions beside IScanner (CScannerObject completes IUnknown).
    void* OtherInterface(REFIID riid) noexcept
    {
        return riid == IID_IScannerOptions ? static_cast<IScannerOptions*>(this) : nullptr;
    }

private:
    std::string m_model;
};
