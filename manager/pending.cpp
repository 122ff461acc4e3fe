// Operations whose subsystems are still to come answer E_NOTIMPL.

#include "manager/kvscnmgr.h"

STDMETHODIMP CKVScnMgr::GetCurrentScanner2(SCAN_DEV_INFO_EX*) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::SetCurrentScanner2(SCAN_DEV_INFO_EX*) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::DlgGetScanner2(WORD, SCAN_DEV_INFO_EX*) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::GetCurrentScannerInterface(SCAN_DEV_INFO_EX*, IScanner**) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::GetScannerInterfaceByIndex(LPWSTR, SCAN_DEV_INFO_EX*, IScanner**) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::DlgGetScannerInterface(WORD, SCAN_DEV_INFO_EX*, IScanner**) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::GetScannerInterfaceByFriendlyName(LPWSTR, SCAN_DEV_INFO_EX*, IScanner**) { return E_NOTIMPL; }
STDMETHODIMP CKVScnMgr::GetScannerInterfaceBySN(LPWSTR, SCAN_DEV_INFO_EX*, IScanner**) { return E_NOTIMPL; }
