/*
 * Fills the table with the SANE network driver's rows by handing its registration constants to
 * AddDriverRows.
 */
#include "installer/registry_tables.h"

#include "drivers/sane_network/kvsane.h"
#include "drivers/sane_network/sane_registration.h"

HRESULT AddSaneDriverRows(CRegTable* pTable) noexcept
{
    return AddDriverRows(CLSID_KVSaneNetworkScanner, kSaneClassName, kSaneThreadingModel, kSaneCategoryLcid,
                         kSaneCategoryName, pTable);
}
