#pragma once
// kvscan's commands and what they share.

#include "base/com_ptr.h"
#include "kvdevmgr.h"
#include "tools/kvscan/command_line.h"
#include "tools/kvscan/json.h"
#include "tools/kvscan/output.h"

#include <string>
#include <vector>

/// \brief What a running command works with.
class CCommandContext {
public:
    CCommandContext(const char* pszCommand, const CArguments& args)
        : m_pszCommand(pszCommand), m_args(args), m_out(args.Has(L"--json"))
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

    /// A new JSON result of this command: {"command": ..., "ok": true}.
    CJson Result() const;
    /// Reports a failed step ("GetScannerByIndex", ...) and answers the exit code.
    int Fail(const std::string& what, HRESULT hr) const;
    /// Reports a failed step with extra JSON members (a driver error code).
    int Fail(const std::string& what, HRESULT hr, CJson details) const;
    /// Reports a usage error and answers KVSCAN_EXIT_USAGE.
    int UsageError(const std::string& message) const;
    /// Writes a successful result (JSON mode) and answers KVSCAN_EXIT_SUCCESS.
    int Succeed(const CJson& result) const;

private:
    const char* m_pszCommand;
    const CArguments& m_args;
    COutput m_out;
    CComPtr<IKVScnMgr7> m_pManager;
};

/// The JSON object of a status: code, name (when known) and sentence.
CJson StatusJson(HRESULT hr);
/// The JSON object of a device record.
CJson RecordJson(const SCAN_DEV_INFO_EX& record);
/// The word for an I/O type: "USB", "parallel", "SCSI", "DOT4", "network".
std::string IOTypeWord(WORD wIOType);
/// The record's index (wszDevIndex) as UTF-8.
std::string RecordIndex(const SCAN_DEV_INFO_EX& record);
/// "Name (index 0000, USB, model 620)".
std::string RecordSummary(const SCAN_DEV_INFO_EX& record);
/// EnumerateScanners2 copied out of the task allocator.
HRESULT ListDevices(IKVScnMgr7* pManager, bool bPresent, std::vector<SCAN_DEV_INFO_EX>* pDevices);
/// Lines of a table, each column as wide as its widest cell.
std::vector<std::string> FormatTable(const std::vector<std::vector<std::string>>& rows);

/// \brief A command: its word, its options and its body.
struct COMMAND_SPEC {
    const wchar_t* pszName;
    std::vector<OPTION_DEF> options;
    int (*pfnRun)(CCommandContext& ctx);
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
// SANE network scanners (network_commands.cpp).
int RunDiscover(CCommandContext& ctx);
int RunAdd(CCommandContext& ctx);
int RunRemove(CCommandContext& ctx);
int RunLogin(CCommandContext& ctx);
