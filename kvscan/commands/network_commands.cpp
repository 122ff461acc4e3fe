// kvscan's commands for scanners on SANE network daemons: discover lists a
// daemon's devices, add installs one in the device class store the way a
// device installer does (through SetupAPI), remove takes out one that add
// made, login keeps the daemon's user name and password for the driver.

#include "base/chkey.h"
#include "base/status.h"
#include "base/unique_any.h"
#include "drivers/sane_network/client/sane_installer.h"
#include "drivers/sane_network/kvsane.h"
#include "idl/store_schema.h"
#include "kvscan/commands/commands.h"
#include "kvscan/commands/network_probe.h"
#include "kvscan/output/status_text.h"
#include "kvscan/output/text.h"

#include <devguid.h>
#include <objbase.h>
#include <setupapi.h>

#include <cstdio>
#include <iostream>

namespace {

// The instance key value that marks a device kvscan added, so that remove
// takes out nothing else.
const wchar_t kAddedByValue[] = L"AddedBy";
const wchar_t kAddedBy[] = L"kvscan add";
// The instance identifier of the device element add created for the key.
const wchar_t kAddedElementValue[] = L"AddedElement";
// Device elements add creates are of this enumerator ("ROOT\KVSANE\0000").
const wchar_t kElementPrefix[] = L"ROOT\\KVSANE\\";

// HOST[:PORT] from the first operand.
bool HostOperand(const CCommandContext& ctx, std::string* pHost, unsigned short* pPort)
{
    const auto& operands = ctx.Args().Operands();
    if (operands.empty()) return false;
    return kvsane::ParseDaemonAddress(operands[0], pHost, pPort);
}

// The daemon's device list, once its host name is known to resolve.
HRESULT DaemonDevices(const std::string& host, unsigned short port, std::vector<kvsane::DAEMON_DEVICE>* pDevices)
{
    KV_RETURN_IF_FAILED(ResolveHost(host));
    return kvsane::ListDaemonDevices(host, port, pDevices);
}

// Asking the daemon at hostPort for its devices failed with hr.  A server
// that is no SANE daemon is most likely a scanner's web port: the sentence
// names it and what to do instead, the call and status go to the detail line.
int FailAskingDaemon(const CCommandContext& ctx, const std::string& hostPort, HRESULT hr)
{
    if (hr != KVSANE_E_NOT_SANE) return ctx.Fail("asking the daemon at " + hostPort + " for its devices", hr);
    CJson details = CJson::Object();
    details.Add("daemon", CJson::String(hostPort));
    return ctx.FailWithDetail("ListDaemonDevices", hr,
                              "the server at " + hostPort +
                                  " is not a SANE daemon; it answered like an HTTP server: for an eSCL scanner use "
                                  "kvscan add URL",
                              CallDetail("ListDaemonDevices", hr), std::move(details));
}

HRESULT SetString(HKEY hKey, LPCWSTR pszName, const std::wstring& value)
{
    return HRESULT_FROM_WIN32(::RegSetValueExW(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
}

void DestroyDevInfoSet(HDEVINFO hSet) noexcept { ::SetupDiDestroyDeviceInfoList(hSet); }
/// A device information set, destroyed on every path.
using CDevInfoSet = unique_any<HDEVINFO, DestroyDevInfoSet, -1>;

// The name add stores for a daemon's device.
std::string StoredDeviceName(const std::string& host, unsigned short port, const std::string& device)
{
    return kvsane::DriverDeviceName(host, port, EncodeDevicePart(device));
}

// The manager reads a friendly name as narrow text into 260 bytes and then
// into 256 UTF-16 units: a name fits when both forms do under every code
// page, UTF-8 (up to three bytes a unit, four a pair) the widest of them.
constexpr size_t kMaxFriendlyUnits = 255;
constexpr size_t kMaxFriendlyBytes = 259;

bool FriendlyNameFits(const std::wstring& name)
{
    return name.size() <= kMaxFriendlyUnits && Utf8(name).size() <= kMaxFriendlyBytes;
}

// name cut to what fits, never inside a surrogate pair.
std::wstring FitFriendlyName(std::wstring name)
{
    while (!FriendlyNameFits(name)) {
        name.pop_back();
        if (!name.empty() && IS_HIGH_SURROGATE(name.back())) name.pop_back();
    }
    while (!name.empty() && name.back() == L' ') name.pop_back();
    return name;
}

// Whether index carries add's mark.
bool AddMadeKey(HKEY hInstance)
{
    std::wstring mark;
    return ReadRegistryText(hInstance, kAddedByValue, &mark) && mark == kAddedBy;
}

/// \brief What an instance key of the class says about its device, read
/// wide, straight from the store: also a key the manager does not list.
struct INSTALLED_KEY {
    std::wstring index;
    std::wstring friendlyName;
    std::wstring deviceName;   // CreateFileName
    std::wstring networkName;  // DeviceData\NetworkDeviceID
    bool bAddedByKvscan = false;
};

std::vector<INSTALLED_KEY> InstalledKeys()
{
    std::vector<INSTALLED_KEY> keys;
    CHKEY hClass;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kImageClassKey, 0, KEY_READ, hClass.put()) != ERROR_SUCCESS) return keys;
    wchar_t wszName[256];
    for (DWORD i = 0; i < 10000; ++i) {
        DWORD cch = ARRAYSIZE(wszName);
        const LSTATUS l = ::RegEnumKeyExW(hClass.get(), i, wszName, &cch, nullptr, nullptr, nullptr, nullptr);
        if (l == ERROR_NO_MORE_ITEMS) break;
        if (l != ERROR_SUCCESS) continue;
        CHKEY hInstance;
        if (::RegOpenKeyExW(hClass.get(), wszName, 0, KEY_READ, hInstance.put()) != ERROR_SUCCESS) continue;
        INSTALLED_KEY key;
        key.index = wszName;
        ReadRegistryText(hInstance.get(), kStoreFriendlyName.pwszName, &key.friendlyName);
        ReadRegistryText(hInstance.get(), kStoreCreateFileName.pwszName, &key.deviceName);
        CHKEY hData;
        if (::RegOpenKeyExW(hInstance.get(), kStoreDeviceData.pwszName, 0, KEY_READ, hData.put()) == ERROR_SUCCESS)
            ReadRegistryText(hData.get(), kStoreNetworkDeviceId.pwszName, &key.networkName);
        key.bAddedByKvscan = AddMadeKey(hInstance.get());
        keys.push_back(std::move(key));
    }
    return keys;
}

// The instance key name of a device element: the part of its driver key
// ("{class}\0003") after the class.
std::wstring InstanceKeyOf(HDEVINFO hSet, SP_DEVINFO_DATA* pData)
{
    wchar_t wsz[128] = {};
    if (!::SetupDiGetDeviceRegistryPropertyW(hSet, pData, SPDRP_DRIVER, nullptr, reinterpret_cast<BYTE*>(wsz),
                                             sizeof(wsz) - sizeof(wchar_t), nullptr))
        return std::wstring();
    const wchar_t* pSlash = wcsrchr(wsz, L'\\');
    return pSlash ? std::wstring(pSlash + 1) : std::wstring();
}

// Writes what the device manager reads into the new instance key.
HRESULT WriteDeviceValues(HKEY hInstance, const std::wstring& friendly, const std::wstring& deviceName,
                          const std::wstring& model, const std::wstring& elementId, REFCLSID driverClass)
{
    KV_RETURN_IF_FAILED(SetString(hInstance, kStoreFriendlyName.pwszName, friendly));
    // A device name makes the device present; the driver opens the network name.
    KV_RETURN_IF_FAILED(SetString(hInstance, kStoreCreateFileName.pwszName, deviceName));
    KV_RETURN_IF_FAILED(SetString(hInstance, kAddedByValue, kAddedBy));
    // The one device element remove may take out with the key.
    KV_RETURN_IF_FAILED(SetString(hInstance, kAddedElementValue, elementId));
    CHKEY hData;
    KV_RETURN_IF_WIN32_ERROR(::RegCreateKeyExW(hInstance, kStoreDeviceData.pwszName, 0, nullptr, 0, KEY_SET_VALUE, nullptr, hData.put(),
                                            nullptr));
    wchar_t wszClsid[39];
    ::StringFromGUID2(driverClass, wszClsid, ARRAYSIZE(wszClsid));
    KV_RETURN_IF_FAILED(SetString(hData.get(), kStoreDriverClass.pwszName, wszClsid));
    const DWORD dwNetwork = kIOTypeNetwork;
    KV_RETURN_IF_WIN32_ERROR(::RegSetValueExW(hData.get(), kStoreIOType.pwszName, 0, REG_DWORD,
                                           reinterpret_cast<const BYTE*>(&dwNetwork), sizeof(dwNetwork)));
    KV_RETURN_IF_FAILED(SetString(hData.get(), kStoreNetworkDeviceId.pwszName, deviceName));
    return SetString(hData.get(), kStoreModelString.pwszName, model);
}

// One line of standard input, without its line end; false when none came
// (the input ended first).  From a console it is read without echo.
bool ReadPassword(std::wstring* pPassword)
{
    const HANDLE hIn = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD dwMode = 0;
    if (hIn == nullptr || hIn == INVALID_HANDLE_VALUE || !::GetConsoleMode(hIn, &dwMode)) {
        std::string line;
        if (!std::getline(std::cin, line)) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        *pPassword = Wide(line);
        ::SecureZeroMemory(line.data(), line.size());
        return true;
    }
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
    ::SetConsoleMode(hIn, (dwMode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    wchar_t awch[256];
    std::wstring line;
    line.reserve(4096 + ARRAYSIZE(awch));  // never moved, so no copy is left unwiped
    DWORD cch = 0;
    size_t ichEnd = std::wstring::npos;
    while (line.size() < 4096 && ::ReadConsoleW(hIn, awch, ARRAYSIZE(awch), &cch, nullptr) && cch > 0) {
        line.append(awch, cch);
        if ((ichEnd = line.find_first_of(L"\r\n")) != std::wstring::npos) break;
    }
    ::SecureZeroMemory(awch, sizeof(awch));
    ::SetConsoleMode(hIn, dwMode);
    std::fputs("\n", stderr);  // the Enter that was not echoed
    const bool bLine = ichEnd != std::wstring::npos;
    if (bLine) pPassword->assign(line, 0, ichEnd);
    ::SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
    return bLine;
}

// The instance identifier of a device element.
std::wstring ElementIdOf(HDEVINFO hSet, SP_DEVINFO_DATA* pData)
{
    wchar_t wsz[256] = {};
    return ::SetupDiGetDeviceInstanceIdW(hSet, pData, wsz, ARRAYSIZE(wsz), nullptr) ? std::wstring(wsz) : std::wstring();
}

// A user name or password the daemon receives as it was typed: the protocol
// carries Latin-1, and SANE keeps each in 128 bytes with the terminator.
// Controls could not be typed on the daemon's side; ':' separates the
// fields of its users file.
constexpr size_t kMaxCredentialChars = 127;

bool SendableCredential(const std::wstring& text, bool bUser)
{
    if (text.size() > kMaxCredentialChars || (bUser && text.empty())) return false;
    for (const wchar_t ch : text)
        if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F) || ch > 0xFF || (bUser && ch == L':')) return false;
    return true;
}

/// \brief What add is asked for, checked before anything is done.
struct ADD_REQUEST {
    std::string host;
    unsigned short port = 0;
    std::string device;       // Latin-1, as the daemon lists it
    std::wstring friendly;    // --name, or empty
    std::string hostPort;
};

// The device as the daemon lists it; KVSANE_E_UNKNOWN_DEVICE when it does not.
HRESULT FindDaemonDevice(const ADD_REQUEST& request, kvsane::DAEMON_DEVICE* pDevice)
{
    std::vector<kvsane::DAEMON_DEVICE> devices;
    KV_RETURN_IF_FAILED(DaemonDevices(request.host, request.port, &devices));
    for (const kvsane::DAEMON_DEVICE& d : devices)
        if (d.name == request.device) {
            *pDevice = d;
            return S_OK;
        }
    return KVSANE_E_UNKNOWN_DEVICE;
}

// Refuses a second device of the same name or for the same daemon device:
// neither could be told apart.  Every key counts, also one the manager does
// not list (a key add made whose record is incomplete).
int CheckNotInstalled(const CCommandContext& ctx, const std::wstring& friendly, const std::string& deviceName,
                      const std::wstring& legacyName)
{
    const std::wstring wideName = Wide(deviceName);
    for (const INSTALLED_KEY& key : InstalledKeys()) {
        for (const std::wstring* pName : {&key.deviceName, &key.networkName}) {
            if (pName->empty() || (_wcsicmp(pName->c_str(), wideName.c_str()) != 0 &&
                                   _wcsicmp(pName->c_str(), legacyName.c_str()) != 0))
                continue;
            return ctx.FailSaying("adding " + deviceName, HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS),
                                  "a scanner for this device is already installed: " + Utf8(key.index) + " \"" +
                                      Utf8(key.friendlyName) + "\"",
                                  CJson::Object().Add("index", CJson::String(Utf8(key.index))));
        }
        if (_wcsicmp(key.friendlyName.c_str(), friendly.c_str()) == 0)
            return ctx.FailSaying("adding \"" + Utf8(friendly) + "\"", HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS),
                                  "a scanner of that name is already installed: " + Utf8(key.index) +
                                      " (choose another with --name)",
                                  CJson::Object().Add("index", CJson::String(Utf8(key.index))));
    }
    return KVSCAN_EXIT_SUCCESS;
}

