/*
 * Fills the table with the eSCL driver's rows by handing its registration constants to
 * AddDriverRows.
 */
#include "installer/registry_tables.h"

#include "drivers/escl/escl_registration.h"
#include "drivers/escl/kvescl.h"

HRESULT AddEsclDriverRows(CRegTable* pTable) noexcept
{
    return AddDriverRows(CLSID_KVEsclScanner, kEsclClassName, kEsclThreadingModel, kEsclCategoryLcid,
                         kEsclCategoryName, pTable);
}
