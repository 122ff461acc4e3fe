#pragma once
// The driver object of kvsane.dll.

#include <kvdevmgr/driverkit/scanner_object.h>

#include <string>

/// \brief One driver object: the IScanner clients open sessions on.
///
/// Sessions live in the process's session table (sane_scanner.cpp); each is
/// one connection to a daemon.  Every method answers its status twice: as
/// the returned HRESULT and, when pdwErrorCode is given, as the driver error
/// code (kvdriver::Answer).
class CSaneScanner : public kvdriver::CScannerImpl {
public:
    /// An object reporting pszModel (at most 15 bytes kept; empty: the
    /// daemon's model text, asked for when the capabilities are).
    static HRESULT Create(const char* pszModel, REFIID riid, void** ppv) noexcept;

    KV_ISCANNER_METHODS;

protected:
    explicit CSaneScanner(const char* pszModel);
    ~CSaneScanner() override;

private:
    std::string m_model;
};
