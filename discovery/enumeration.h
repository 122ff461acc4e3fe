#pragma once
// The list of scanners, in the store's own order.

#include "base/records.h"

#include <memory>

using DeviceArray = std::unique_ptr<SCAN_DEV_INFO_EX[]>;

/// Lists the devices: in store mode every readable instance key (only those
/// present with bPresent), in probing mode the first driver of the category
/// that answers (bPresent is ignored).  On failure *ppDevices is null and
/// *pwCount 0.
HRESULT EnumerateDevices(bool bDeviceStore, DeviceArray* ppDevices, WORD* pwCount, bool bPresent) noexcept;
