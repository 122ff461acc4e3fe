// kvescl.dll's exported entry points: the class object, the module and the
// registration come from the driver kit.

#include "drivers/escl/kvescl.h"
#include "drivers/escl/escl_registration.h"
#include "drivers/escl/escl_session.h"

#include <kvdevmgr/driverkit.h>
#include <kvdevmgr/driverkit/scanner_driver.h>

namespace {

// The driver object is the kit's, over the driver's sessions.  The store's
// "ModelString" arrives as the model number, converted to the ANSI code
// page: it is what the object reports.
kvdriver::CScannerClassObject g_classObject(CLSID_KVEsclScanner, &kvdriver::CScannerDriver<CEsclSession>::Create);

const kvdriver::SCANNER_DRIVER_CLASS kRegistration = {&CLSID_KVEsclScanner, kEsclClassName, kEsclThreadingModel,
                                                      kEsclCategoryName, kEsclCategoryLcid};

}  // namespace

KV_DRIVER_EXPORTS(g_classObject, kRegistration);
