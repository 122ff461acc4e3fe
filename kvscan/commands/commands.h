#pragma once
// kvscan's commands and what they share.

#include "base/com_ptr.h"
#include "kvdevmgr.h"
#include "kvscan/cli/command_line.h"
#include "kvscan/output/json.h"
#include "kvscan/output/output.h"
#include "kvscan/commands/registration_info.h"

#include <set>
#include <string>
#include <vector>

/// The version of the JSON documents kvscan writes (docs/kvscan-json.md).
inline constexpr int kJsonVersion = 1;

/// \brief What a running command works with.
class CCommandContext {
public:
    /// bJson: whether the command's output is one JSON document (--json).
    CCommandContext(const char* pszCommand, const CArguments& args, bool bJson)
        : m_pszCommand(pszCommand), m_args(args), m_out(bJson)
    {
    }

    const char* Command() const { return m_pszCommand; }
    const CArguments& Args() const { return m_args; }
    const COutput& Out() const { return m_out; }

    /// The manager object, created on first use through its ProgID, as any
    /// application creates it.  Commands check their arguments before asking,
    /// so that a usage error leaves everything as it was.
    HRESULT Manager(IKVScnMgr7** ppManager);
    /// The companion-device interface of the same object.
    HRESULT CompanionManager(IKVMXMgr** ppManager);

    /// A new JSON result of this command: {"version": 1, "command": ..., "ok": true}.
    CJson Result() const;
    /// Reports a failed step ("GetScannerByIndex", ...) and answers the exit code.
    int Fail(const std::string& what, HRESULT hr) const;
    /// Reports a failed step with extra JSON members (a driver error code).
    int Fail(const std::string& what, HRESULT hr, CJson details) const;
    /// Reports a failed step in a sentence of the caller's, which says what
    /// hr means in this context; exit code as for hr.
    int FailSaying(const std::string& what, HRESULT hr, const std::string& sentence, CJson details) const;
    /// The same with the exit code given, for a status whose meaning here
    /// is not the one it has elsewhere (nothing to forget: exit 1).
    int FailSaying(const std::string& what, HRESULT hr, const std::string& sentence, CJson details, int exitCode) const;
    /// Reports a failure in a sentence that says what was tried and where,
    /// with the call that failed and its status in a detail line of its own
    /// (text) and in "during" and "status" (JSON); exit code as for hr.
    int FailWithDetail(const std::string& call, HRESULT hr, const std::string& sentence, const std::string& detail,
                       CJson details) const;
    /// Reports a usage error and answers KVSCAN_EXIT_USAGE.
    int UsageError(const std::string& message) const { return UsageError(message, CJson::Object()); }
    /// A usage error with what the message says as JSON members.
    int UsageError(const std::string& message, CJson details) const;
    /// Writes a successful result (JSON mode) and answers KVSCAN_EXIT_SUCCESS.
    int Succeed(const CJson& result) const;

private:
    const char* m_pszCommand;
    const CArguments& m_args;
    COutput m_out;
    CComPtr<IKVScnMgr7> m_pManager;
};

/// The JSON document of a failure, the one shape of usage errors and failed
/// steps: {"version", "command", "ok": false, "error": {...}}.  kind is
/// "usage" or "status"; for "status", hr is the status and during the step.
CJson ErrorDocument(const char* pszCommand, const char* pszKind, const std::string& message, const std::string& during,
                    HRESULT hr, int exitCode, CJson details);
/// A failure's detail line: "OpenScannerSession answered E_ACCESSDENIED 0x80070005".
std::string CallDetail(const std::string& call, HRESULT hr);
/// The JSON object of a status: code, value, name (when known) and sentence.
CJson StatusJson(HRESULT hr);
/// The registered file of the manager's class and the file's version: empty
/// when it is not registered or has no version resource.
std::string ManagerFileVersion(const CLASS_REGISTRATION& reg);
/// The JSON object of the manager's registration: clsid, registered, path,
/// fileExists, fileVersion.
CJson ManagerRegistrationJson(const CLASS_REGISTRATION& reg, const std::string& version);
/// The JSON object of a device record.
CJson RecordJson(const SCAN_DEV_INFO_EX& record);
/// The word for an I/O type: "USB", "parallel", "SCSI", "DOT4", "network".
std::string IOTypeWord(WORD wIOType);
/// The record's index (wszDevIndex) as UTF-8.
std::string RecordIndex(const SCAN_DEV_INFO_EX& record);
/// "Name (index 0000, USB, model 620)".
std::string RecordSummary(const SCAN_DEV_INFO_EX& record);
/// EnumerateScanners2 copied out of the task allocator; an empty list (S_OK)
/// when the manager answers that there is no device.
HRESULT ListDevices(IKVScnMgr7* pManager, bool bPresent, std::vector<SCAN_DEV_INFO_EX>* pDevices);
/// Lines of a table, each column as wide as its widest cell on a terminal.
std::vector<std::string> FormatTable(const std::vector<std::vector<std::string>>& rows);

