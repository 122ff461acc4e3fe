/*
 * Creates managers for the robustness tests, turns collected findings into test failures, and
 * surrounds each test with registered generator drivers and a final check for driver objects still
 * alive.
 */
#include "robustness/robustness_test.h"

#include "manager/kvscnmgr.h"
#include "kit/test_driver.h"

#include <objbase.h>

namespace kvrobust {

CComPtr<IKVScnMgr7> NewManager()
{
    CComPtr<IKVScnMgr7> p;
    EXPECT_EQ(S_OK, CKVScnMgrObject::CreateInstance(nullptr, IID_IKVScnMgr7, p.put_void()));
    return p;
}

void ExpectNoFindings(Findings* pFindings)
{
    // Read before Take, which resets the count to zero.
    const size_t cTotal = pFindings->Count();
    for (const Findings::Kept& finding : pFindings->Take()) ADD_FAILURE() << finding.text;
    EXPECT_EQ(0u, cTotal) << "findings in all (the first ones are listed)";
}

void RobustnessTest::SetUp()
{
    DeviceStoreTest::SetUp();
    RegisterGeneratorDrivers();
}

void RobustnessTest::TearDown()
{
    // Undoes SetUp in reverse order.
    UnregisterGeneratorDrivers();
    DeviceStoreTest::TearDown();
    EXPECT_EQ(0, kvtest::LiveDriverObjects()) << "a driver object was not released";
}

}  // namespace kvrobust
