#pragma once
// Base for client tests that call a manager object of kvdevmgr.dll on the
// private prefix's device store.

#include "kit/device_store.h"
#include "kit/library.h"

#include <string>
#include <vector>

namespace kvtest {

/// A present, well-formed device of the store; tables vary it.
StoredDevice PresentDevice(const char* pszIndex, const char* pszFriendlyName, const GUID& driver,
                           const char* pszModel = "620");

/// \brief A manager object created through the DLL's class object, on a store
/// emptied before and after each case.
class ManagerTest : public DeviceStoreTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Empties the store and the settings key and creates a new manager
    /// object: one holds its settings key open for its whole life.
    void Restart();
    /// EnumerateScanners2, its array copied out and freed.
    HRESULT Enumerate(bool bPresent, std::vector<SCAN_DEV_INFO_EX>* pDevices);
    /// A context-identifier operation: the string copied out and freed; on
    /// failure the out-pointer must stay null.
    template <class F>
    HRESULT ContextString(F call, std::wstring* pContext);

    IKVScnMgr7* m_pMgr = nullptr;
};

template <class F>
HRESULT ManagerTest::ContextString(F call, std::wstring* pContext)
{
    LPWSTR psz = nullptr;
    const HRESULT hr = call(&psz);
    if (SUCCEEDED(hr)) {
        EXPECT_NE(nullptr, psz) << "success without a string";
        if (psz) *pContext = psz;
    } else {
        EXPECT_EQ(nullptr, psz) << "failure wrote the out-pointer";
    }
    ::CoTaskMemFree(psz);
    return hr;
}

/// The friendly names of a list, in its order.
std::vector<std::wstring> FriendlyNames(const std::vector<SCAN_DEV_INFO_EX>& devices);

}  // namespace kvtest
