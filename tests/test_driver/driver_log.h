#pragma once
#include "tests/test_driver/kvtestdrv.h"

/// \brief The calls every driver object of the process received, and the
/// count of objects alive.
///
/// One per process; safe to use from any thread.
namespace DriverLog {

/// A record of one call made from the code at pvReturnAddress, with its
/// caller, thread and (empty) arguments filled in.
KVTESTDRV_CALL Begin(REFCLSID rclsid, ULONG ulObject, KVTESTDRV_METHOD method, void* pvReturnAddress) noexcept;
/// Copies a text argument (null allowed) into the record, cut to fit.
void SetText(KVTESTDRV_CALL* pCall, const wchar_t* pszText) noexcept;
/// Appends a finished record.
void Append(const KVTESTDRV_CALL& call) noexcept;

ULONG Read(KVTESTDRV_CALL* pCalls, ULONG cMax) noexcept;
void Clear() noexcept;

/// A fresh serial number for a driver object.
ULONG NextSerial() noexcept;
/// Counts of live objects: driver objects and class objects apart.
void ScannerCreated() noexcept;
void ScannerDestroyed() noexcept;
LONG LiveScanners() noexcept;
void ClassObjectCreated() noexcept;
void ClassObjectDestroyed() noexcept;
LONG LiveClassObjects() noexcept;

}  // namespace DriverLog

// The address a method returns to: which module made the call.
#define KV_CALLER_ADDRESS() __builtin_return_address(0)
