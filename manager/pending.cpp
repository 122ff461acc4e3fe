// Operations whose subsystems are still to come answer E_NOTIMPL.

#include "manager/kvscnmgr.h"

STDMETHODIMP CKVScnMgr::DlgGetScanner2(WORD, SCAN_DEV_INFO_EX*) { return E_NOTIMPL; }
