#pragma once
// Stores of well-formed devices that the leak and load runs call every
// operation on, and the arguments that reach each of their paths.

#include "kit/operations.h"
#include "kit/device_store.h"

#include <random>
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

/// Load devices 0 .. kStableLoadDevices-1 stay in the store; the next
/// kChurnLoadDevices come and go.
constexpr unsigned kStableLoadDevices = 6;
constexpr unsigned kChurnLoadDevices = 6;

/// The arguments naming load devices 0 .. cDevices-1, and every one of
/// their names as the valid answers.
void LoadInputs(unsigned cDevices, OperationInputs* pInputs, AnswerRules* pRules);

/// \brief What one ChangeLoadStore did.
enum class LoadStoreChange { Devices, ClassKeyDeleted, SettingsKeyDeleted };

/// One change of a load store while clients call it: writes or deletes a
/// coming and going device and rewrites the current scanner (a load device's
/// name or one of no device, the driver's class or junk).  With
/// bDeleteWholeKeys, now and then rewrites a device that stays, or instead
/// deletes the class key (and writes the devices that stay again, as an
/// installer does) or the settings key.
LoadStoreChange ChangeLoadStore(std::mt19937& rng, bool bDeleteWholeKeys);

}  // namespace kvrobust
