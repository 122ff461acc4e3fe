#pragma once
// TWAIN's capability containers: one value, enumeration, range and array,
// read from and written into the handles the application and the source pass.

#include "twain/twain_api.h"

#include <vector>

namespace kvtwain {

/// The memory functions of the manager (DAT_ENTRYPOINT), or the system's
/// global memory when the manager gives none (TWAIN 1.x).
class CTwainMemory {
public:
    void UseEntryPoint(const TW_ENTRYPOINT& entry);
    void UseGlobalMemory();
    /// Zeroed unless bZero is false (the manager's functions say nothing of it).
    TW_HANDLE Allocate(size_t cb, bool bZero = true) const;
    void Free(TW_HANDLE h) const;
    void* Lock(TW_HANDLE h) const;
    void Unlock(TW_HANDLE h) const;
    /// The bytes a handle holds, where the memory can tell (0: unknown).
    size_t SizeOf(TW_HANDLE h) const;
    bool FromEntryPoint() const { return m_pfnAllocate != nullptr; }

private:
    DSM_MEMALLOCATE m_pfnAllocate = nullptr;
    DSM_MEMFREE m_pfnFree = nullptr;
    DSM_MEMLOCK m_pfnLock = nullptr;
    DSM_MEMUNLOCK m_pfnUnlock = nullptr;
};

/// Bytes of one item of a TWTY_ type; 0 for a type no capability here uses.
size_t ItemSize(TW_UINT16 wType);
/// Reads and writes one item as a number (TW_FIX32 as its value).
double ReadItem(const BYTE* pb, TW_UINT16 wType);
void WriteItem(BYTE* pb, TW_UINT16 wType, double d);
TW_FIX32 ToFix32(double d);
double FromFix32(TW_FIX32 fix);

/// What a container holds, in numbers.
struct ContainerValue {
    TW_UINT16 wConType = 0;
    TW_UINT16 wItemType = 0;
    std::vector<double> items;  ///< one value: 1; range: min, max, step, default, current
    TW_UINT32 uCurrentIndex = 0, uDefaultIndex = 0;
};

/// Reads the container of a capability the application passed; false when
/// its handle, type or size is not one a container can have.
bool ReadContainer(const CTwainMemory& memory, TW_UINT16 wConType, TW_HANDLE hContainer, ContainerValue* pValue);
/// Allocates a container for the application (it frees it); null when out of memory.
TW_HANDLE WriteContainer(const CTwainMemory& memory, const ContainerValue& value);

}  // namespace kvtwain
