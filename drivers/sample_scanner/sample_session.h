#pragma once
// One session of the sample driver: the driver kit's CScannerDriver runs it,
// and this is all a driver writes besides its options and its identity.

#include "sample_options.h"

#include <kvdevmgr.h>
#include <kvdevmgr/driverkit/scanner_driver.h>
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

    // What every session has (scanner_driver.h says what each does).
    // Apply takes the record's fields that changed; the rest stay as the
    // options left them.
    KV_SESSION_METHODS;
    /// The device lock's name: the device name, without regard to case.
    const std::string& LockName() const noexcept { return m_lockName; }

    HRESULT Lamp(BYTE* pbOn) noexcept;
    HRESULT SetLamp(bool bOn) noexcept;
    HRESULT SetGamma(DWORD cEntries, const BYTE* pbRed, const BYTE* pbGreen, const BYTE* pbBlue) noexcept;

    // The device options (sample_options.cpp; kvsample.h lists them).
    KV_SESSION_OPTION_METHODS;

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
