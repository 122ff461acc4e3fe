// kvescl.dll's exported entry points: the class object, the module and the
// registration come from the driver kit.

#include "drivers/escl/kvescl.h"
#include "drivers/escl/escl_registration.h"
#include "drivers/escl/escl_scanner.h"

#include <kvdevmgr/driverkit.h>

namespace {

// The store's "ModelString" arrives as the model number, converted to the
// ANSI code page: it is what the object reports.
kvdriver::CScannerClassObject g_classObject(CLSID_KVEsclScanner, &CEsclScanner::Create);

const kvdriver::SCANNER_DRIVER_CLASS kRegistration = {&CLSID_KVEsclScanner, kEsclClassName, kEsclThreadingModel,
                                                      kEsclCategoryName, kEsclCategoryLcid};

}  // namespace

KV_DRIVER_EXPORTS(g_classObject, kRegistration);