// Says loudly when the class add names as the driver is not registered:
// the scanner is then listed but cannot scan.
bool WarnWhenDriverUnregistered(const CCommandContext& ctx)
{
    const CLASS_REGISTRATION reg = FindClassRegistration(CLSID_KVSaneNetworkScanner);
    if (reg.bRegistered && reg.bFileExists) return true;
    ctx.Out().ErrorLine("kvscan add: warning: the SANE network driver " + GuidUtf8(CLSID_KVSaneNetworkScanner) +
                        (reg.bRegistered ? " is registered, but its file " + Utf8(reg.path) + " is missing"
                                         : " is not registered in the " + std::to_string(ProgramBits()) +
                                               "-bit registry view") +
                        ": the scanner cannot be used until it is (regsvr32 kvsane.dll)");
    return false;
}

/// \brief The device element and instance key add made.
struct ADDED_DEVICE {
    std::wstring index;
    std::wstring elementId;
};

// A device information element of the imaging class, registered, with its
// driver key: the instance key the manager reads.
HRESULT CreateDeviceKey(const std::wstring& friendly, const std::wstring& deviceName, const std::wstring& model,
                        REFCLSID driverClass, LPCWSTR pszEnumerator, ADDED_DEVICE* pAdded, std::string* pStep)
{
    CDevInfoSet set(::SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_IMAGE, nullptr));
    *pStep = "SetupDiCreateDeviceInfoList";
    if (!set) return HResultFromLastError();
    SP_DEVINFO_DATA data{sizeof(data)};
    *pStep = "SetupDiCreateDeviceInfo";
    if (!::SetupDiCreateDeviceInfoW(set.get(), pszEnumerator, &GUID_DEVCLASS_IMAGE, friendly.c_str(), nullptr,
                                    DICD_GENERATE_ID, &data))
        return HResultFromLastError();
    *pStep = "SetupDiRegisterDeviceInfo";
    if (!::SetupDiRegisterDeviceInfo(set.get(), &data, 0, nullptr, nullptr, nullptr)) return HResultFromLastError();
    ::SetupDiSetDeviceRegistryPropertyW(set.get(), &data, SPDRP_FRIENDLYNAME, reinterpret_cast<const BYTE*>(friendly.c_str()),
                                        static_cast<DWORD>((friendly.size() + 1) * sizeof(wchar_t)));
    *pStep = "SetupDiCreateDevRegKey";
    HKEY hKey = ::SetupDiCreateDevRegKeyW(set.get(), &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, nullptr, nullptr);
    if (hKey == INVALID_HANDLE_VALUE) {
        const HRESULT hr = HResultFromLastError();
        ::SetupDiRemoveDevice(set.get(), &data);
        return hr;
    }
    CHKEY hInstance(hKey);
    const std::wstring elementId = ElementIdOf(set.get(), &data);
    const std::wstring index = InstanceKeyOf(set.get(), &data);
    *pStep = "writing the device's values";
    HRESULT hr = elementId.empty() || index.empty() ? E_UNEXPECTED : S_OK;
    if (SUCCEEDED(hr)) hr = WriteDeviceValues(hInstance.get(), friendly, deviceName, model, elementId, driverClass);
    if (FAILED(hr)) {
        hInstance.reset();
        ::SetupDiDeleteDevRegKey(set.get(), &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV);
        ::SetupDiRemoveDevice(set.get(), &data);
        return hr;
    }
    pAdded->index = index;
    pAdded->elementId = elementId;
    return S_OK;
}

}  // namespace

