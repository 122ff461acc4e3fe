// kvsample.dll's exported entry points: the class object, the module and the
// registration come from the driver kit.

#include "kvsample.h"
#include "sample_registration.h"
#include "sample_scanner.h"

#include <kvdevmgr/driverkit.h>

namespace {

kvdriver::CScannerClassObject g_classObject(CLSID_KVSampleScanner, &CSampleScanner::Create);

const kvdriver::SCANNER_DRIVER_CLASS kRegistration = {
    &CLSID_KVSampleScanner, kSampleClassName, kSampleThreadingModel, kSampleCategoryName, kSampleCategoryLcid};

}  // namespace

KV_DRIVER_EXPORTS(g_classObject, kRegistration);