/// \brief How a command names one device: INDEX, --name, --serial or --current.
struct DEVICE_CHOICE {
    enum KIND { BY_INDEX, BY_NAME, BY_SERIAL, CURRENT } kind = BY_INDEX;
    std::wstring text;  // the index, name or serial number; empty for CURRENT
};
/// The options that name a device (--name, --serial, and --current when allowed).
std::vector<OPTION_DEF> DeviceChoiceOptions(bool bAllowCurrent);
/// Reads the device a command names; false with *pError for none, several or an empty one.
bool ParseDeviceChoice(const CArguments& args, bool bAllowCurrent, DEVICE_CHOICE* pChoice, std::string* pError);
/// "GetScannerByIndex(\"0000\")" and the like: the lookup the choice makes.
std::string DeviceChoiceStep(const DEVICE_CHOICE& choice, const char* pszIndexCall, const char* pszNameCall);
/// Whether a friendly name is the text, letter case aside, as the manager compares names.
bool SameName(const WCHAR* pszName, const std::wstring& text);
/// The indexes of the present (or of every installed) scanner the manager
/// lists; empty without a manager.
std::set<std::string> ListedIndexes(IKVScnMgr7* pManager, bool bPresent);
/// The installed scanner, present or not, that a choice by index or by name
/// names; false when none is, and for a choice by serial number or of the
/// current scanner.
bool FindInstalled(IKVScnMgr7* pManager, const DEVICE_CHOICE& choice, SCAN_DEV_INFO_EX* pRecord);
/// Reports a failed lookup with a sentence in context: which present scanner
/// was not found, or that the installed one it names (pInstalled, when there
/// is one) is not present.
int FailLookup(const CCommandContext& ctx, const std::string& what, HRESULT hr, const DEVICE_CHOICE& choice,
               const SCAN_DEV_INFO_EX* pInstalled);
/// FailLookup, looking for the installed scanner first.
int FailLookup(const CCommandContext& ctx, IKVScnMgr7* pManager, const std::string& what, HRESULT hr,
               const DEVICE_CHOICE& choice);

/// \brief A command: its word, its options, its body and its help, one row of
/// the command table in kvscan_main.cpp.
struct COMMAND_DEF {
    const wchar_t* pszName;
    std::vector<OPTION_DEF> options;
    int (*pfnRun)(CCommandContext& ctx);
    const char* pszUsage;    // "show INDEX | --name NAME | --serial SN"
    const char* pszSummary;  // one line for the list of commands
    const char* pszDetails;  // the rest of "kvscan help COMMAND"; lines end in "\n"
};

int RunList(CCommandContext& ctx);
int RunCurrent(CCommandContext& ctx);
int RunUse(CCommandContext& ctx);
int RunSelect(CCommandContext& ctx);
int RunShow(CCommandContext& ctx);
int RunData(CCommandContext& ctx);
int RunCompanions(CCommandContext& ctx);
int RunDoctor(CCommandContext& ctx);
int RunOpen(CCommandContext& ctx);
int RunScan(CCommandContext& ctx);
int RunOptions(CCommandContext& ctx);
// SANE network scanners (network_commands.cpp).
int RunDiscover(CCommandContext& ctx);
int RunAdd(CCommandContext& ctx);

/// \brief A network scanner as add installs it.
struct NETWORK_SCANNER {
    std::wstring friendly;
    std::wstring deviceName;       // the driver's device name ("NetworkDeviceID")
    std::wstring model;            // at most 15 characters
    CLSID driverClass;
    LPCWSTR pszEnumerator;         // the device instance's enumerator ("KVSANE")
    bool bSameDeviceIsInstalled;   // a device of the same name is no failure: its index is answered
};
/// Installs the scanner through SetupAPI as a device installer does, after
/// checking that no installed device has its friendly or device name.
/// 0, or the exit code of a failure it has reported; *pbInstalled says the
/// device was installed before (bSameDeviceIsInstalled).
int InstallNetworkScanner(CCommandContext& ctx, const NETWORK_SCANNER& scanner, std::wstring* pIndex, bool* pbInstalled);

// What add and discover say of eSCL and WSD scanners (network_results.cpp).
/// add's lines (text) for the scanner it installed, or found installed as
/// index, and its result with the members both kinds share; the caller adds
/// its own lines and members and succeeds with it.
CJson ReportAddedNetworkScanner(CCommandContext& ctx, const NETWORK_SCANNER& scanner, const std::wstring& index,
                                bool bInstalled);
/// A found scanner's member of discover's list from its row (name, model,
/// address): name, model and the address under pszAddressKey.
CJson DiscoveredScannerJson(const std::vector<std::string>& row, const char* pszAddressKey);
/// discover's answer: the table of rows (the first is the header), or
/// pszNoneAnswered when no scanner did, and the result with list as "scanners".
int SucceedWithDiscovered(CCommandContext& ctx, const std::vector<std::vector<std::string>>& rows, CJson list,
                          const char* pszNoneAnswered);

// eSCL scanners (escl_commands.cpp).
/// Whether add's operands are one scanner URL (http:// or https://).
bool IsEsclAdd(const CCommandContext& ctx);
/// add URL [--name NAME]: an eSCL scanner by its base URL.
int RunAddEscl(CCommandContext& ctx);
/// discover --escl: eSCL scanners found by DNS-SD.
int RunDiscoverEscl(CCommandContext& ctx);

// WSD scanners (wsd_commands.cpp).
/// Whether add's operands are one WSD device: a wsd: name, or a URL with --wsd.
bool IsWsdAdd(const CCommandContext& ctx);
/// add --wsd URL | add wsd:URL [--name NAME]: a WSD device by its metadata address.
int RunAddWsd(CCommandContext& ctx);
/// discover --wsd: WSD scanners found by WS-Discovery.
int RunDiscoverWsd(CCommandContext& ctx);
int RunRemove(CCommandContext& ctx);
int RunLogin(CCommandContext& ctx);
