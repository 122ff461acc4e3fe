#pragma once
// The device of the data source: the manager's current scanner, reached as
// any client reaches it (KVScnMgr by its ProgID, the driver object through
// IScanner, IScannerOptions where the driver has it).

#include "twain/scan_device.h"

#include <memory>

namespace kvtwain {

/// A device over the manager's current scanner; the calling thread must be
/// the application's (COM is initialised on it while the device is open).
std::unique_ptr<IScanDevice> CreateManagerDevice();

/// The device status of a driver's answer.
DeviceStatus StatusOfDriver(HRESULT hr);

}  // namespace kvtwain
