/*
 * Runs each test against a fresh manager object. SetUp lets the base class prepare the store
 * before the manager is created, and TearDown releases the manager before the base class cleans
 * up. Enumerate turns a listing into a vector, so tests own no allocator memory.
 */
#include "kit/manager_test.h"

#include "kit/registry.h"

namespace kvtest {

StoredDevice PresentDevice(const char* pszIndex, const char* pszFriendlyName, const GUID& driver, const char* pszModel)
{
    StoredDevice device{.index = pszIndex,
                        .friendlyName = pszFriendlyName,
                        .createFileName = std::string("\\\\.\\usbscan") + pszIndex,
                        .vornicClsid = GuidText(driver)};
    if (pszModel) device.modelString = pszModel;
    return device;
}

void ManagerTest::SetUp()
{
    DeviceStoreTest::SetUp();
    ASSERT_EQ(S_OK, CreateManager(IID_IKVScnMgr7, reinterpret_cast<void**>(&m_pMgr)));
}

void ManagerTest::TearDown()
{
    if (m_pMgr) m_pMgr->Release();
    m_pMgr = nullptr;
    DeviceStoreTest::TearDown();
}

void ManagerTest::Restart()
{
    // The release must come first, because a live manager still holds the settings key that is
    // deleted below.
    if (m_pMgr) m_pMgr->Release();
    m_pMgr = nullptr;
    ResetDeviceStore();
    DeleteSettingsKey();
    ASSERT_EQ(S_OK, CreateManager(IID_IKVScnMgr7, reinterpret_cast<void**>(&m_pMgr)));
}

HRESULT ManagerTest::Enumerate(bool bPresent, std::vector<SCAN_DEV_INFO_EX>* pDevices)
{
    // Both start as junk, so a failed call that does not reset them is caught below.
    WORD wCount = 0xBEEF;
    SCAN_DEV_INFO_EX* pArray = reinterpret_cast<SCAN_DEV_INFO_EX*>(0x1);
    const HRESULT hr = m_pMgr->EnumerateScanners2(bPresent ? TRUE : FALSE, &wCount, &pArray);
    pDevices->clear();
    if (SUCCEEDED(hr)) {
        EXPECT_NE(nullptr, pArray);
        EXPECT_GT(wCount, 0);
        if (pArray) pDevices->assign(pArray, pArray + wCount);
        ::CoTaskMemFree(pArray);
    } else {
        EXPECT_EQ(0, wCount);
        EXPECT_EQ(nullptr, pArray);
    }
    return hr;
}

std::vector<std::wstring> FriendlyNames(const std::vector<SCAN_DEV_INFO_EX>& devices)
{
    std::vector<std::wstring> names;
    for (const SCAN_DEV_INFO_EX& d : devices) names.emplace_back(d.wszFriendlyName);
    return names;
}

}  // namespace kvtest
