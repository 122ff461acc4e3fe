// kvwsd.dll's exported entry points: the class object, the module and the
// registration come from the driver kit.

#include "drivers/wsd/kvwsd.h"
#include "drivers/wsd/wsd_registration.h"
#include "drivers/wsd/wsd_scanner.h"

#include <kvdevmgr/driverkit.h>

namespace {

// The store's "ModelString" arrives as the model number, converted to the
// ANSI code page: it is what the object reports.
kvdriver::CScannerClassObject g_classObject(CLSID_KVWsdScanner, &CWsdScanner::Create);

const kvdriver::SCANNER_DRIVER_CLASS kRegistration = {&CLSID_KVWsdScanner, kWsdClassName, kWsdThreadingModel,
                                                      kWsdCategoryName, kWsdCategoryLcid};

}  // namespace

KV_DRIVER_EXPORTS(g_classObject, kRegistration);
