#pragma once
// One session of the driver: the IScanner operations mapped onto the SANE
// protocol (kvsane.h says what each means).

#include "drivers/sane_network/credential_store.h"
#include "drivers/sane_network/device_lock.h"
#include "drivers/sane_network/protocol/device_name.h"
#include "drivers/sane_network/protocol/sane_client.h"
#include "kvdevmgr.h"
#include "platform/seam.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

/// The connections sessions run on: Winsock, or a scripted peer in tests.
CSeam<sane::IConnector>& SaneConnectorSeam() noexcept;

/// \brief A control connection to one device of one daemon, its lock and
/// its scan.  Not thread-safe: the session table serialises its calls.
class CSaneSession {
public:
    /// pszModel: the model number the driver object was created with (may be empty).
    explicit CSaneSession(std::string model);
    ~CSaneSession();
    CSaneSession(const CSaneSession&) = delete;
    CSaneSession& operator=(const CSaneSession&) = delete;

    HRESULT Open(LPCWSTR pszDevName) noexcept;
    /// Cancels a scan, closes the device, ends the connection, gives back the lock.
    void Close() noexcept;
    HRESULT Lock(DWORD dwTimeoutMs) noexcept { return m_lock.Acquire(m_lockName, dwTimeoutMs); }
    HRESULT Unlock() noexcept { return m_lock.Release(); }
    bool IsLocked() const noexcept { return m_lock.IsHeld(); }

    HRESULT Capabilities(SCANNER_CAPABILITIES* pCaps) noexcept;
    HRESULT Apply(const SCANNER_PARAMETERS& params, BUFFER_INFO* pBuffer) noexcept;
    HRESULT Start() noexcept;
    /// Up to cb bytes of the page: S_OK with *pcbGot > 0, S_FALSE at its end.
    HRESULT Read(BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept;
    HRESULT Stop() noexcept;
    void Reset() noexcept;

private:
    int FindOption(const char* pszName) const;
    HRESULT SetWord(const char* pszName, int32_t lValue, bool bRequired) noexcept;
    HRESULT SetText(const char* pszName, const std::string& text) noexcept;
    HRESULT SetMillimetres(const char* pszName, DWORD dwThousandths) noexcept;
    HRESULT Control(int index, std::vector<int32_t>* pWords, std::string* pText) noexcept;
    // What a set of option index answered means for the values known set.
    void Changed(int index, int32_t lInfo) noexcept;
    HRESULT ChooseSource(WORD wScanMethod) noexcept;
    HRESULT ReadModel() noexcept;
    HRESULT CheckFrame(const sane::PARAMETERS& p) const noexcept;

    std::string m_model;
    sane::DEVICE_NAME m_name;
    std::string m_lockName;
    std::unique_ptr<sane::CStoredCredentials> m_pCredentials;
    std::unique_ptr<sane::CClient> m_pClient;
    std::vector<sane::OPTION> m_options;
    // Options by name with the value they were last set to (ValueKey), as
    // long as nothing is known to have changed them since.
    std::map<std::string, std::string> m_set;
    CDeviceLock m_lock;

    bool m_bParameters = false;
    SCANNER_PARAMETERS m_params{};
    sane::PARAMETERS m_page{};
    std::unique_ptr<sane::CDataStream> m_pStream;
    bool m_bSwap = false;        // 16-bit samples arrive most significant byte first
    bool m_bHeld = false;        // m_bHeldByte is the first byte of a sample still to be swapped
    BYTE m_bHeldByte = 0;
    bool m_bOwed = false;        // m_bOwedByte goes out next, as it is
    BYTE m_bOwedByte = 0;
    bool m_bEnded = false;
};
