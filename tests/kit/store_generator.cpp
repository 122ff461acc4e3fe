/*
 * Makes, from a seed, the contents of a device store together with arguments for the operations
 * run against it, and writes such a store to the registry. GenerateStore builds everything in
 * memory, drawing from one generator in a fixed order, so an added, removed or moved draw changes
 * what follows for the same seed. The optional wide keys draw from a second generator. WriteStore
 * then replaces the device store and the settings key with the result. The driver classes named in
 * the store are registered separately, by RegisterGeneratorDrivers.
 */
#include "kit/store_generator.h"

#include "manager/current_scanner.h"
#include "kit/manager_test.h"
#include "kit/registry.h"
#include "kit/test_driver.h"

#include <cstdio>

namespace kvrobust {

namespace {

using Random = std::mt19937;

// Gives 0 to n - 1, so n must be at least 1: for 0 the upper bound would wrap to the largest
// unsigned value. The standard leaves the distribution's algorithm open, so one seed may give
// different stores under different standard libraries.
unsigned Below(Random& rng, unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng); }
// The draw is 0 to 99, so 0 percent never holds and 100 always does.
bool Chance(Random& rng, unsigned uPercent) { return Below(rng, 100) < uPercent; }

std::string Repeat(char ch, size_t n) { return std::string(n, ch); }

std::string Junk(Random& rng, size_t cb)
{
    std::string s(cb, '\0');
    for (char& ch : s) ch = static_cast<char>(Below(rng, 256));
    return s;
}

// The zero becomes part of the string's size, so "KV" turns into 3 bytes of data. Callers that
// want an unterminated value pass the text without this step.
std::string Terminated(const std::string& s) { return s + '\0'; }

// Texts that are nearly a braced class identifier.
std::string AlmostGuid(Random& rng, const std::string& good)
{
    // The positions rely on the 38-character braced form: index 0 is the brace, 1 to 8 are the
    // first digit group and 9 is the first hyphen. Index 5 is therefore a digit and index 9 a
    // separator.
    switch (Below(rng, 7)) {
    case 0: return good.substr(0, good.size() - 2) + "}";            // one digit short
    case 1: return good.substr(1, good.size() - 2);                   // no braces
    case 2: return good + "x";                                        // trailing text
    case 3: { std::string s = good; s[5] = 'G'; return s; }          // not hex
    case 4: { std::string s = good; s[9] = '+'; return s; }          // separator replaced
    case 5: return good + " ";
    default: return "{" + good + "}";                                 // doubled braces
    }
}

// The data of one value: a sensible form, or one of the shapes that break
// readers.  Returns the bytes as stored (no terminator added).
std::string ValueBytes(Random& rng, const std::string& sensible)
{
    // Two of the twelve draws, 10 and 11, reach the default and give the well-formed value. Cases
    // 2 to 4 step across a stored size of 260 bytes one byte at a time, and case 5 repeats the
    // lowest of these sizes without a terminator.
    switch (Below(rng, 12)) {
    case 0: return "";                                                // empty
    case 1: return std::string(1, '\0');
    case 2: return Terminated(Repeat('a', 258));                      // 259 bytes
    case 3: return Terminated(Repeat('b', 259));                      // 260 bytes
    case 4: return Terminated(Repeat('c', 260));                      // 261 bytes
    case 5: return Repeat('d', 259);                                  // 259, unterminated
    case 6: return Repeat('e', 260 + Below(rng, 3000));               // much longer, unterminated
    case 7: return sensible;                                          // without its terminator
    case 8: return Junk(rng, 1 + Below(rng, 40));
    case 9: return Terminated(sensible) + "tail after the terminator";
    default: return Terminated(sensible);
    }
}

DWORD ValueType(Random& rng)
{
    // REG_SZ is listed three times to weight the draw: three of nine values get it, and each other
    // type gets one in nine. The type is drawn apart from the bytes, so the two need not fit each
    // other.
    static const DWORD s_types[] = {REG_SZ, REG_SZ, REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY, REG_DWORD, REG_NONE, REG_QWORD};
    return s_types[Below(rng, ARRAYSIZE(s_types))];
}

std::string KeyName(Random& rng, unsigned i)
{
    char sz[16];
    // Each form ends in the decimal i, which GenerateStore keeps below 8, so two devices of one
    // store cannot get the same name. Three of the eight draws give the plain four-digit form,
    // such as "0003".
    switch (Below(rng, 8)) {
    case 0: std::snprintf(sz, sizeof(sz), "%u", i); return sz;                       // short
    case 1: std::snprintf(sz, sizeof(sz), "%05u", i); return sz;                     // five characters
    case 2: return "K" + Repeat('k', 4 + Below(rng, 40)) + std::to_string(i);         // much longer
    case 3: std::snprintf(sz, sizeof(sz), "\xC4%03u", i); return sz;                 // beyond ASCII
    case 4: std::snprintf(sz, sizeof(sz), "%c%03u", ' ', i); return sz;              // a space
    default: std::snprintf(sz, sizeof(sz), "%04u", i); return sz;
    }
}

// The full-width form of a name of printable ASCII characters.
std::wstring FullWidth(const std::string& s)
{
    std::wstring w;
    // '0' (0x30) becomes U+FF10. Other characters keep their byte value; the cast through unsigned
    // char turns 0xC4 into U+00C4 instead of a sign-extended value.
    for (const char ch : s)
        w += (ch > 0x20 && ch < 0x7F) ? static_cast<wchar_t>(0xFF01 + (ch - 0x21))
                                      : static_cast<wchar_t>(static_cast<unsigned char>(ch));
    return w;
}

// Keys a narrow walk cannot carry, from a generator of their own (the
// malformed keys of the seed stay as they are), and a well-formed device
// whose key sorts after them.
void AddWideDevices(unsigned uSeed, const GeneratorDrivers& drivers, GeneratedStore* pStore)
{
    Random rng(uSeed ^ 0x5EED5EEDu);
    // The key name is copied into the inputs before it is moved into the device. The device suffix
    // is the list's size before the insertion, so the devices get "-0", "-1" and so on.
    auto add = [&](std::wstring keyName, const std::string& friendlyName) {
        pStore->inputs.indices.push_back(keyName);
        pStore->inputs.friendlyNames.push_back(kvtest::Wide(friendlyName));
        const std::string device = "-" + std::to_string(pStore->wideDevices.size());
        pStore->wideDevices.push_back(
            {std::move(keyName), kvtest::PresentDevice(device.c_str(), friendlyName.c_str(), drivers.answering, "KV-900")});
    };
    // Zero to three unusual keys come first; the well-formed device is added in every case.
    const unsigned cKeys = Below(rng, 4);
    for (unsigned i = 0; i < cKeys; ++i) {
        std::wstring keyName;
        switch (Below(rng, 4)) {
        case 0:
            // Reuses the name of a device already generated, so the device list must not be empty;
            // GenerateStore makes at least one before calling here. "0003" becomes U+FF10 three
            // times and then U+FF13.
            keyName = FullWidth(pStore->devices[Below(rng, static_cast<unsigned>(pStore->devices.size()))].index);
            break;
        case 1: keyName = std::wstring(1, static_cast<wchar_t>(0x4E2D)) + std::to_wstring(i); break;
        // One space and 254 characters make 255, the registry's limit for a key name.
        case 2: keyName = L" " + std::wstring(254, static_cast<wchar_t>(0x4E2D)); break;
        default: keyName = std::wstring(1 + Below(rng, 4), static_cast<wchar_t>(0x00E9 + Below(rng, 3))); break;
        }
        add(std::move(keyName), "Wide scanner " + std::to_string(i));
    }
    add(L"zz", "Well-formed scanner");
    pStore->requiredFriendlyNames.insert(L"Well-formed scanner");
}

}  // namespace

