#pragma once
// Seeded stores of malformed instance keys: random subsets of the values the
// library reads, of random registry types and sizes, under random key names.

#include "robustness/operations.h"
#include "support/device_store.h"

#include <windows.h>

#include <random>
#include <vector>

namespace kvrobust {

/// \brief Driver classes a generated store may name; registered by the caller.
struct GeneratorDrivers {
    CLSID answering;      // reports a model number
    CLSID failingOpen;    // refuses the session
    CLSID fullModel;      // reports 16 model bytes without a terminator
};

/// The classes GenerateStore names, in kvtestdrv.dll's range.
GeneratorDrivers Drivers();

/// Registers the three classes with kvtestdrv.dll, or removes them again.
void RegisterGeneratorDrivers();
void UnregisterGeneratorDrivers();

/// \brief A generated store and the arguments worth calling the operations with.
struct GeneratedStore {
    std::vector<kvtest::StoredDevice> devices;
    OperationInputs inputs;
    std::string settingsName;   // raw bytes of the current scanner's "FriendlyName" (REG_BINARY when binary)
    std::string settingsClsid;
};

/// The store of one seed: one to eight instance keys.
GeneratedStore GenerateStore(unsigned uSeed, const GeneratorDrivers& drivers);

/// Writes the store (after emptying it) and the settings values.
void WriteStore(const GeneratedStore& store);

}  // namespace kvrobust
