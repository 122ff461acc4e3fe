// Operations whose subsystems are still to come answer E_NOTIMPL.

#include "manager/kvscnmgr.h"

STDMETHODIMP CKVScnMgr::GetCurrentScanner2(SCAN_DEV_INFO_EX*) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::SetCurrentScanner2(SCAN_DEV_INFO_EX*) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::DlgGetScanner2(WORD, SCAN_DEV_INFO_EX*) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::GetCurrentScannerInterface(SCAN_DEV_INFO_EX*, IScanner**) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::GetScannerInterfaceByIndex(LPWSTR, SCAN_DEV_INFO_EX*, IScanner**) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::DlgGetScannerInterface(WORD, SCAN_DEV_INFO_EX*, IScanner**) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::GetScannerInterfaceByFriendlyName(LPWSTR, SCAN_DEV_INFO_EX*, IScanner**) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::GetExactModelString(SCAN_DEV_INFO_EX*, LPWSTR*) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::GetPexoCLSID(SCAN_DEV_INFO_EX*, GUID*) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::GetScannerInterfaceBySN(LPWSTR, SCAN_DEV_INFO_EX*, IScanner**) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::GetDeviceDataString(SCAN_DEV_INFO_EX*, LPSTR, LPWSTR*) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::GetDeviceDataNum(SCAN_DEV_INFO_EX*, LPSTR, DWORD*) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::EnumMXDevices(LONG, WORD*, KVMX_DEV_INFO**) { return E_NOTIMPL; }
