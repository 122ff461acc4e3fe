#pragma once
// The manager object: every manager interface on one object.

#include "base/com_object.h"
#include "base/records.h"
#include "manager/current_scanner.h"

/// \brief The one class that clients create from the library (KVScnMgr).
///
/// Its interface map and mode live here; each operation family is defined in
/// the file of its own subsystem.  Completed by CComObject<CKVScnMgr>.
class CKVScnMgr : public CComObjectRootMT, public IKVScnMgr7, public IKVMXMgr {
public:
    CKVScnMgr() noexcept = default;

    /// Decides the mode from the platform version; cannot fail.
    HRESULT FinalConstruct() noexcept;
    HRESULT InternalQueryInterface(REFIID riid, void** ppv) noexcept;

    /// True in store mode, false in probing mode.
    bool IsDeviceStoreMode() const noexcept { return m_bDeviceStore != FALSE; }

    // IKVScnMgr
    STDMETHOD(GetCurrentScanner)(SCAN_DEV_INFO* pScanDevInfo) override;
    STDMETHOD(SetCurrentScanner)(SCAN_DEV_INFO* pScanDevInfo) override;
    STDMETHOD(DlgGetScanner)(WORD dlgType, SCAN_DEV_INFO* pScanDevInfo) override;
    STDMETHOD(GetScannerByFriendlyName)(LPWSTR pszFriendlyName, SCAN_DEV_INFO* pScanDevInfo) override;
    // IKVScnMgr2
    STDMETHOD(GetCurrentScanner2)(SCAN_DEV_INFO_EX* pScanDevInfo) override;
    STDMETHOD(SetCurrentScanner2)(SCAN_DEV_INFO_EX* pScanDevInfo) override;
    STDMETHOD(DlgGetScanner2)(WORD dlgType, SCAN_DEV_INFO_EX* pScanDevInfo) override;
    STDMETHOD(GetScannerByFriendlyName2)(LPWSTR pszFriendlyName, SCAN_DEV_INFO_EX* pScanDevInfo) override;
    STDMETHOD(GetScannerByIndex)(LPWSTR pszIndex, SCAN_DEV_INFO_EX* pScanDevInfo) override;
    STDMETHOD(GetCurrentScannerInterface)(SCAN_DEV_INFO_EX* pScanDevInfoEx, IScanner** ppScanner) override;
    STDMETHOD(GetScannerInterfaceByIndex)(LPWSTR pszIndex, SCAN_DEV_INFO_EX* pScanDevInfoEx,
                                          IScanner** ppScanner) override;
    STDMETHOD(DlgGetScannerInterface)(WORD dlgType, SCAN_DEV_INFO_EX* pScanDevInfoEx, IScanner** ppScanner) override;
    STDMETHOD(GetScannerInterfaceByFriendlyName)(LPWSTR pszIndex, SCAN_DEV_INFO_EX* pScanDevInfoEx,
                                                 IScanner** ppScanner) override;
    // IKVScnMgr3
    STDMETHOD(EnumerateScanners)(WORD* pwCount, SCAN_DEV_INFO_EX** ppScanDevInfo) override;
    // IKVScnMgr4
    STDMETHOD(GetContextIDByFriendlyName)(LPWSTR pszFriendlyName, LPWSTR* ppszContextID) override;
    STDMETHOD(GetContextIDByIndex)(LPWSTR pszIndex, LPWSTR* ppszContextID) override;
    STDMETHOD(GetContextIDBySymbolicLink)(LPWSTR pszDevName, LPWSTR* ppszContextID) override;
    // IKVScnMgr5
    STDMETHOD(GetExactModelString)(SCAN_DEV_INFO_EX* pScanDevInfo, LPWSTR* ppszModelString) override;
    // IKVScnMgr6
    STDMETHOD(GetPexoCLSID)(SCAN_DEV_INFO_EX* pScanDevInfo, GUID* pCLSIDPexo) override;
    STDMETHOD(GetScannerBySN)(LPWSTR pszSN, SCAN_DEV_INFO_EX* pScanDevInfo, BYTE* pbyPresent) override;
    STDMETHOD(GetScannerInterfaceBySN)(LPWSTR pszSN, SCAN_DEV_INFO_EX* pScanDevInfoEx, IScanner** ppScanner) override;
    STDMETHOD(GetDeviceDataString)(SCAN_DEV_INFO_EX* pScanDevInfo, LPSTR pbyRegValue, LPWSTR* ppszRegString) override;
    STDMETHOD(GetDeviceDataNum)(SCAN_DEV_INFO_EX* pScanDevInfo, LPSTR pbyRegValue, DWORD* pdwRegNum) override;
    // IKVScnMgr7
    STDMETHOD(EnumerateScanners2)(LONG bPresent, WORD* pwCount, SCAN_DEV_INFO_EX** ppScanDevInfo) override;
    // IKVMXMgr
    STDMETHOD(EnumMXDevices)(LONG bPresent, WORD* pwCount, KVMX_DEV_INFO** ppMXDI) override;

protected:
    /// Finds the present device (store mode) or the answering driver (probing
    /// mode) whose friendly name is the record's, and fills the record from it.
    HRESULT ResolveByFriendlyName(SCAN_DEV_INFO_EX* pRecord) noexcept;
    /// Loads the stored choice into the record, resolves it and stores the
    /// found device back; false when any of it fails.
    bool LoadCurrentScanner(SCAN_DEV_INFO_EX* pRecord) noexcept;
    /// Stores the record's friendly name and driver class as the current scanner.
    bool SaveCurrentScanner(const SCAN_DEV_INFO_EX& record) noexcept;
    /// Creates the record's driver object for the client; zeroes the record
    /// and leaves *ppScanner null when that fails.  A driver that answers
    /// success without an object fails with KVSCN_E_DRIVER_UNAVAILABLE.
    HRESULT CreateDriverObject(SCAN_DEV_INFO_EX* pRecord, IScanner** ppScanner) noexcept;

    /// The manager's own interface: calls between operations go through it,
    /// so they behave exactly as the published operation.
    IKVScnMgr7* Self() noexcept { return this; }

    BOOL m_bDeviceStore = FALSE;
    CCurrentScanner m_CurrentScanner;
};

using CKVScnMgrObject = CComObject<CKVScnMgr>;