GeneratorDrivers Drivers()
{
    return {kvtest::DriverClsid(0x51), kvtest::DriverClsid(0x52), kvtest::DriverClsid(0x53)};
}

void RegisterGeneratorDrivers()
{
    const GeneratorDrivers d = Drivers();
    // The behaviours differ in what a caller meets: a session that opens, a session refused with
    // E_FAIL, and a model text that fills all 16 bytes.
    kvtest::RegisterDriver(d.answering, kvtest::DriverBehaviour("KV-ROBUST"));
    kvtest::RegisterDriver(d.failingOpen, kvtest::DriverBehaviour("KV-CLOSED").FailOpen(E_FAIL));
    kvtest::RegisterDriver(d.fullModel, kvtest::DriverBehaviour("ABCDEFGHIJKLMNOP"));
}

void UnregisterGeneratorDrivers()
{
    const GeneratorDrivers d = Drivers();
    for (const CLSID& clsid : {d.answering, d.failingOpen, d.fullModel}) kvtest::UnregisterDriver(clsid);
}

GeneratedStore GenerateStore(unsigned uSeed, const GeneratorDrivers& drivers, const GeneratorOptions& options)
{
    Random rng(uSeed);
    GeneratedStore store;
    const std::string classes[] = {kvtest::GuidText(drivers.answering), kvtest::GuidText(drivers.failingOpen),
                                   kvtest::GuidText(drivers.fullModel)};
    const unsigned cDevices = 1 + Below(rng, 8);
    for (unsigned i = 0; i < cDevices; ++i) {
        kvtest::StoredDevice d;
        d.index = KeyName(rng, i);
        d.bDeviceData = Chance(rng, 90);
        const std::string clsid = classes[Below(rng, 3)];
        const std::string friendly = "Scanner " + std::to_string(i);
        const std::string devName = "\\\\.\\usbscan" + std::to_string(i);
        // For i = 3 this is USB\VID_04A9&PID_23\SN1003, whose tail is the serial "SN1003" added to
        // the inputs below.
        const std::string context = "USB\\VID_04A9&PID_2" + std::to_string(i) + "\\SN" + std::to_string(1000 + i);
        // The table is rebuilt for each device, so the draws in its initialisers happen even for
        // values that are left out afterwards. They run in the order written, which is part of
        // what a seed determines.
        const struct {
            bool bDeviceData;
            const char* pszName;
            std::string sensible;
        } values[] = {
            {false, "FriendlyName", friendly},
            {false, "CreateFileName", devName},
            {true, "VornicCLSID", Chance(rng, 25) ? AlmostGuid(rng, clsid) : clsid},
            {true, "VornicIOType", std::string(1, static_cast<char>(Below(rng, 7)))},
            {true, "NetworkDeviceID", "net-" + std::to_string(i)},
            {true, "ModelString", "KV-" + std::to_string(600 + i)},
            {true, "WendContextID", context},
            {true, "WendDeviceID", context},
            {true, "ExactModelString", "KV-" + std::to_string(600 + i) + " exact"},
            {true, "PexoCLSID", Chance(rng, 30) ? AlmostGuid(rng, clsid) : clsid},
            {true, "MarnixCLSID", Chance(rng, 30) ? AlmostGuid(rng, clsid) : clsid},
        };
        // Half the devices hold the values a record needs in their plain
        // form, so that the readers get past them to the values after.
        const bool bReadable = Chance(rng, 50);
        for (const auto& v : values) {
            // Without a DeviceData part, its values are passed over before any draw is made for
            // them.
            if (v.bDeviceData && !d.bDeviceData) continue;
            const std::string name = v.pszName;
            const bool bNeeded = name == "FriendlyName" || name == "VornicCLSID" || name == "CreateFileName";
            if (bReadable && bNeeded) {
                d.raw.push_back({v.bDeviceData, v.pszName, REG_SZ, Terminated(v.sensible)});
                continue;
            }
            if (!Chance(rng, 65)) continue;
            const DWORD dwType = ValueType(rng);
            std::string bytes = ValueBytes(rng, v.sensible);
            // Pads the single byte to four, the little-endian form of a DWORD: 5 becomes 05 00 00
            // 00. The drawn type stays, so these bytes may still be stored as another type.
            if (name == "VornicIOType" && Chance(rng, 60)) bytes = v.sensible + std::string(3, '\0');
            d.raw.push_back({v.bDeviceData, v.pszName, dwType, bytes});
        }
        store.inputs.friendlyNames.push_back(kvtest::Wide(friendly));
        store.inputs.indices.push_back(kvtest::Wide(d.index));
        store.inputs.devNames.push_back(kvtest::Wide(devName));
        store.inputs.serials.push_back(L"SN" + std::to_wstring(1000 + i));
        // The device is moved from last, after its index has been copied into the inputs.
        store.devices.push_back(std::move(d));
    }
    // Arguments beyond the generated ones: empty and overlong texts, and an index that reaches
    // into a subkey. "00000" can also be a real key, when the first device draws the five-digit
    // form.
    store.inputs.friendlyNames.push_back(L"");
    store.inputs.friendlyNames.push_back(std::wstring(300, L'N'));
    store.inputs.indices.push_back(L"00000");
    store.inputs.indices.push_back(L"0\\DeviceData");
    store.inputs.devNames.push_back(std::wstring(600, L'\\'));
    store.inputs.serials.push_back(L"");
    store.inputs.records = JunkRecords();
    store.inputs.valueNames = {"ExactModelString", "VornicIOType", "ModelString", "Missing", ""};
    // Mostly the name of a generated device, otherwise 0 to 299 random bytes, which may contain
    // zeros.
    store.settingsName = Chance(rng, 70) ? "Scanner " + std::to_string(Below(rng, cDevices)) : Junk(rng, Below(rng, 300));
    store.settingsClsid = Chance(rng, 70) ? classes[Below(rng, 3)] : AlmostGuid(rng, classes[0]);
    if (options.bWideKeyNames) AddWideDevices(uSeed, drivers, &store);
    return store;
}

void WriteStore(const GeneratedStore& store)
{
    kvtest::ResetDeviceStore();
    // Removing the whole key also drops settings other than the two written below.
    kvtest::DeleteSettingsKey();
    for (const kvtest::StoredDevice& d : store.devices) kvtest::AddDevice(d);
    for (const WideDevice& d : store.wideDevices) kvtest::AddDevice(d.device, d.keyName);
    // The size comes from the string and not from its first zero, so embedded zeros are stored
    // too, followed by the terminator.
    kvtest::WriteSettingRaw("FriendlyName", REG_SZ, store.settingsName.c_str(),
                            static_cast<DWORD>(store.settingsName.size() + 1));
    kvtest::WriteSetting("CLSID", store.settingsClsid);
}

}  // namespace kvrobust
