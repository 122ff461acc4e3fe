#pragma once
// One session of the driver: the IScanner operations mapped onto the SANE
// protocol (kvsane.h says what each means).

#include "drivers/sane_network/credential_store.h"
#include "drivers/sane_network/device_lock.h"
#include "drivers/sane_network/protocol/device_name.h"
#include "drivers/sane_network/protocol/sane_client.h"
#include "kvdevmgr.h"
#include "kvscanopt.h"
#include "base/seam.h"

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

    // The device's own options (IScannerOptions), by SANE's index: option 0
    // is the count.  Texts are SANE's bytes read as UTF-8 (Latin-1 where they
    // are not UTF-8); strings set are sent as UTF-8.
    HRESULT OptionCount(DWORD* pcOptions) noexcept;
    HRESULT Descriptor(DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor) noexcept;
    HRESULT Texts(DWORD dwOption, std::wstring* pName, std::wstring* pTitle, std::wstring* pDescription) noexcept;
    HRESULT FindByName(const std::wstring& name, DWORD* pdwOption) noexcept;
    HRESULT WordList(DWORD dwOption, std::vector<int32_t>* pWords) noexcept;
    HRESULT ListString(DWORD dwOption, DWORD dwEntry, std::wstring* pEntry) noexcept;
    HRESULT GetWords(DWORD dwOption, std::vector<int32_t>* pWords) noexcept;
    HRESULT GetString(DWORD dwOption, std::wstring* pValue) noexcept;
    /// Sets the words (written back with what the device took).
    HRESULT SetWords(DWORD dwOption, std::vector<int32_t>* pWords, DWORD* pdwInfo) noexcept;
    HRESULT SetString(DWORD dwOption, const std::wstring& value, DWORD* pdwInfo) noexcept;
    HRESULT Press(DWORD dwOption, DWORD* pdwInfo) noexcept;
    HRESULT SetAutomatic(DWORD dwOption, DWORD* pdwInfo) noexcept;

private:
    // The option dwOption if it exists and a value of its kind can be had
    // (bSet: set) now; KVOPT_E_* otherwise.
    HRESULT Usable(DWORD dwOption, bool bSet, const sane::OPTION** ppOption) const noexcept;
    // CONTROL_OPTION from IScannerOptions, and what its answer means.
    HRESULT Commit(DWORD dwOption, int32_t action, std::vector<int32_t>* pWords, std::string* pText,
                   DWORD* pdwInfo) noexcept;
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
