#include "base/chkey.h"
#include "base/com_ptr.h"
#include "base/unique_any.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

bool IsOpenKey(HKEY hKey)
{
    DWORD cSubKeys = 0;
    return ::RegQueryInfoKeyA(hKey, nullptr, nullptr, nullptr, &cSubKeys, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

HKEY OpenSoftwareKey()
{
    HKEY hKey = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, ::RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &hKey));
    return hKey;
}

struct CCountingUnknown : IUnknown {
    LONG cRef = 1;
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --cRef; }
};

}  // namespace

TEST(CHKEY, StartsEmptyAndClosesOnEveryPath)
{
    CHKEY empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(CHKEY::None(), empty.get());
    EXPECT_FALSE(CHKEY(nullptr));

    HKEY hRaw = OpenSoftwareKey();
    {
        CHKEY key(hRaw);
        EXPECT_TRUE(key);
        EXPECT_TRUE(IsOpenKey(hRaw));
    }
    EXPECT_FALSE(IsOpenKey(hRaw)) << "destructor left the key open";

    hRaw = OpenSoftwareKey();
    CHKEY key(hRaw);
    HKEY* pSlot = key.put();
    EXPECT_FALSE(IsOpenKey(hRaw)) << "put() left the previous key open";
    EXPECT_EQ(CHKEY::None(), *pSlot);
}

TEST(CHKEY, MovesAndReleasesOwnership)
{
    HKEY hRaw = OpenSoftwareKey();
    CHKEY first(hRaw);
    CHKEY second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(hRaw, second.get());
    EXPECT_EQ(hRaw, second.release());
    EXPECT_FALSE(second);
    EXPECT_TRUE(IsOpenKey(hRaw)) << "release() must not close";
    ::RegCloseKey(hRaw);
}

TEST(CComPtr, ReleasesOnResetPutAndDestruction)
{
    CCountingUnknown a, b;
    {
        CComPtr<IUnknown> p;
        *p.put() = &a;
        EXPECT_EQ(1, a.cRef);
        *p.put() = &b;
        EXPECT_EQ(0, a.cRef) << "put() kept the previous reference";
        CComPtr<IUnknown> moved(std::move(p));
        EXPECT_FALSE(p);
        EXPECT_EQ(&b, moved.get());
    }
    EXPECT_EQ(0, b.cRef);

    CCountingUnknown c;
    CComPtr<IUnknown> p;
    *p.put() = &c;
    EXPECT_EQ(&c, p.release());
    EXPECT_EQ(1, c.cRef) << "release() must not release";
}

// A file handle's "none" is INVALID_HANDLE_VALUE, not null: the template
// takes it as an integer.
TEST(unique_hfile, NoneIsInvalidHandleValueAndResetCloses)
{
    unique_hfile hNone;
    EXPECT_FALSE(hNone);
    EXPECT_EQ(INVALID_HANDLE_VALUE, hNone.get());

    wchar_t wszDir[MAX_PATH], wszFile[MAX_PATH];
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, wszDir));
    ASSERT_NE(0u, ::GetTempFileNameW(wszDir, L"kvh", 0, wszFile));
    unique_hfile hFile(
        ::CreateFileW(wszFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    ASSERT_TRUE(hFile);
    hFile.reset();
    EXPECT_FALSE(hFile);
    EXPECT_EQ(INVALID_HANDLE_VALUE, hFile.get());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(wszFile)) << "reset closed the handle, which deleted the file";
}
