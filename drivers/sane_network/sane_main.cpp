// kvsane.dll's exported entry points: the class object, the module and the
// registration come from the driver kit.

#include "drivers/sane_network/kvsane.h"
#include "drivers/sane_network/sane_registration.h"
#include "drivers/sane_network/sane_session.h"

#include <kvdevmgr/driverkit.h>
#include <kvdevmgr/driverkit/scanner_driver.h>

namespace {

// The driver object is the kit's, over the driver's sessions.  The store's
// "ModelString" arrives as the model number, converted to the ANSI code
// page: it is what the object reports.
kvdriver::CScannerClassObject g_classObject(CLSID_KVSaneNetworkScanner, &kvdriver::CScannerDriver<CSaneSession>::Create);

const kvdriver::SCANNER_DRIVER_CLASS kRegistration = {
    &CLSID_KVSaneNetworkScanner, kSaneClassName, kSaneThreadingModel, kSaneCategoryName, kSaneCategoryLcid};

}  // namespace

KV_DRIVER_EXPORTS(g_classObject, kRegistration);
