// kvwsd.dll's exported entry points: the class object, the module and the
// registration come from the driver kit.

#include "drivers/wsd/kvwsd.h"
#include "drivers/wsd/wsd_registration.h"
#include "drivers/wsd/wsd_session.h"

#include <kvdevmgr/driverkit.h>
#include <kvdevmgr/driverkit/scanner_driver.h>

namespace {

// The driver object is the kit's, over the driver's sessions.  The store's
// "ModelString" arrives as the model number, converted to the ANSI code
// page: it is what the object reports.
kvdriver::CScannerClassObject g_classObject(CLSID_KVWsdScanner, &kvdriver::CScannerDriver<CWsdSession>::Create);

const kvdriver::SCANNER_DRIVER_CLASS kRegistration = {&CLSID_KVWsdScanner, kWsdClassName, kWsdThreadingModel,
                                                      kWsdCategoryName, kWsdCategoryLcid};

}  // namespace

KV_DRIVER_EXPORTS(g_classObject, kRegistration);
