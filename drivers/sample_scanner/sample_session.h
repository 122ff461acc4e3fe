#pragma once
// One session of the sample driver: the driver kit's CScannerDriver runs it,
// and this is all a driver writes besides its options and its identity.

#include "sample_options.h"

#include <kvdevmgr.h>
#include <kvscanopt.h>

#include <windows.h>

#include <string>
#include <vector>

/// \brief What one session has been told and how far its scan has come.
///
/// The kit calls it one call at a time, checks every pointer and argument
/// first, holds the device lock (named by LockName), and tells Apply which
/// fields of a record changed since the record before it.  A virtual device
/// is there on every port: the device name only says which lock the
/// session shares (compared without regard to case), and how full its
/// feeder starts.
class CSampleSession {
public:
    /// Handles start at a recognisable value, so that a handle of another
    /// driver or a stale number is not taken for one of ours by chance.
    static constexpr DWORD kFirstHandle = 0x5A4D0001;

    /// model: what the object was created with (empty: kSampleDefaultModel).
    explicit CSampleSession(const std::string& model);

    HRESULT Open(LPCWSTR pszDevName) noexcept;
    void Close() noexcept { m_bScanning = false; }
    const std::string& LockName() const noexcept { return m_lockName; }

    HRESULT Capabilities(SCANNER_CAPABILITIES* pCaps) noexcept;
    /// Takes the record's fields in dwChanged (kvdriver::KVREC_*); the rest
    /// stay as the options left them.
    HRESULT Apply(const SCANNER_PARAMETERS& record, DWORD dwChanged) noexcept;
    /// The page the next scan gives, or the one being scanned.
    HRESULT Page(BUFFER_INFO* pBuffer) noexcept;
    HRESULT Start() noexcept;
    /// Up to cb bytes of the page; S_FALSE at its end.
    HRESULT Read(BYTE* pb, DWORD cb, DWORD* pcbGot) noexcept;
    HRESULT Stop() noexcept;
    void Reset() noexcept;

    HRESULT Lamp(BYTE* pbOn) noexcept;
    HRESULT SetLamp(bool bOn) noexcept;
    HRESULT SetGamma(DWORD cEntries, const BYTE* pbRed, const BYTE* pbGreen, const BYTE* pbBlue) noexcept;

    // The device options (sample_options.cpp; kvsample.h lists them).  The
    // kit has checked the index, the type, the capabilities and the
    // constraint before a call comes.
    DWORD OptionCount() const noexcept;
    HRESULT Descriptor(DWORD dwOption, KVOPT_DESCRIPTOR* pDescriptor) const noexcept;
    HRESULT Texts(DWORD dwOption, std::wstring* pName, std::wstring* pTitle, std::wstring* pDescription) const;
    HRESULT WordList(DWORD dwOption, std::vector<LONG>* pWords) const;
    HRESULT StringList(DWORD dwOption, std::vector<std::wstring>* pList) const;
    HRESULT GetWords(DWORD dwOption, std::vector<LONG>* pWords) const;
    HRESULT GetString(DWORD dwOption, std::wstring* pValue) const;
    HRESULT SetWords(DWORD dwOption, std::vector<LONG>* pWords, DWORD* pdwInfo) noexcept;
    HRESULT SetString(DWORD dwOption, const std::wstring& value, DWORD* pdwInfo) noexcept;
    HRESULT Press(DWORD dwOption, DWORD* pdwInfo) noexcept;
    HRESULT SetAutomatic(DWORD dwOption, DWORD* pdwInfo) noexcept;

private:
    // The record of the next scan follows what options changed in it.
    void UpdateRecord() noexcept;

    std::string m_model;
    std::string m_lockName;
    bool m_bParameters = false;     // a record has been taken
    SCANNER_PARAMETERS m_params{};  // the next scan's: the record as the options changed it
    SCANNER_PARAMETERS m_scanned{}; // of the page being scanned
    BUFFER_INFO m_buffer{};         // the page being scanned
    bool m_bScanning = false;       // between StartScan and StopScan
    DWORD m_dwNextByte = 0;         // offset of the next byte of the page to hand out
    BYTE m_bLampOn = 0;
    BYTE m_abyGamma[3][256];        // R, G, B tables; identity until SetGammaTable
    SAMPLE_SETTINGS m_settings;     // source, feeder, and what the options show
};
