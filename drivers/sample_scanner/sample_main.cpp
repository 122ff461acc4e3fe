// kvsample.dll's exported entry points.  The driver object, the class
// object, the module and the registration come from the driver kit: the
// driver itself is its session (sample_session.h).

#include "kvsample.h"
#include "sample_registration.h"
#include "sample_session.h"

#include <kvdevmgr/driverkit.h>
#include <kvdevmgr/driverkit/scanner_driver.h>

namespace {

kvdriver::CScannerClassObject g_classObject(CLSID_KVSampleScanner, &kvdriver::CScannerDriver<CSampleSession>::Create);

const kvdriver::SCANNER_DRIVER_CLASS kRegistration = {
    &CLSID_KVSampleScanner, kSampleClassName, kSampleThreadingModel, kSampleCategoryName, kSampleCategoryLcid};

}  // namespace

KV_DRIVER_EXPORTS(g_classObject, kRegistration);
