#pragma once
// Shared setup of the robustness tests: the driver classes generated stores
// name, manager objects of the library's code linked in (so that the device
// store seam reaches them), and the findings turned into failures.

#include "base/com_ptr.h"
#include "kit/operations.h"
#include "kit/store_generator.h"
#include "kit/device_store.h"

#include <gtest/gtest.h>

namespace kvrobust {

/// A new manager object; fails the test when there is none.
CComPtr<IKVScnMgr7> NewManager();

/// One failure per finding, all under the caller's trace.
void ExpectNoFindings(Findings* pFindings);

/// \brief Empty store, no settings, the generator's drivers registered;
/// every driver object released at the end of each case.
class RobustnessTest : public kvtest::DeviceStoreTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

}  // namespace kvrobust
