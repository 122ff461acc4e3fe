#include "robustness/robustness_test.h"

#include "manager/kvscnmgr.h"
#include "support/test_driver.h"

#include <objbase.h>

namespace kvrobust {

GeneratorDrivers Drivers()
{
    return {kvtest::DriverClsid(0x51), kvtest::DriverClsid(0x52), kvtest::DriverClsid(0x53)};
}

CComPtr<IKVScnMgr7> NewManager()
{
    CComPtr<IKVScnMgr7> p;
    EXPECT_EQ(S_OK, CKVScnMgrObject::CreateInstance(nullptr, IID_IKVScnMgr7, p.put_void()));
    return p;
}

void AddListedRecords(IKVScnMgr7* pMgr, OperationInputs* pInputs)
{
    WORD wCount = 0;
    SCAN_DEV_INFO_EX* pArray = nullptr;
    if (SUCCEEDED(pMgr->EnumerateScanners2(FALSE, &wCount, &pArray)) && pArray)
        pInputs->records.insert(pInputs->records.end(), pArray, pArray + wCount);
    ::CoTaskMemFree(pArray);
}

void ExpectNoFindings(Findings* pFindings)
{
    const size_t cTotal = pFindings->Count();
    for (const std::string& finding : pFindings->Take()) ADD_FAILURE() << finding;
    EXPECT_EQ(0u, cTotal) << "findings in all (the first ones are listed)";
}

void RobustnessTest::SetUp()
{
    DeviceStoreTest::SetUp();
    const GeneratorDrivers d = Drivers();
    kvtest::RegisterDriver(d.answering, kvtest::DriverBehaviour("KV-ROBUST"));
    kvtest::RegisterDriver(d.failingOpen, kvtest::DriverBehaviour("KV-CLOSED").FailOpen(E_FAIL));
    kvtest::RegisterDriver(d.fullModel, kvtest::DriverBehaviour("ABCDEFGHIJKLMNOP"));
}

void RobustnessTest::TearDown()
{
    const GeneratorDrivers d = Drivers();
    for (const CLSID& clsid : {d.answering, d.failingOpen, d.fullModel}) kvtest::UnregisterDriver(clsid);
    DeviceStoreTest::TearDown();
    EXPECT_EQ(0, kvtest::LiveDriverObjects()) << "a driver object was not released";
}

}  // namespace kvrobust
