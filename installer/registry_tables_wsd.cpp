/*
 * Collects the WSD driver's registry rows by passing its registration constants to AddDriverRows.
 */
#include "installer/registry_tables.h"

#include "drivers/wsd/kvwsd.h"
#include "drivers/wsd/wsd_registration.h"

HRESULT AddWsdDriverRows(CRegTable* pTable) noexcept
{
    return AddDriverRows(CLSID_KVWsdScanner, kWsdClassName, kWsdThreadingModel, kWsdCategoryLcid,
                         kWsdCategoryName, pTable);
}