int InstallNetworkScanner(CCommandContext& ctx, const NETWORK_SCANNER& scanner, std::wstring* pIndex, bool* pbInstalled)
{
    *pbInstalled = false;
    if (scanner.bSameDeviceIsInstalled) {
        for (const INSTALLED_KEY& key : InstalledKeys()) {
            for (const std::wstring* pName : {&key.deviceName, &key.networkName}) {
                if (!pName->empty() && _wcsicmp(pName->c_str(), scanner.deviceName.c_str()) == 0) {
                    *pIndex = key.index;
                    *pbInstalled = true;
                    return KVSCAN_EXIT_SUCCESS;
                }
            }
        }
    }
    if (const int exitCode = CheckNotInstalled(ctx, scanner.friendly, Utf8(scanner.deviceName), scanner.deviceName))
        return exitCode;
    ADDED_DEVICE added;
    std::string step;
    const HRESULT hr = CreateDeviceKey(scanner.friendly, scanner.deviceName, scanner.model, scanner.driverClass,
                                       scanner.pszEnumerator, &added, &step);
    if (FAILED(hr)) return ctx.Fail(step, hr);
    *pIndex = added.index;
    return KVSCAN_EXIT_SUCCESS;
}

int RunDiscover(CCommandContext& ctx)
{
    if (ctx.Args().Has(L"--wsd")) {
        if (!ctx.Args().Operands().empty()) return ctx.UsageError("discover --wsd takes no HOST: it asks the local network");
        return RunDiscoverWsd(ctx);
    }
    if (ctx.Args().Has(L"--escl")) {
        if (!ctx.Args().Operands().empty()) return ctx.UsageError("discover --escl takes no HOST: it asks the local network");
        return RunDiscoverEscl(ctx);
    }
    std::string host;
    unsigned short port = 0;
    if (ctx.Args().Operands().size() != 1 || !HostOperand(ctx, &host, &port))
        return ctx.UsageError("discover takes HOST[:PORT] (an IPv6 address in brackets), or --escl");
    std::vector<kvsane::DAEMON_DEVICE> devices;
    const std::string hostPort = kvsane::DaemonAddress(host, port);
    const HRESULT hr = DaemonDevices(host, port, &devices);
    if (FAILED(hr)) return FailAskingDaemon(ctx, hostPort, hr);

    CJson list = CJson::Array();
    std::vector<std::vector<std::string>> rows = {{"DEVICE", "VENDOR", "MODEL", "TYPE", "DEVICE NAME"}};
    for (const kvsane::DAEMON_DEVICE& device : devices) {
        // The daemon's Latin-1 fields, each converted once.
        std::vector<std::string> row;
        for (const std::string* pField : {&device.name, &device.vendor, &device.model, &device.type})
            row.push_back(Utf8(kvsane::FromLatin1(*pField)));
        row.push_back(StoredDeviceName(host, port, device.name));
        CJson json = CJson::Object();
        const char* const apszKeys[] = {"name", "vendor", "model", "type", "deviceName"};
        for (size_t i = 0; i < row.size(); ++i) json.Add(apszKeys[i], CJson::String(row[i]));
        list.Push(std::move(json));
        rows.push_back(std::move(row));
    }
    if (!ctx.Out().IsJson()) {
        if (devices.empty()) {
            ctx.Out().Line("The daemon at " + hostPort + " has no devices.");
        } else {
            for (const std::string& line : FormatTable(rows)) ctx.Out().Line(line);
        }
    }
    CJson result = ctx.Result();
    result.Add("daemon", CJson::String(hostPort));
    result.Add("devices", std::move(list));
    return ctx.Succeed(result);
}

