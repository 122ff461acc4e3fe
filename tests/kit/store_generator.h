#pragma once
// Seeded stores of malformed instance keys: random subsets of the values the
// library reads, of random registry types and sizes, under random key names.

#include "kit/operations.h"
#include "kit/device_store.h"

#include <windows.h>

#include <random>
#include <set>
#include <string>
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

/// \brief A well-formed device under a key name given in UTF-16.
struct WideDevice {
    std::wstring keyName;
    kvtest::StoredDevice device;  // its index is not the key name
};

/// \brief What a generated store may hold beyond the malformed keys.
struct GeneratorOptions {
    /// Also keys whose names a narrow key walk cannot carry (characters
    /// outside the code page, full-width forms of another key's name, 255
    /// characters of two bytes each), and one well-formed device after them.
    bool bWideKeyNames = false;
};

/// \brief A generated store and the arguments worth calling the operations with.
struct GeneratedStore {
    std::vector<kvtest::StoredDevice> devices;
    std::vector<WideDevice> wideDevices;
    OperationInputs inputs;
    std::string settingsName;   // raw bytes of the current scanner's "FriendlyName" (REG_BINARY when binary)
    std::string settingsClsid;
    /// Devices every listing of all devices must hold.
    std::set<std::wstring> requiredFriendlyNames;
};

/// The store of one seed: one to eight instance keys.  The options add to
/// it without changing what the seed makes.
GeneratedStore GenerateStore(unsigned uSeed, const GeneratorDrivers& drivers, const GeneratorOptions& options = {});

/// Writes the store (after emptying it) and the settings values.
void WriteStore(const GeneratedStore& store);

}  // namespace kvrobust
