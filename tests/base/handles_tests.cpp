/*
 * Exercises the owning wrappers for registry keys, kernel handles, COM pointers and SRW locks by
 * watching the raw resource from outside the wrapper. The tests drive a wrapper through scope end,
 * reset, put, move or release, then ask the system or a counter whether the resource is still
 * held. The helpers in the unnamed namespace answer that question. The list of closed values is
 * shared state, so a test that reads it must clear it first.
 */
#include "base/chkey.h"
#include "base/com_ptr.h"
#include "base/srw_lock.h"
#include "base/unique_any.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Uses the subkey query only for its status, since it needs an open key to succeed. Ask right
// after the close: the system may give the same handle value to a key opened later.
bool IsOpenKey(HKEY hKey)
{
    DWORD cSubKeys = 0;
    return ::RegQueryInfoKeyA(hKey, nullptr, nullptr, nullptr, &cSubKeys, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// The caller owns the returned key. EXPECT is used because ASSERT cannot return from a non-void
// function, so a failed open is recorded and null comes back.
HKEY OpenSoftwareKey()
{
    HKEY hKey = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, ::RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &hKey));
    return hKey;
}

// Starts with the one reference that a test hands over through put(). Release counts down without
// deleting, so the object can live on the stack and its count can be read after it reaches 0.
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

// A resource whose "none" is -1 and whose closes are written down in order.
std::vector<int> g_closed;
void CloseCounted(int value) noexcept { g_closed.push_back(value); }
using unique_counted = unique_any<int, CloseCounted, -1>;

bool IsOpenHandle(HANDLE h)
{
    DWORD dwFlags = 0;
    return ::GetHandleInformation(h, &dwFlags) != FALSE;
}

}  // namespace

TEST(UniqueAny, ClosesOnceOnEveryPathAndNeverTheNoneValue)
{
    g_closed.clear();
    {
        unique_counted none;
        EXPECT_FALSE(none);
        EXPECT_EQ(-1, none.get());
        unique_counted zero(0);  // 0 is a value like any other when "none" is -1
        EXPECT_TRUE(zero);
        unique_counted held(7);
        held.reset(8);                     // closes 7
        EXPECT_EQ(8, held.get());
        *held.put() = 9;                   // closes 8, then holds 9
        unique_counted moved(std::move(held));
        EXPECT_FALSE(held);
        EXPECT_EQ(9, moved.get());
        unique_counted assigned(10);
        assigned = std::move(moved);       // closes 10, takes 9
        EXPECT_EQ(9, assigned.get());
        unique_counted kept(11);
        EXPECT_EQ(11, kept.release());     // not closed
        EXPECT_FALSE(kept);
    }  // closes 9 and 0, in reverse order of declaration
    // Destruction runs kept, assigned, moved, held, zero, none. Four of them are empty by then, so
    // only 9 and 0 follow the earlier 7, 8 and 10; 11 is absent because release() gave it up.
    EXPECT_EQ((std::vector<int>{7, 8, 10, 9, 0}), g_closed);
}

TEST(UniqueAny, KernelHandlesOfBothKindsOfNone)
{
    // CreateEventW reports failure with null and CreateFileW with INVALID_HANDLE_VALUE. Each
    // wrapper needs the matching none value, or a failed open would count as a held handle.
    EXPECT_EQ(nullptr, unique_handle().get());
    EXPECT_EQ(INVALID_HANDLE_VALUE, unique_hfile().get());
    EXPECT_FALSE(unique_hfile());

    HANDLE hRaw = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, hRaw);
    {
        unique_handle event(hRaw);
        EXPECT_TRUE(event);
        EXPECT_TRUE(IsOpenHandle(hRaw));
    }
    EXPECT_FALSE(IsOpenHandle(hRaw)) << "the destructor left the handle open";

    WCHAR szPath[MAX_PATH];
    ASSERT_NE(0u, ::GetModuleFileNameW(nullptr, szPath, MAX_PATH));
    // The running executable is sure to exist, so no test file has to be made.
    unique_hfile file(::CreateFileW(szPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    // Saved before reset(), after which get() can no longer supply the old value.
    const HANDLE hFile = file.get();
    file.reset();
    EXPECT_FALSE(IsOpenHandle(hFile)) << "reset() left the file open";
    EXPECT_EQ(INVALID_HANDLE_VALUE, file.get());
}

TEST(SrwLock, HoldsUntilTheScopeEndsOrUnlock)
{
    SRWLOCK lock = SRWLOCK_INIT;
    // The try calls return at once, so this thread can probe a lock it holds itself; a blocking
    // acquire would deadlock. A successful probe is undone immediately and leaves the lock as it
    // was.
    auto bFreeForWriter = [&] {
        if (!::TryAcquireSRWLockExclusive(&lock)) return false;
        ::ReleaseSRWLockExclusive(&lock);
        return true;
    };
    auto bFreeForReader = [&] {
        if (!::TryAcquireSRWLockShared(&lock)) return false;
        ::ReleaseSRWLockShared(&lock);
        return true;
    };
    {
        CSrwExclusive hold(lock);
        EXPECT_FALSE(bFreeForWriter());
        EXPECT_FALSE(bFreeForReader());
        hold.unlock();
        EXPECT_TRUE(bFreeForWriter()) << "unlock() kept the lock";
    }  // and the destructor does not release it a second time
    EXPECT_TRUE(bFreeForWriter());
    {
        CSrwShared hold(lock);
        EXPECT_TRUE(bFreeForReader()) << "a shared hold shuts out readers";
        EXPECT_FALSE(bFreeForWriter());
    }
    EXPECT_TRUE(bFreeForWriter()) << "the shared hold outlived its scope";
    try {
        CSrwExclusive hold(lock);
        throw std::runtime_error("thrown while held");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(bFreeForWriter()) << "an exception left the lock held";
}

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
    // The old key has to be closed before the slot is handed out, because an open call writing to
    // the slot would overwrite the last copy of its handle.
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
    // From here the test owns the key again and has to close it by hand.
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
        // put() stores the pointer without adding a reference: the wrapper takes over the initial
        // one, so the count stays 1.
        EXPECT_EQ(1, a.cRef);
        *p.put() = &b;
        EXPECT_EQ(0, a.cRef) << "put() kept the previous reference";
        CComPtr<IUnknown> moved(std::move(p));
        EXPECT_FALSE(p);
        EXPECT_EQ(&b, moved.get());
    }
    // Only moved releases b. Had p kept its pointer after the move, the count would be -1.
    EXPECT_EQ(0, b.cRef);

    CCountingUnknown c;
    CComPtr<IUnknown> p;
    *p.put() = &c;
    EXPECT_EQ(&c, p.release());
    EXPECT_EQ(1, c.cRef) << "release() must not release";
}