int RunAdd(CCommandContext& ctx)
{
    if (IsWsdAdd(ctx)) return RunAddWsd(ctx);
    if (IsEsclAdd(ctx)) return RunAddEscl(ctx);
    if (ctx.Args().Has(L"--accept-certificate")) return ctx.UsageError("--accept-certificate is for an https:// scanner");
    ADD_REQUEST request;
    const auto& operands = ctx.Args().Operands();
    if (operands.size() != 2 || !HostOperand(ctx, &request.host, &request.port))
        return ctx.UsageError("add takes HOST[:PORT] DEVICE [--name NAME]");
    request.device = kvsane::ToLatin1(operands[1]);
    if (request.device.empty() || request.device.size() > 200 || kvsane::FromLatin1(request.device) != operands[1])
        return ctx.UsageError("DEVICE is a SANE device name as discover lists it");
    request.friendly = ctx.Args().Value(L"--name");
    if (ctx.Args().Has(L"--name") && (request.friendly.empty() || !FriendlyNameFits(request.friendly)))
        return ctx.UsageError("--name takes a name of 1 to 255 characters (at most 259 bytes in UTF-8)");
    request.hostPort = kvsane::DaemonAddress(request.host, request.port);

    // The device must be there, and it gives the model and the default name.
    kvsane::DAEMON_DEVICE device;
    const HRESULT hrFind = FindDaemonDevice(request, &device);
    if (hrFind == KVSANE_E_UNKNOWN_DEVICE)
        return ctx.Fail("looking for " + Utf8(operands[1]) + " on " + request.hostPort, hrFind);
    if (FAILED(hrFind)) return FailAskingDaemon(ctx, request.hostPort, hrFind);
    const std::wstring friendly =
        request.friendly.empty() ? FitFriendlyName(kvsane::FromLatin1(device.vendor + " " + device.model)) : request.friendly;
    if (friendly.empty()) return ctx.UsageError("the daemon gives the device no vendor or model: name it with --name");
    const std::wstring model = kvsane::FromLatin1(device.model.substr(0, 15));
    const std::string deviceName = StoredDeviceName(request.host, request.port, request.device);
    if (deviceName.size() > 255) return ctx.UsageError("the device name is longer than a device record holds");
    const std::wstring legacyName = kvsane::FromLatin1(kvsane::DriverDeviceName(request.host, request.port, request.device));

    if (const int exitCode = CheckNotInstalled(ctx, friendly, deviceName, legacyName)) return exitCode;
    const bool bDriverRegistered = WarnWhenDriverUnregistered(ctx);

    ADDED_DEVICE added;
    std::string step;
    const HRESULT hr = CreateDeviceKey(friendly, Wide(deviceName), model, CLSID_KVSaneNetworkScanner, L"KVSANE", &added, &step);
    if (FAILED(hr)) return ctx.Fail(step, hr);

    if (!ctx.Out().IsJson()) {
        ctx.Out().Line("Added \"" + Utf8(friendly) + "\" as index " + Utf8(added.index));
        ctx.Out().Line("  device   " + deviceName);
        ctx.Out().Line("  model    " + Utf8(model));
    }
    CJson result = ctx.Result();
    result.Add("index", CJson::String(Utf8(added.index)));
    result.Add("friendlyName", CJson::String(Utf8(friendly)));
    result.Add("deviceName", CJson::String(deviceName));
    result.Add("modelNumber", CJson::String(Utf8(model)));
    result.Add("driverRegistered", CJson::Bool(bDriverRegistered));
    return ctx.Succeed(result);
}

