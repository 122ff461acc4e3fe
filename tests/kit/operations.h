#pragma once
// Every manager operation, called the way a client calls it, with its outputs
// checked against what the operation promises whatever the store holds.

#include "kvdevmgr.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kvrobust {

/// \brief The arguments the operations are called with: names and records
/// that the store may or may not hold.
struct OperationInputs {
    std::vector<std::wstring> friendlyNames;
    std::vector<std::wstring> indices;
    std::vector<std::wstring> devNames;
    std::vector<std::wstring> serials;
    std::vector<SCAN_DEV_INFO_EX> records;  // as a client may hand them in
    std::vector<std::string> valueNames;    // for GetDeviceDataString / GetDeviceDataNum
};

/// \brief The kinds of wrong outputs the checks tell apart.
enum class FindingKind : unsigned {
    Status,            // a status outside the operation's documented set
    Unterminated,      // a text field of a record without a terminator
    WrittenOnFailure,  // a failure that wrote or handed out an output
    WrongAnswer,       // a success whose outputs are wrong
};
constexpr unsigned kFindingKinds = 4;

/// \brief What went wrong, collected from any thread.
class Findings {
public:
    /// One finding: the operation and what was wrong with its outputs, which
    /// together are the key that counts findings of one sort
    /// ("EnumMXDevices: array block shorter than its count"), and the full
    /// text of the one case (argument, status, details).
    void Add(FindingKind kind, const std::string& operation, const std::string& message, const std::string& text);
    /// \brief One finding kept in full.
    struct Kept {
        std::string key;
        std::string text;
    };
    /// The findings kept (the first ones), counts reset.
    std::vector<Kept> Take();
    size_t Count();
    size_t Count(FindingKind kind);
    /// How many findings of each key, all of them counted.
    std::map<std::string, size_t> CountsByKey();

private:
    std::mutex m_lock;
    std::vector<Kept> m_findings;
    size_t m_cKinds[kFindingKinds] = {};
    std::map<std::string, size_t> m_cByKey;
};

/// \brief How the outcome of a successful call is judged beyond its form.
struct AnswerRules {
    /// When not empty, every record handed out names one of these.
    std::set<std::wstring> validFriendlyNames;
    /// Operations that create driver objects hand out whatever the runtime
    /// answers; all others only the documented statuses.
    bool bDriverStatusesOnlyFromCreation = true;
    /// A listing names no instance key twice (for stores that do not change
    /// while they are walked).
    bool bDistinctIndices = false;
    /// Devices that the listing of all devices (EnumerateScanners2) must
    /// hold, whatever else the store holds.
    std::set<std::wstring> requiredFriendlyNames;
};

/// True for a status the library documents for its record and lookup operations.
bool IsDocumentedStatus(HRESULT hr) noexcept;

/// Names of the operations RunOperation knows, in a fixed order.
const std::vector<const char*>& OperationNames();

/// Whether operation iOperation takes a name or record from the inputs.
bool OperationTakesArguments(size_t iOperation);

/// Adds the records of every device the store lists to the inputs.
void AddListedRecords(IKVScnMgr7* pMgr, OperationInputs* pInputs);

/// Calls operation iOperation once with arguments picked by uPick from the
/// inputs, checks every output, and releases or frees what it handed out.
/// Returns the operation's status.
HRESULT RunOperation(IKVScnMgr7* pMgr, size_t iOperation, unsigned uPick, const OperationInputs& inputs,
                     const AnswerRules& rules, Findings* pFindings);

/// Every operation, each with every input of its kind (or a few picks).
unsigned RunEveryOperation(IKVScnMgr7* pMgr, const OperationInputs& inputs, const AnswerRules& rules,
                           Findings* pFindings);

/// Whether every text field of a record ends within it.
bool IsTerminated(const SCAN_DEV_INFO_EX& record) noexcept;

/// Records a client may hand in that the library must refuse or survive.
std::vector<SCAN_DEV_INFO_EX> JunkRecords();

}  // namespace kvrobust
