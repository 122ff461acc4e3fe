/*
 * Turns TWAIN containers into plain numbers and back, over memory that comes from the manager's
 * functions or from the system's global heap. ReadContainer locks a handle, checks its size and
 * types and reads each item into a ContainerValue; WriteContainer goes the other way and leaves a
 * filled, unlocked handle. Both rest on ItemSize and HeaderSize, where 0 stands for a type they
 * refuse. UseEntryPoint or UseGlobalMemory must choose the memory before a handle is made, since a
 * handle has to be locked and freed by the functions that allocated it.
 */
#include "twain/containers.h"

#include <cmath>
#include <cstring>

namespace kvtwain {

namespace {

// No capability of this source lists more; a larger count is a bad container.
constexpr TW_UINT32 kMaxItems = 4096;

}  // namespace

void CTwainMemory::UseEntryPoint(const TW_ENTRYPOINT& entry)
{
    // The four functions are taken together or not at all: a block from the manager's allocator
    // cannot go to GlobalFree, nor the reverse.
    if (!entry.DSM_MemAllocate || !entry.DSM_MemFree || !entry.DSM_MemLock || !entry.DSM_MemUnlock) {
        UseGlobalMemory();
        return;
    }
    m_pfnAllocate = entry.DSM_MemAllocate;
    m_pfnFree = entry.DSM_MemFree;
    m_pfnLock = entry.DSM_MemLock;
    m_pfnUnlock = entry.DSM_MemUnlock;
}

void CTwainMemory::UseGlobalMemory()
{
    m_pfnAllocate = nullptr;
    m_pfnFree = nullptr;
    m_pfnLock = nullptr;
    m_pfnUnlock = nullptr;
}

TW_HANDLE CTwainMemory::Allocate(size_t cb, bool bZero) const
{
    // The manager's allocator takes a 32-bit size, so a larger request would be cut down by the
    // cast below and give too small a block.
    if (cb > 0xFFFFFFFFu) return nullptr;
    if (m_pfnAllocate) return m_pfnAllocate(static_cast<TW_UINT32>(cb));
    return ::GlobalAlloc(bZero ? GHND : GMEM_MOVEABLE, cb);
}

void CTwainMemory::Free(TW_HANDLE h) const
{
    if (!h) return;
    if (m_pfnFree)
        m_pfnFree(h);
    else
        ::GlobalFree(h);
}

void* CTwainMemory::Lock(TW_HANDLE h) const
{
    if (!h) return nullptr;
    if (m_pfnLock) return m_pfnLock(h);
    return ::GlobalLock(h);
}

void CTwainMemory::Unlock(TW_HANDLE h) const
{
    if (!h) return;
    if (m_pfnUnlock)
        m_pfnUnlock(h);
    else
        ::GlobalUnlock(h);
}

size_t CTwainMemory::SizeOf(TW_HANDLE h) const
{
    // The manager's handles are opaque, so their size stays unknown. GlobalSize may answer more
    // than was asked for, which is why callers test only for too few bytes.
    if (m_pfnAllocate || !h) return 0;
    return ::GlobalSize(h);
}

size_t ItemSize(TW_UINT16 wType)
{
    switch (wType) {
    case TWTY_INT8:
    case TWTY_UINT8: return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL: return 2;
    case TWTY_INT32:
    case TWTY_UINT32:
    case TWTY_FIX32: return 4;
    default: return 0;
    }
}

// Splits a 16.16 number. The shift rounds down, so a negative value has a lower whole part and a
// positive fraction: -1.5 becomes -98304, giving Whole -2 and Frac 32768, and FromFix32 adds them
// to -1.5 again.
TW_FIX32 ToFix32(double d)
{
    const LONG l = static_cast<LONG>(std::lround(d * 65536.0));
    TW_FIX32 fix;
    fix.Whole = static_cast<TW_INT16>(l >> 16);
    fix.Frac = static_cast<TW_UINT16>(l & 0xFFFF);
    return fix;
}

double FromFix32(TW_FIX32 fix) { return fix.Whole + fix.Frac / 65536.0; }

double ReadItem(const BYTE* pb, TW_UINT16 wType)
{
    switch (wType) {
    case TWTY_INT8: return static_cast<signed char>(pb[0]);
    case TWTY_UINT8: return pb[0];
    case TWTY_INT16: {
        TW_INT16 v;
        std::memcpy(&v, pb, sizeof v);
        return v;
    }
    case TWTY_UINT16:
    case TWTY_BOOL: {
        TW_UINT16 v;
        std::memcpy(&v, pb, sizeof v);
        return v;
    }
    case TWTY_INT32: {
        TW_INT32 v;
        std::memcpy(&v, pb, sizeof v);
        return v;
    }
    case TWTY_UINT32: {
        TW_UINT32 v;
        std::memcpy(&v, pb, sizeof v);
        return v;
    }
    case TWTY_FIX32: {
        TW_FIX32 v;
        std::memcpy(&v, pb, sizeof v);
        return FromFix32(v);
    }
    default: return 0;
    }
}

// The detour through a signed integer lets negative numbers keep their bit pattern: -1 in a 16-bit
// item is stored as 0xFFFF. The 32-bit types go through long long, so that unsigned values above
// 0x7FFFFFFF fit as well. Items may lie at odd addresses for their type, hence memcpy.
void WriteItem(BYTE* pb, TW_UINT16 wType, double d)
{
    switch (wType) {
    case TWTY_INT8:
    case TWTY_UINT8: pb[0] = static_cast<BYTE>(static_cast<int>(d)); break;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL: {
        const TW_UINT16 v = static_cast<TW_UINT16>(static_cast<int>(d));
        std::memcpy(pb, &v, sizeof v);
        break;
    }
    case TWTY_INT32:
    case TWTY_UINT32: {
        const TW_UINT32 v = static_cast<TW_UINT32>(static_cast<long long>(d));
        std::memcpy(pb, &v, sizeof v);
        break;
    }
    case TWTY_FIX32: {
        const TW_FIX32 v = ToFix32(d);
        std::memcpy(pb, &v, sizeof v);
        break;
    }
    default: break;
    }
}

namespace {

// The container's bytes for as long as it is locked.
class CLocked {
public:
    CLocked(const CTwainMemory& memory, TW_HANDLE h) : m_memory(memory), m_h(h), m_pb(static_cast<BYTE*>(memory.Lock(h))) {}
    // A lock that failed is not undone, so WriteContainer may free the handle while this object
    // still lives.
    ~CLocked() { if (m_pb) m_memory.Unlock(m_h); }
    CLocked(const CLocked&) = delete;
    CLocked& operator=(const CLocked&) = delete;
    BYTE* Bytes() const { return m_pb; }

private:
    const CTwainMemory& m_memory;
    TW_HANDLE m_h;
    BYTE* m_pb;
};

// One value and range hold their items inside the structure; enumeration and array count only up
// to ItemList, and the items are added by the caller.
size_t HeaderSize(TW_UINT16 wConType)
{
    switch (wConType) {
    case TWON_ONEVALUE: return sizeof(TW_ONEVALUE);
    case TWON_RANGE: return sizeof(TW_RANGE);
    case TWON_ENUMERATION: return offsetof(TW_ENUMERATION, ItemList);
    case TWON_ARRAY: return offsetof(TW_ARRAY, ItemList);
    default: return 0;
    }
}

}  // namespace

bool ReadContainer(const CTwainMemory& memory, TW_UINT16 wConType, TW_HANDLE hContainer, ContainerValue* pValue)
{
    const size_t cbHeader = HeaderSize(wConType);
    if (!hContainer || cbHeader == 0) return false;
    const size_t cbKnown = memory.SizeOf(hContainer);
    if (cbKnown != 0 && cbKnown < cbHeader) return false;
    CLocked locked(memory, hContainer);
    const BYTE* pb = locked.Bytes();
    if (!pb) return false;
    TW_UINT16 wItemType;
    std::memcpy(&wItemType, pb, sizeof wItemType);
    const size_t cbItem = ItemSize(wItemType);
    if (cbItem == 0) return false;
    // Filled apart from *pValue, which is therefore unchanged when the container is refused.
    ContainerValue value;
    value.wConType = wConType;
    value.wItemType = wItemType;
    switch (wConType) {
    case TWON_ONEVALUE:
        value.items.push_back(ReadItem(pb + offsetof(TW_ONEVALUE, Item), wItemType));
        break;
    case TWON_RANGE:
        for (size_t off : {offsetof(TW_RANGE, MinValue), offsetof(TW_RANGE, MaxValue), offsetof(TW_RANGE, StepSize),
                           offsetof(TW_RANGE, DefaultValue), offsetof(TW_RANGE, CurrentValue)})
            value.items.push_back(ReadItem(pb + off, wItemType));
        break;
    case TWON_ENUMERATION:
    case TWON_ARRAY: {
        TW_UINT32 uCount;
        std::memcpy(&uCount, pb + 2, sizeof uCount);
        // This comes before the size check, so the product below stays small, and it bounds the
        // loop where the size is unknown.
        if (uCount > kMaxItems) return false;
        // With a 14-byte header, three 2-byte items need 14 + 3 * 2 = 20 bytes.
        if (cbKnown != 0 && cbKnown < cbHeader + uCount * cbItem) return false;
        if (wConType == TWON_ENUMERATION) {
            std::memcpy(&value.uCurrentIndex, pb + offsetof(TW_ENUMERATION, CurrentIndex), sizeof(TW_UINT32));
            std::memcpy(&value.uDefaultIndex, pb + offsetof(TW_ENUMERATION, DefaultIndex), sizeof(TW_UINT32));
            // SetCapability uses the current index to pick an item, so it must lie within the
            // list.
            if (uCount == 0 || value.uCurrentIndex >= uCount) return false;
        }
        for (TW_UINT32 i = 0; i < uCount; ++i) value.items.push_back(ReadItem(pb + cbHeader + i * cbItem, wItemType));
        break;
    }
    }
    *pValue = std::move(value);
    return true;
}

// The caller must supply one item for a single value and five for a range, in the order
// ReadContainer gives them; at() throws when there are fewer.
TW_HANDLE WriteContainer(const CTwainMemory& memory, const ContainerValue& value)
{
    const size_t cbHeader = HeaderSize(value.wConType);
    const size_t cbItem = ItemSize(value.wItemType);
    if (cbHeader == 0 || cbItem == 0) return nullptr;
    size_t cb = cbHeader;
    if (value.wConType == TWON_ENUMERATION || value.wConType == TWON_ARRAY) cb += value.items.size() * cbItem;
    TW_HANDLE h = memory.Allocate(cb);
    if (!h) return nullptr;
    {
        // The inner block ends the lock before the handle is returned.
        CLocked locked(memory, h);
        BYTE* pb = locked.Bytes();
        if (!pb) {
            memory.Free(h);
            return nullptr;
        }
        // Needed even after Allocate, because the manager's memory may arrive unzeroed.
        std::memset(pb, 0, cb);
        std::memcpy(pb, &value.wItemType, sizeof value.wItemType);
        switch (value.wConType) {
        case TWON_ONEVALUE: WriteItem(pb + offsetof(TW_ONEVALUE, Item), value.wItemType, value.items.at(0)); break;
        case TWON_RANGE: {
            const size_t aOff[] = {offsetof(TW_RANGE, MinValue), offsetof(TW_RANGE, MaxValue), offsetof(TW_RANGE, StepSize),
                                   offsetof(TW_RANGE, DefaultValue), offsetof(TW_RANGE, CurrentValue)};
            for (size_t i = 0; i < 5; ++i) WriteItem(pb + aOff[i], value.wItemType, value.items.at(i));
            break;
        }
        case TWON_ENUMERATION:
        case TWON_ARRAY: {
            const TW_UINT32 uCount = static_cast<TW_UINT32>(value.items.size());
            std::memcpy(pb + 2, &uCount, sizeof uCount);
            if (value.wConType == TWON_ENUMERATION) {
                std::memcpy(pb + offsetof(TW_ENUMERATION, CurrentIndex), &value.uCurrentIndex, sizeof(TW_UINT32));
                std::memcpy(pb + offsetof(TW_ENUMERATION, DefaultIndex), &value.uDefaultIndex, sizeof(TW_UINT32));
            }
            for (size_t i = 0; i < value.items.size(); ++i) WriteItem(pb + cbHeader + i * cbItem, value.wItemType, value.items[i]);
            break;
        }
        }
    }
    return h;
}

}  // namespace kvtwain