namespace {

// The instance key remove is asked for: INDEX, or --name among the keys.
int RemovedIndex(const CCommandContext& ctx, std::wstring* pIndex)
{
    const auto& operands = ctx.Args().Operands();
    if (ctx.Args().Has(L"--name")) {
        const std::wstring name = ctx.Args().Value(L"--name");
        if (!operands.empty() || name.empty()) return ctx.UsageError("remove takes INDEX or --name NAME, not both");
        for (const INSTALLED_KEY& key : InstalledKeys())
            if (_wcsicmp(key.friendlyName.c_str(), name.c_str()) == 0) {
                *pIndex = key.index;
                return KVSCAN_EXIT_SUCCESS;
            }
        return ctx.FailSaying("removing \"" + Utf8(name) + "\"", KVSCN_E_NO_DEVICE, "no installed scanner has that name",
                              CJson::Object());
    }
    if (operands.size() != 1 || operands[0].empty() || operands[0].size() > 4 ||
        operands[0].find_first_not_of(L"0123456789") != std::wstring::npos)
        return ctx.UsageError("remove takes the INDEX of a device that add made (list --all shows it), or --name NAME");
    *pIndex = operands[0];
    return KVSCAN_EXIT_SUCCESS;
}

}  // namespace

int RunRemove(CCommandContext& ctx)
{
    std::wstring index;
    if (const int exitCode = RemovedIndex(ctx, &index)) return exitCode;

    // Only an instance key add marked is taken out.
    std::wstring elementId;
    {
        HKEY hKey = ::SetupDiOpenClassRegKeyExW(&GUID_DEVCLASS_IMAGE, KEY_READ, DIOCR_INSTALLER, nullptr, nullptr);
        if (hKey == INVALID_HANDLE_VALUE) return ctx.Fail("opening the device class key", KVSCN_E_STORE_UNAVAILABLE);
        CHKEY hClass(hKey);
        CHKEY hInstance;
        if (::RegOpenKeyExW(hClass.get(), index.c_str(), 0, KEY_QUERY_VALUE, hInstance.put()) != ERROR_SUCCESS)
            return ctx.Fail("opening instance key " + Utf8(index), KVSCN_E_NO_DEVICE_KEY);
        if (!AddMadeKey(hInstance.get()))
            return ctx.Fail("removing index " + Utf8(index) + " (kvscan add did not make it: it is left as it is)",
                            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
        ReadRegistryText(hInstance.get(), kAddedElementValue, &elementId);
    }

    // The device element first, then its driver key (the instance key),
    // which not every SetupAPI takes out with the element.  Only elements
    // add creates go: the one it recorded, or, for a key that records none,
    // every one of its enumerator naming the key (one left from a key
    // deleted by hand would otherwise claim the next device given that
    // index).  An element another installer made keeps its place.
    CDevInfoSet set(::SetupDiGetClassDevsW(&GUID_DEVCLASS_IMAGE, nullptr, nullptr, 0));
    if (!set) return ctx.Fail("SetupDiGetClassDevs", HResultFromLastError());
    const size_t cchPrefix = wcslen(kElementPrefix);
    SP_DEVINFO_DATA data{sizeof(data)};
    for (DWORD i = 0; i < 10000 && ::SetupDiEnumDeviceInfo(set.get(), i, &data);) {
        const std::wstring id = ElementIdOf(set.get(), &data);
        const bool bOurs = elementId.empty() ? _wcsnicmp(id.c_str(), kElementPrefix, cchPrefix) == 0
                                             : _wcsicmp(id.c_str(), elementId.c_str()) == 0;
        if (!bOurs || InstanceKeyOf(set.get(), &data) != index) {
            ++i;
            continue;
        }
        ::SetupDiDeleteDevRegKey(set.get(), &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV);
        if (!::SetupDiRemoveDevice(set.get(), &data)) return ctx.Fail("SetupDiRemoveDevice", HResultFromLastError());
    }
    HKEY hKey = ::SetupDiOpenClassRegKeyExW(&GUID_DEVCLASS_IMAGE, KEY_READ | KEY_WRITE | DELETE, DIOCR_INSTALLER, nullptr,
                                            nullptr);
    if (hKey == INVALID_HANDLE_VALUE) return ctx.Fail("opening the device class key", KVSCN_E_STORE_UNAVAILABLE);
    CHKEY hClass(hKey);
    const LSTATUS l = ::RegDeleteTreeW(hClass.get(), index.c_str());
    if (l != ERROR_SUCCESS && l != ERROR_FILE_NOT_FOUND) return ctx.Fail("deleting instance key " + Utf8(index), HRESULT_FROM_WIN32(l));
    if (!ctx.Out().IsJson()) ctx.Out().Line("Removed index " + Utf8(index));
    CJson result = ctx.Result();
    result.Add("index", CJson::String(Utf8(index)));
    return ctx.Succeed(result);
}

namespace {

int RunForget(CCommandContext& ctx, const std::string& hostPort)
{
    if (!kvsane::HasDaemonCredentials(hostPort))
        return ctx.FailSaying("forgetting the credentials for " + hostPort, HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
                              "no credentials are stored for this daemon", CJson::Object(), KVSCAN_EXIT_NO_DEVICE);
    const HRESULT hr = kvsane::ForgetDaemonCredentials(hostPort);
    if (FAILED(hr)) return ctx.Fail("forgetting the credentials for " + hostPort, hr);
    if (!ctx.Out().IsJson()) ctx.Out().Line("Forgot the credentials for " + hostPort);
    CJson result = ctx.Result();
    result.Add("daemon", CJson::String(hostPort));
    return ctx.Succeed(result);
}

}  // namespace

int RunLogin(CCommandContext& ctx)
{
    std::string host;
    unsigned short port = 0;
    const auto& operands = ctx.Args().Operands();
    const bool bForget = ctx.Args().Has(L"--forget");
    if (operands.size() != (bForget ? 1u : 2u) || !HostOperand(ctx, &host, &port))
        return ctx.UsageError("login takes HOST[:PORT] USER (the password on standard input), or HOST[:PORT] --forget");
    const std::string hostPort = kvsane::DaemonAddress(host, port);
    if (bForget) return RunForget(ctx, hostPort);
    const std::wstring& user = operands[1];
    const std::string limits = " (at most " + std::to_string(kMaxCredentialChars) +
                               " characters of Latin-1, no control characters";
    if (!SendableCredential(user, true))
        return ctx.UsageError("USER cannot reach the daemon as it is" + limits + ", no ':')");

    // The password never appears on a command line: one line of standard input.
    std::wstring password;
    if (!ReadPassword(&password)) return ctx.UsageError("no password came: login reads it as one line of standard input");
    const bool bSendable = SendableCredential(password, false);
    std::string latin1 = bSendable ? kvsane::ToLatin1(password) : std::string();
    const HRESULT hrTried = bSendable ? kvsane::TryDaemonCredentials(host, port, kvsane::ToLatin1(user), latin1) : S_OK;
    ::SecureZeroMemory(latin1.data(), latin1.size());
    if (!bSendable) {
        ::SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
        return ctx.UsageError("the password cannot reach the daemon as it is" + limits + "): nothing was stored");
    }
    if (hrTried == KVSANE_E_ACCESS_DENIED) {
        ::SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
        return ctx.FailSaying("trying the credentials on " + hostPort, hrTried,
                              "the daemon refused them: nothing was stored", CJson::Object());
    }
    const HRESULT hr = kvsane::StoreDaemonCredentials(hostPort, user, password);
    ::SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    if (FAILED(hr)) return ctx.Fail("storing the credentials", hr);
    if (!ctx.Out().IsJson()) {
        ctx.Out().Line("Stored the credentials for " + hostPort +
                       (SUCCEEDED(hrTried) ? ": the daemon accepted them"
                                           : ": they could not be tried, " + StatusSentence(hrTried)));
    }
    CJson result = ctx.Result();
    result.Add("daemon", CJson::String(hostPort));
    result.Add("accepted", SUCCEEDED(hrTried) ? CJson::Bool(true) : CJson::Null());
    result.Add("trialStatus", SUCCEEDED(hrTried) ? CJson::Null() : StatusJson(hrTried));
    return ctx.Succeed(result);
}
