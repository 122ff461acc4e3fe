#pragma once
// A device's own options, as a driver offers them through IScannerOptions:
// read whole for the options command, one set at a time for scan --set.

#include "kvscan/output/json.h"

#include "kvscanopt.h"

#include <string>
#include <vector>

/// \brief One option of a session, read whole.
struct DEVICE_OPTION {
    DWORD dwIndex = 0;
    KVOPT_DESCRIPTOR descriptor{};
    std::string name, title, description;  // UTF-8
    std::string group;                     // the title of the group it comes under
    std::vector<LONG> listWords;           // a word list constraint
    std::vector<std::string> listStrings;  // a string list constraint
    bool bHasValue = false;                // read (active, readable, of a type with a value)
    std::vector<LONG> words;               // the value of a boolean, integer or fixed-point option
    std::string text;                      // the value of a string option
};

/// Every option of the session but option 0 (the count), groups included.
HRESULT ReadDeviceOptions(IScannerOptions* pOptions, DWORD hSession, std::vector<DEVICE_OPTION>* pList);

/// "int", "fixed", "bool", "string", "button", "group".
const char* OptionTypeWord(DWORD dwType);
/// "", "pixel", "bit", "mm", "dpi", "percent", "us"; the JSON word of no unit is "none".
const char* OptionUnitWord(DWORD dwUnit);
/// The values an option takes: "50..600dpi (in steps of 1)", "75|150|300dpi",
/// "Color|Gray", "yes|no"; the unit a word apart ("75|150|300 dpi") with
/// bUnitApart, so that what comes before it is what --set takes.
std::string OptionConstraintText(const DEVICE_OPTION& option, bool bUnitApart = false);
/// The current value: "150", "0.5", "yes", "Color", "[0, 1, 2, ...]"; "inactive"
/// or "unreadable" when there is none.
std::string OptionValueText(const DEVICE_OPTION& option);
/// The option as a JSON object (docs/kvscan-json.md).
CJson OptionJson(const DEVICE_OPTION& option);

/// Sets the option a "NAME=VALUE" (or "NAME" for a button, "NAME=auto" for
/// the device's own choice) names.  S_OK, or the status of the refusal with
/// *pWhy saying what the option takes (its constraint); *pbUsage: the
/// refusal is the value's (a usage error), not the device's failure.
HRESULT SetDeviceOption(IScannerOptions* pOptions, DWORD hSession, const std::wstring& setting, std::string* pWhy,
                        bool* pbUsage);
