// kvscan's commands for scanners on SANE network daemons: discover lists a
// daemon's devices, add installs one in the device class store the way a
// device installer does (through SetupAPI), remove takes out one that add
// made, login keeps the daemon's user name and password for the driver.

#include "base/chkey.h"
#include "base/status.h"
#include "base/unique_any.h"
#include "idl/store_schema.h"
#include "drivers/sane_network/client/sane_installer.h"
#include "drivers/sane_network/kvsane.h"
#include "kvscan/commands.h"
#include "kvscan/status_text.h"
#include "kvscan/text.h"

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

// HOST[:PORT] from the first operand.
bool HostOperand(const CCommandContext& ctx, std::string* pHost, unsigned short* pPort)
{
    const auto& operands = ctx.Args().Operands();
    if (operands.empty()) return false;
    return kvsane::ParseDaemonAddress(operands[0], pHost, pPort);
}

HRESULT SetString(HKEY hKey, LPCWSTR pszName, const std::wstring& value)
{
    return HRESULT_FROM_WIN32(::RegSetValueExW(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
}

void DestroyDevInfoSet(HDEVINFO hSet) noexcept { ::SetupDiDestroyDeviceInfoList(hSet); }
/// A device information set, destroyed on every path.
using CDevInfoSet = unique_any<HDEVINFO, DestroyDevInfoSet, -1>;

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
                          const std::wstring& model)
{
    KV_RETURN_IF_FAILED(SetString(hInstance, kStoreFriendlyName.pwszName, friendly));
    // A device name makes the device present; the driver opens the network name.
    KV_RETURN_IF_FAILED(SetString(hInstance, kStoreCreateFileName.pwszName, deviceName));
    KV_RETURN_IF_FAILED(SetString(hInstance, kAddedByValue, kAddedBy));
    CHKEY hData;
    KV_RETURN_IF_WIN32_ERROR(::RegCreateKeyExW(hInstance, kStoreDeviceData.pwszName, 0, nullptr, 0, KEY_SET_VALUE, nullptr, hData.put(),
                                            nullptr));
    wchar_t wszClsid[39];
    ::StringFromGUID2(CLSID_KVSaneNetworkScanner, wszClsid, ARRAYSIZE(wszClsid));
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

}  // namespace

int RunDiscover(CCommandContext& ctx)
{
    std::string host;
    unsigned short port = 0;
    if (ctx.Args().Operands().size() != 1 || !HostOperand(ctx, &host, &port))
        return ctx.UsageError("discover takes HOST[:PORT] (an IPv6 address in brackets)");
    std::vector<kvsane::DAEMON_DEVICE> devices;
    const std::string hostPort = kvsane::DaemonAddress(host, port);
    const HRESULT hr = kvsane::ListDaemonDevices(host, port, &devices);
    if (FAILED(hr)) return ctx.Fail("asking the daemon at " + hostPort + " for its devices", hr);

    CJson list = CJson::Array();
    std::vector<std::vector<std::string>> rows = {{"DEVICE", "VENDOR", "MODEL", "TYPE", "DEVICE NAME"}};
    for (const kvsane::DAEMON_DEVICE& device : devices) {
        // The daemon's Latin-1 fields, each converted once.
        std::vector<std::string> row;
        for (const std::string* pField : {&device.name, &device.vendor, &device.model, &device.type})
            row.push_back(Utf8(kvsane::FromLatin1(*pField)));
        row.push_back(kvsane::DriverDeviceName(host, port, device.name));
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
    std::string host;
    unsigned short port = 0;
    const auto& operands = ctx.Args().Operands();
    if (operands.size() != 2 || !HostOperand(ctx, &host, &port))
        return ctx.UsageError("add takes HOST[:PORT] DEVICE [--name NAME]");
    const std::string device = kvsane::ToLatin1(operands[1]);
    if (device.empty() || device.size() > 200 || kvsane::FromLatin1(device) != operands[1])
        return ctx.UsageError("DEVICE is a SANE device name as discover lists it");
    std::wstring friendly = ctx.Args().Value(L"--name");
    if (ctx.Args().Has(L"--name") && (friendly.empty() || friendly.size() > 255))
        return ctx.UsageError("--name takes a name of 1 to 255 characters");

    // The device must be there, and it gives the model and the default name.
    std::vector<kvsane::DAEMON_DEVICE> devices;
    HRESULT hr = kvsane::ListDaemonDevices(host, port, &devices);
    const std::string hostPort = kvsane::DaemonAddress(host, port);
    if (FAILED(hr)) return ctx.Fail("asking the daemon at " + hostPort + " for its devices", hr);
    const kvsane::DAEMON_DEVICE* pDevice = nullptr;
    for (const kvsane::DAEMON_DEVICE& d : devices)
        if (d.name == device) pDevice = &d;
    if (pDevice == nullptr) return ctx.Fail("looking for " + Utf8(operands[1]) + " on " + hostPort, KVSANE_E_UNKNOWN_DEVICE);
    if (friendly.empty()) friendly = kvsane::FromLatin1(pDevice->vendor + " " + pDevice->model);
    const std::wstring model = kvsane::FromLatin1(pDevice->model.substr(0, 15));
    const std::string deviceName = kvsane::DriverDeviceName(host, port, device);
    const std::wstring wideName = kvsane::FromLatin1(deviceName);
    if (wideName.size() > 255) return ctx.UsageError("the device name is longer than a device record holds");

    // A second device of the same name could not be told apart.
    IKVScnMgr7* pManager = nullptr;
    hr = ctx.Manager(&pManager);
    if (FAILED(hr)) return ctx.Fail("creating the device manager", hr);
    std::vector<SCAN_DEV_INFO_EX> installed;
    hr = ListDevices(pManager, false, &installed);
    // No class key yet is an empty store: SetupAPI makes the key below.
    if (FAILED(hr) && hr != KVSCN_E_STORE_UNAVAILABLE) return ctx.Fail("EnumerateScanners2", hr);
    for (const SCAN_DEV_INFO_EX& record : installed) {
        if (_wcsicmp(record.wszFriendlyName, friendly.c_str()) == 0)
            return ctx.Fail("adding \"" + Utf8(friendly) + "\" (a device of that name is installed: choose another with --name)",
                            HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
        if (_wcsicmp(record.wszDevName, wideName.c_str()) == 0)
            return ctx.Fail("adding " + deviceName + " (it is installed as \"" + FieldUtf8(record.wszFriendlyName) + "\")",
                            HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
    }

    // A device information element of the imaging class, registered, with
    // its driver key: the instance key the manager reads.
    CDevInfoSet set(::SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_IMAGE, nullptr));
    if (!set) return ctx.Fail("SetupDiCreateDeviceInfoList", HResultFromLastError());
    SP_DEVINFO_DATA data{sizeof(data)};
    if (!::SetupDiCreateDeviceInfoW(set.get(), L"KVSANE", &GUID_DEVCLASS_IMAGE, friendly.c_str(), nullptr,
                                    DICD_GENERATE_ID, &data))
        return ctx.Fail("SetupDiCreateDeviceInfo", HResultFromLastError());
    if (!::SetupDiRegisterDeviceInfo(set.get(), &data, 0, nullptr, nullptr, nullptr))
        return ctx.Fail("SetupDiRegisterDeviceInfo", HResultFromLastError());
    ::SetupDiSetDeviceRegistryPropertyW(set.get(), &data, SPDRP_FRIENDLYNAME, reinterpret_cast<const BYTE*>(friendly.c_str()),
                                        static_cast<DWORD>((friendly.size() + 1) * sizeof(wchar_t)));
    HKEY hKey = ::SetupDiCreateDevRegKeyW(set.get(), &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, nullptr, nullptr);
    if (hKey == INVALID_HANDLE_VALUE) {
        hr = HResultFromLastError();
        ::SetupDiRemoveDevice(set.get(), &data);
        return ctx.Fail("SetupDiCreateDevRegKey", hr);
    }
    CHKEY hInstance(hKey);
    hr = WriteDeviceValues(hInstance.get(), friendly, wideName, model);
    const std::wstring index = InstanceKeyOf(set.get(), &data);
    if (FAILED(hr) || index.empty()) {
        hInstance.reset();
        ::SetupDiDeleteDevRegKey(set.get(), &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV);
        ::SetupDiRemoveDevice(set.get(), &data);
        return ctx.Fail("writing the device's values", FAILED(hr) ? hr : E_UNEXPECTED);
    }

    if (!ctx.Out().IsJson()) {
        ctx.Out().Line("Added \"" + Utf8(friendly) + "\" as index " + Utf8(index));
        ctx.Out().Line("  device   " + deviceName);
        ctx.Out().Line("  model    " + Utf8(model));
    }
    CJson result = ctx.Result();
    result.Add("index", CJson::String(Utf8(index)));
    result.Add("friendlyName", CJson::String(Utf8(friendly)));
    result.Add("deviceName", CJson::String(deviceName));
    result.Add("modelNumber", CJson::String(Utf8(model)));
    return ctx.Succeed(result);
}

int RunRemove(CCommandContext& ctx)
{
    const auto& operands = ctx.Args().Operands();
    if (operands.size() != 1 || operands[0].empty() || operands[0].size() > 4 ||
        operands[0].find_first_not_of(L"0123456789") != std::wstring::npos)
        return ctx.UsageError("remove takes the INDEX of a device that add made (list --all shows it)");
    const std::wstring index = operands[0];

    // Only an instance key add marked is taken out.
    {
        HKEY hKey = ::SetupDiOpenClassRegKeyExW(&GUID_DEVCLASS_IMAGE, KEY_READ, DIOCR_INSTALLER, nullptr, nullptr);
        if (hKey == INVALID_HANDLE_VALUE) return ctx.Fail("opening the device class key", KVSCN_E_STORE_UNAVAILABLE);
        CHKEY hClass(hKey);
        CHKEY hInstance;
        if (::RegOpenKeyExW(hClass.get(), index.c_str(), 0, KEY_QUERY_VALUE, hInstance.put()) != ERROR_SUCCESS)
            return ctx.Fail("opening instance key " + Utf8(index), KVSCN_E_NO_DEVICE_KEY);
        wchar_t wsz[64] = {};
        DWORD cb = sizeof(wsz) - sizeof(wchar_t), dwType = 0;
        if (::RegQueryValueExW(hInstance.get(), kAddedByValue, nullptr, &dwType, reinterpret_cast<BYTE*>(wsz), &cb) !=
                ERROR_SUCCESS ||
            dwType != REG_SZ || wcscmp(wsz, kAddedBy) != 0)
            return ctx.Fail("removing index " + Utf8(index) + " (kvscan add did not make it: it is left as it is)",
                            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    }

    // The device element first, then its driver key (the instance key),
    // which not every SetupAPI takes out with the element.
    CDevInfoSet set(::SetupDiGetClassDevsW(&GUID_DEVCLASS_IMAGE, nullptr, nullptr, 0));
    if (!set) return ctx.Fail("SetupDiGetClassDevs", HResultFromLastError());
    // Every element naming the key goes: one left from a key deleted by
    // hand would otherwise claim the next device given that index.
    SP_DEVINFO_DATA data{sizeof(data)};
    for (DWORD i = 0; i < 10000 && ::SetupDiEnumDeviceInfo(set.get(), i, &data);) {
        if (InstanceKeyOf(set.get(), &data) != index) {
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

int RunLogin(CCommandContext& ctx)
{
    std::string host;
    unsigned short port = 0;
    const auto& operands = ctx.Args().Operands();
    const bool bForget = ctx.Args().Has(L"--forget");
    if (operands.size() != (bForget ? 1u : 2u) || !HostOperand(ctx, &host, &port))
        return ctx.UsageError("login takes HOST[:PORT] USER (the password on standard input), or HOST[:PORT] --forget");
    const std::string hostPort = kvsane::DaemonAddress(host, port);
    HRESULT hr = S_OK;
    if (bForget) {
        hr = kvsane::ForgetDaemonCredentials(hostPort);
    } else {
        // The password never appears on a command line: one line of standard input.
        std::wstring password;
        if (!ReadPassword(&password))
            return ctx.UsageError("no password came: login reads it as one line of standard input");
        hr = kvsane::StoreDaemonCredentials(hostPort, operands[1], password);
        ::SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    }
    if (FAILED(hr)) return ctx.Fail(bForget ? "forgetting the credentials" : "storing the credentials", hr);
    if (!ctx.Out().IsJson())
        ctx.Out().Line(bForget ? "Forgot the credentials for " + hostPort : "Stored the credentials for " + hostPort);
    CJson result = ctx.Result();
    result.Add("daemon", CJson::String(hostPort));
    return ctx.Succeed(result);
}
