#pragma once
// Stores of well-formed devices that the leak and load runs call every
// operation on, and the arguments that reach each of their paths.

#include "robustness/operations.h"
#include "support/device_store.h"

#include <string>

namespace kvrobust {

/// Writes a store whose devices take every path of the reader (a driver
/// asked, one not present, one malformed, companions) and a current
/// scanner; the arguments that reach them.
OperationInputs WriteLeakStore();
/// The arguments of that store, for a process that finds it written.
OperationInputs LeakStoreInputs();

/// The devices of the load runs: friendly name, instance key name, values.
std::string LoadDeviceName(unsigned i);
std::string LoadDeviceIndex(unsigned i);
kvtest::StoredDevice LoadDevice(unsigned i);

/// Writes load device i the way an installer does, with the registry alone
/// (no test framework: for threads other than a test's own).
void WriteLoadDevice(unsigned i);

/// The arguments naming load devices 0 .. cDevices-1, and every one of
/// their names as the valid answers.
void LoadInputs(unsigned cDevices, OperationInputs* pInputs, AnswerRules* pRules);

}  // namespace kvrobust
