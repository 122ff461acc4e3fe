/*
 * Drives the manager's operations from one table and records each broken promise about their
 * outputs as a finding. RunOperation picks a table entry by number; its lambda draws arguments
 * from Picks and passes the call to List, Lookup, LookupV1, String or Creation, or checks it on
 * the spot. Those helpers preset the outputs with junk or null, make the call, judge status and
 * outputs through a CCall, and free what was handed out. Findings is the shared state: it takes a
 * lock in each method, so several threads may report to one object.
 */
#include "kit/operations.h"

#include "base/com_ptr.h"

#include <objbase.h>

#include <cstdio>
#include <algorithm>
#include <cstring>

namespace kvrobust {

namespace {

// Records are filled with this byte before a call, so a field that still holds it afterwards
// counts as not written.
constexpr BYTE kUntouched = 0xA5;
// Limits only the texts that are kept; the counters in Findings go on past it.
constexpr size_t kMaxFindings = 40;
// What a client's uninitialised string variable may hold.
const LPWSTR kLeftOver = reinterpret_cast<LPWSTR>(static_cast<INT_PTR>(-1));

// N comes from the array type, so the search stops at the field's end even when no terminator
// exists. Passing a plain pointer would not compile.
template <size_t N>
bool Ends(const WCHAR (&field)[N]) noexcept
{
    return wmemchr(field, L'\0', N) != nullptr;
}

bool IsFilled(const void* p, size_t cb, BYTE by) noexcept
{
    const BYTE* pb = static_cast<const BYTE*>(p);
    for (size_t i = 0; i < cb; ++i)
        if (pb[i] != by) return false;
    return true;
}

// Every field of a record holds the byte; padding between fields is no
// output (a proxy does not carry it).
bool FieldsFilled(const SCAN_DEV_INFO& r, BYTE by) noexcept
{
    return IsFilled(r.wszFriendlyName, sizeof(r.wszFriendlyName), by) &&
           IsFilled(r.wszDevName, sizeof(r.wszDevName), by) && IsFilled(&r.wIOType, sizeof(r.wIOType), by) &&
           IsFilled(&r.clsidVornic, sizeof(r.clsidVornic), by) && IsFilled(r.wszModelNumber, sizeof(r.wszModelNumber), by);
}

// The cast relies on the extended record starting with the same fields, at the same offsets, as
// SCAN_DEV_INFO; only the index is checked separately.
bool FieldsFilled(const SCAN_DEV_INFO_EX& r, BYTE by) noexcept
{
    return FieldsFilled(reinterpret_cast<const SCAN_DEV_INFO&>(r), by) &&
           IsFilled(r.wszDevIndex, sizeof(r.wszDevIndex), by);
}

// Keeps finding texts printable: each unit outside 0x20 to 0x7E becomes one '?', so a surrogate
// pair shows as two.
std::string Narrow(const std::wstring& s)
{
    std::string n;
    for (wchar_t ch : s) n += (ch >= 0x20 && ch < 0x7F) ? static_cast<char>(ch) : '?';
    return n;
}

/// One call's context, for the findings it produces.
class CCall {
public:
    // Only the argument is copied. The operation name and the Findings object are held by pointer
    // and must outlive the CCall.
    CCall(const char* pszOperation, const std::wstring& argument, Findings* pFindings)
        : m_pszOperation(pszOperation), m_argument(Narrow(argument)), m_pFindings(pFindings)
    {
    }
    /// The finding; the detail, when there is one, is shown after the message.
    void Fail(FindingKind kind, const char* pszWhat, HRESULT hr, const std::string& detail = std::string())
    {
        // The cast to unsigned long prints a negative HRESULT as eight hex digits, so E_FAIL gives
        // " -> 0x80004005", well within the 64 bytes.
        char sz[64];
        std::snprintf(sz, sizeof(sz), " -> 0x%08lX", static_cast<unsigned long>(hr));
        // The detail goes into the text but not into the message that forms the key, so cases that
        // differ only in detail are counted together. A full text reads "GetScannerByIndex(7) ->
        // 0x80004005: failure wrote the record".
        m_pFindings->Add(kind, m_pszOperation, pszWhat,
                         std::string(m_pszOperation) + "(" + m_argument + ")" + sz + ": " + pszWhat +
                             (detail.empty() ? std::string() : " (" + detail + ")"));
    }
    void Check(bool bOk, FindingKind kind, const char* pszWhat, HRESULT hr)
    {
        if (!bOk) Fail(kind, pszWhat, hr);
    }
    void Status(HRESULT hr)
    {
        if (!IsDocumentedStatus(hr)) Fail(FindingKind::Status, "undocumented status", hr);
    }

private:
    const char* m_pszOperation;
    std::string m_argument;
    Findings* m_pFindings;
};

// Turns one number into arguments. It refers to the inputs without copying them, so they must stay
// alive and unchanged during the call. Every list is indexed by the same uPick, so a record and a
// value name advance in step and are not crossed with each other.
struct Picks {
    const OperationInputs& inputs;
    unsigned uPick;
    // One slot beyond the list stands for a null argument.
    LPWSTR Text(const std::vector<std::wstring>& v) const
    {
        // With three entries, picks 0 to 2 give the entries, 3 gives null and 4 starts again at
        // the first. An empty list makes the divisor 1, so every pick gives null.
        const size_t i = uPick % (v.size() + 1);
        // The interface takes LPWSTR, hence the cast; the operation sees the list's own
        // characters, not a copy.
        return i == v.size() ? nullptr : const_cast<LPWSTR>(v[i].c_str());
    }
    // Returns a copy, so an operation that writes to its record cannot change the inputs for later
    // picks. There is no null slot here: an empty list yields a zeroed record.
    SCAN_DEV_INFO_EX Record() const
    {
        if (inputs.records.empty()) return SCAN_DEV_INFO_EX{};
        return inputs.records[uPick % inputs.records.size()];
    }
    std::string ValueName() const
    {
        return inputs.valueNames.empty() ? std::string("FriendlyName") : inputs.valueNames[uPick % inputs.valueNames.size()];
    }
};

// Makes a null argument distinguishable from an empty string in the finding's text.
std::wstring Shown(LPCWSTR psz) { return psz ? std::wstring(psz) : std::wstring(L"<null>"); }

// The name is looked up only in a terminated record, because building a wstring from an
// unterminated field would read past it. An empty set of valid names switches that check off.
void CheckAnswer(CCall& call, const SCAN_DEV_INFO_EX& r, const AnswerRules& rules, HRESULT hr)
{
    call.Check(IsTerminated(r), FindingKind::Unterminated, "record field without a terminator", hr);
    if (!rules.validFriendlyNames.empty() && IsTerminated(r))
        call.Check(rules.validFriendlyNames.count(r.wszFriendlyName) != 0, FindingKind::WrongAnswer,
                   "friendly name of no stored device", hr);
}

// bHoldsRequired: the listing must hold the rules' required devices.
template <class Record>
HRESULT List(IKVScnMgr7* pMgr, const char* pszName, LONG bPresent, const AnswerRules& rules, Findings* pFindings,
             HRESULT (*call)(IKVScnMgr7*, LONG, WORD*, Record**), bool bHoldsRequired = false)
{
    // Shared by all listings; Record is the element type that the wrapped call hands out. The flag
    // serves both as the call's argument and as the label in findings.
    CCall c(pszName, bPresent ? L"present" : L"all", pFindings);
    // Neither start value is a legal result of a failure, which must leave a count of 0 and a null
    // array. A call that fails without touching them is therefore reported.
    WORD wCount = 0xBEEF;
    Record* pArray = reinterpret_cast<Record*>(static_cast<INT_PTR>(-1));
    const HRESULT hr = call(pMgr, bPresent, &wCount, &pArray);
    std::set<std::wstring> listed;
    c.Status(hr);
    if (SUCCEEDED(hr)) {
        c.Check(pArray != nullptr && wCount > 0, FindingKind::WrongAnswer, "success without an array", hr);
        // The block holds as many records as the count says; a shorter one
        // is read no further than its end.
        WORD cRecords = wCount;
        // A count still at 0xBEEF is taken as never written, so the array is neither measured nor
        // walked.
        if (pArray && wCount != 0xBEEF) {
            CComPtr<IMalloc> pMalloc;
            // Asks the allocator for the block's real size, which does not depend on the count
            // under test. A result of -1 means the size is unknown, and the count then stands.
            const SIZE_T cbBlock = SUCCEEDED(::CoGetMalloc(1, pMalloc.put())) ? pMalloc->GetSize(pArray) : 0;
            if (cbBlock != static_cast<SIZE_T>(-1) && cbBlock < size_t{wCount} * sizeof(Record)) {
                c.Fail(FindingKind::WrongAnswer, "array block shorter than its count", hr);
                // Rounds down to whole records: a count of 4 with a block of three and a half
                // records leaves 3 to read.
                cRecords = static_cast<WORD>(cbBlock / sizeof(Record));
            }
        }
        if (pArray && wCount != 0xBEEF) {
            std::set<std::wstring> indices;
            for (WORD i = 0; i < cRecords; ++i) {
                // Indexing happens on Record, so the stride is right for either type. The cast
                // then reads the element as SCAN_DEV_INFO_EX, which requires KVMX_DEV_INFO to
                // share that layout.
                const SCAN_DEV_INFO_EX& r = reinterpret_cast<const SCAN_DEV_INFO_EX&>(pArray[i]);
                CheckAnswer(c, r, rules, hr);
                // Names are collected whether or not CheckAnswer accepted them; an unterminated
                // one is left out because it cannot be copied as a string.
                if (Ends(r.wszFriendlyName)) listed.insert(r.wszFriendlyName);
                // The insert does the comparison: its second member is false when the index was
                // already in the set.
                if (rules.bDistinctIndices && Ends(r.wszDevIndex) && !indices.insert(r.wszDevIndex).second)
                    c.Fail(FindingKind::WrongAnswer, "one instance key listed twice", hr, Narrow(r.wszDevIndex));
            }
        }
        ::CoTaskMemFree(pArray);
    } else {
        c.Check(pArray == nullptr && wCount == 0, FindingKind::WrittenOnFailure, "failure left the array or count set", hr);
    }
    // Stands outside the success branch on purpose. After a failed listing the set is empty, so
    // every required device is reported as missing.
    if (bHoldsRequired) {
        for (const std::wstring& required : rules.requiredFriendlyNames)
            c.Check(listed.count(required) != 0, FindingKind::WrongAnswer, "a well-formed device is not listed", hr);
    }
    return hr;
}

// Lookup into an extended record: untouched on failure.
template <class F>
HRESULT Lookup(const char* pszName, const std::wstring& arg, const AnswerRules& rules, Findings* pFindings, F call)
{
    CCall c(pszName, arg, pFindings);
    SCAN_DEV_INFO_EX r;
    // Without this fill, an untouched record could not be told from one that was written.
    memset(&r, kUntouched, sizeof(r));
    // The callable binds the operation's other arguments, so this helper deals only with the
    // record.
    const HRESULT hr = call(&r);
    c.Status(hr);
    if (SUCCEEDED(hr))
        CheckAnswer(c, r, rules, hr);
    else
        c.Check(FieldsFilled(r, kUntouched), FindingKind::WrittenOnFailure, "failure wrote the record", hr);
    return hr;
}

// Version-1 form: the zeroed record's prefix on failure.
template <class F>
HRESULT LookupV1(const char* pszName, const std::wstring& arg, Findings* pFindings, F call)
{
    CCall c(pszName, arg, pFindings);
    SCAN_DEV_INFO r;
    // The fill is non-zero although a failure must leave zeros; a call that fails without clearing
    // the record is thereby caught.
    memset(&r, kUntouched, sizeof(r));
    const HRESULT hr = call(&r);
    c.Status(hr);
    if (SUCCEEDED(hr))
        c.Check(Ends(r.wszFriendlyName) && Ends(r.wszDevName) && Ends(r.wszModelNumber),
                FindingKind::Unterminated, "record field without a terminator", hr);
    else
        c.Check(FieldsFilled(r, 0), FindingKind::WrittenOnFailure, "failure left other than a zeroed record", hr);
    return hr;
}

// An operation handing out a task-allocated string: null on failure.
template <class F>
HRESULT String(const char* pszName, const std::wstring& arg, Findings* pFindings, F call)
{
    CCall c(pszName, arg, pFindings);
    // A failure leaves the caller's variable as it was (argument and lookup
    // failures) or null (failures after a store read began); never a block.
    LPWSTR psz = kLeftOver;
    const HRESULT hr = call(&psz);
    // The marker is not an allocated block, so it has to become null before the free below. On
    // success this produces two findings, since the null string is then reported as well.
    if (psz == kLeftOver) {
        c.Check(FAILED(hr), FindingKind::WrongAnswer, "success left the caller's out value as it was", hr);
        psz = nullptr;
    }
    c.Status(hr);
    if (SUCCEEDED(hr)) {
        c.Check(psz != nullptr, FindingKind::WrongAnswer, "success without a string", hr);
        // The substitute status is held to an empty string for this one operation. The names are
        // compared by content, as pointers to equal literals need not be equal.
        if (hr == KVSCN_S_SUBSTITUTE && std::strcmp(pszName, "GetDeviceDataString") == 0)
            c.Check(psz && psz[0] == L'\0', FindingKind::WrongAnswer, "substitute is not the empty string", hr);
    } else {
        c.Check(psz == nullptr, FindingKind::WrittenOnFailure, "failure wrote the string", hr);
    }
    ::CoTaskMemFree(psz);
    return hr;
}

// An operation handing out a driver object: the runtime's status is the
// client's; a failure leaves no object and the record untouched (lookup
// failed) or zeroed (creation failed).
template <class F>
HRESULT Creation(const char* pszName, const std::wstring& arg, const AnswerRules& rules, Findings* pFindings, F call,
                 bool bAbsentCarriesRecord = false)
{
    CCall c(pszName, arg, pFindings);
    SCAN_DEV_INFO_EX r;
    // The pattern also tells the two kinds of failure apart further down: still filled means the
    // lookup failed, zeroed means creation failed.
    memset(&r, kUntouched, sizeof(r));
    IScanner* pScanner = nullptr;
    const HRESULT hr = call(&r, &pScanner);
    if (SUCCEEDED(hr)) {
        // S_OK is the one success accepted here, so S_FALSE or the substitute status is a finding
        // even with an object present.
        c.Check(hr == S_OK, FindingKind::WrongAnswer, "success other than S_OK", hr);
        c.Check(pScanner != nullptr, FindingKind::WrongAnswer, "success without a driver object", hr);
        CheckAnswer(c, r, rules, hr);
    } else if (bAbsentCarriesRecord && hr == KVSCN_E_NOT_PRESENT) {
        // The serial number named a device that is not present: its record,
        // and no object.
        c.Check(pScanner == nullptr, FindingKind::WrittenOnFailure, "failure handed out an object", hr);
        // This failure is judged like a success, because the record must describe a stored device.
        CheckAnswer(c, r, rules, hr);
    } else {
        // The status is checked against the documented set only when the record is untouched.
        // After a zeroed record it may be whatever the runtime answered.
        c.Check(pScanner == nullptr, FindingKind::WrittenOnFailure, "failure handed out an object", hr);
        c.Check(FieldsFilled(r, kUntouched) || FieldsFilled(r, 0),
                FindingKind::WrittenOnFailure, "failure left a record neither untouched nor zeroed", hr);
        // Lookup failures carry the library's own statuses.
        if (FieldsFilled(r, kUntouched) && rules.bDriverStatusesOnlyFromCreation) c.Status(hr);
    }
    // Runs on every path, so an object handed out along with a failure is released too, after it
    // has been reported.
    if (pScanner) pScanner->Release();
    return hr;
}

using Operation = HRESULT (*)(IKVScnMgr7*, const Picks&, const AnswerRules&, Findings*);

// These three adapters give the listings the one signature that List calls through.
HRESULT Enumerate2(IKVScnMgr7* p, LONG b, WORD* pw, SCAN_DEV_INFO_EX** pp) { return p->EnumerateScanners2(b, pw, pp); }
// EnumerateScanners has no presence parameter, so the flag is dropped; the table passes TRUE,
// which labels its findings "present".
HRESULT Enumerate1(IKVScnMgr7* p, LONG, WORD* pw, SCAN_DEV_INFO_EX** pp) { return p->EnumerateScanners(pw, pp); }
HRESULT Companions(IKVScnMgr7* p, LONG b, WORD* pw, KVMX_DEV_INFO** pp)
{
    // The second interface is released on return. The array is unaffected, since it is a separate
    // task-allocator block that List frees.
    CComPtr<IKVMXMgr> pMX;
    const HRESULT hr = p->QueryInterface(IID_IKVMXMgr, pMX.put_void());
    // The outputs keep List's junk values here, so a manager without this interface shows up as a
    // finding.
    if (FAILED(hr)) return hr;
    return pMX->EnumMXDevices(b, pw, pp);
}

// bArgs: the operation takes a name or record, and is called with each.
const struct {
    // The name that OperationNames reports. It may be longer than the one in findings:
    // "EnumerateScanners2(present)" and "EnumerateScanners2(all)" both report as
    // "EnumerateScanners2". An entry's position is its operation number, so inserting one shifts
    // those after it.
    const char* pszName;
    bool bArgs;
    // The lambdas below capture nothing, which is what lets them convert to this plain function
    // pointer.
    Operation run;
} kOperations[] = {
    {"EnumerateScanners2(present)", false,
     [](IKVScnMgr7* p, const Picks&, const AnswerRules& r, Findings* f) { return List(p, "EnumerateScanners2", TRUE, r, f, Enumerate2); }},
    {"EnumerateScanners2(all)", false,
     [](IKVScnMgr7* p, const Picks&, const AnswerRules& r, Findings* f) { return List(p, "EnumerateScanners2", FALSE, r, f, Enumerate2, true); }},
    {"EnumerateScanners", false,
     [](IKVScnMgr7* p, const Picks&, const AnswerRules& r, Findings* f) { return List(p, "EnumerateScanners", TRUE, r, f, Enumerate1); }},
    {"EnumMXDevices(present)", false,
     [](IKVScnMgr7* p, const Picks&, const AnswerRules& r, Findings* f) { return List(p, "EnumMXDevices", TRUE, r, f, Companions); }},
    {"EnumMXDevices(all)", false,
     [](IKVScnMgr7* p, const Picks&, const AnswerRules& r, Findings* f) { return List(p, "EnumMXDevices", FALSE, r, f, Companions); }},
    {"GetCurrentScanner2", false,
     [](IKVScnMgr7* p, const Picks&, const AnswerRules& r, Findings* f) {
         // This inner lambda may capture by reference because Lookup calls it before returning.
         return Lookup("GetCurrentScanner2", L"", r, f, [&](SCAN_DEV_INFO_EX* pr) { return p->GetCurrentScanner2(pr); });
     }},
    {"GetCurrentScanner", false,
     [](IKVScnMgr7* p, const Picks&, const AnswerRules&, Findings* f) {
         return LookupV1("GetCurrentScanner", L"", f, [&](SCAN_DEV_INFO* pr) { return p->GetCurrentScanner(pr); });
     }},
    {"SetCurrentScanner2", true,
     [](IKVScnMgr7* p, const Picks& k, const AnswerRules&, Findings* f) {
         SCAN_DEV_INFO_EX r = k.Record();
         CCall c("SetCurrentScanner2", L"record", f);
         const HRESULT hr = p->SetCurrentScanner2(&r);
         // The operation has no outputs, so its status is all there is to check.
         c.Status(hr);
         return hr;
     }},
    {"GetScannerByFriendlyName2", true,
     [](IKVScnMgr7* p, const Picks& k, const AnswerRules& r, Findings* f) {
         LPWSTR psz = k.Text(k.inputs.friendlyNames);
         return Lookup("GetScannerByFriendlyName2", Shown(psz), r, f,
                       [&](SCAN_DEV_INFO_EX* pr) { return p->GetScannerByFriendlyName2(psz, pr); });
     }},
    {"GetScannerByFriendlyName", true,
     [](IKVScnMgr7* p, const Picks& k, const AnswerRules&, Findings* f) {
         LPWSTR psz = k.Text(k.inputs.friendlyNames);
         return LookupV1("GetScannerByFriendlyName", Shown(psz), f,
                         [&](SCAN_DEV_INFO* pr) { return p->GetScannerByFriendlyName(psz, pr); });
     }},
    {"GetScannerByIndex", true,
     [](IKVScnMgr7* p, const Picks& k, const AnswerRules& r, Findings* f) {
         LPWSTR psz = k.Text(k.inputs.indices);
         return Lookup("GetScannerByIndex", Shown(psz), r, f,
                       [&](SCAN_DEV_INFO_EX* pr) { return p->GetScannerByIndex(psz, pr); });
     }},
    {"GetScannerBySN", true,
     [](IKVScnMgr7* p, const Picks& k, const AnswerRules& r, Findings* f) {
         LPWSTR psz = k.Text(k.inputs.serials);
         // Neither 0 nor 1, so a flag the call never wrote fails the check below.
         BYTE byPresent = 0xA5;
         const HRESULT hr = Lookup("GetScannerBySN", Shown(psz), r, f,
                                   [&](SCAN_DEV_INFO_EX* pr) { return p->GetScannerBySN(psz, pr, &byPresent); });
         // Lookup's own context is gone by now; a second one with the same name files flag
         // findings under the same operation.
         CCall c("GetScannerBySN", Shown(psz), f);
         // With a null argument the flag is not judged. Otherwise 0 is accepted with any status,
         // but 1 only with success.
         if (psz)
             c.Check(byPresent == 0 || (SUCCEEDED(hr) && byPresent == 1), FindingKind::WrongAnswer,
                     "presence flag neither 0 nor 1 on success", hr);
         return hr;
     }},
    {"GetContextIDByFriendlyName", true,
     [](IKVScnMgr7* p, const Picks& k, const AnswerRules&, Findings* f) {
         LPWSTR psz = k.Text(k.inputs.friendlyNames);
         return String("GetContextIDByFriendlyName", Shown(psz), f,
                       [&](LPWSTR* pp) { return p->GetContextIDByFriendlyName(psz, pp); });
     }},
    {"GetContextIDByIndex", true,
     [](IKVScnMgr7* p, const Picks& k, const AnswerRules&, Findings* f) {
         LPWSTR psz = k.Text(k.inputs.indices);
         return String("GetContextIDByIndex", Shown(psz), f, [&](LPWSTR* pp) { return p->GetContextIDByIndex(psz, pp); });
     }},
    {"GetContextIDBySymbolicLink", true,
     [](IKVScnMgr7* p, const Picks& k, const AnswerRules&, Findings* f) {
         LPWSTR psz = k.Text(k.inputs.devNames);
         return String("GetContextIDBySymbolicLink", Shown(psz), f,
                       [&](LPWSTR* pp) { return p->GetContextIDBySymbolicLink(psz, pp); });
     }},
    {"GetDeviceDataString", true,
     [](IKVScnMgr7* p, const Picks& k, const AnswerRules&, Findings* f) {
         SCAN_DEV_INFO_EX r = k.Record();
         // A local copy gives the writable characters that the call takes. It is widened character
         // by character for the finding's text only.
         std::string name = k.ValueName();
         return String("GetDeviceDataString", std::wstring(name.begin(), name.end()), f,
                       [&](LPWSTR* pp) { return p->GetDeviceDataString(&r, name.data(), pp); });
     }},
    {"GetDeviceDataNum", true,
     [](IKVScnMgr7* p, const Picks& k, const AnswerRules&, Findings* f) {
         SCAN_DEV_INFO_EX r = k.Record();
         std::string name = k.ValueName();
         CCall c("GetDeviceDataNum", std::wstring(name.begin(), name.end()), f);
         // A failure may leave this pattern or 0; any other value is a finding. The number from a
         // success is not judged.
         DWORD dw = 0xA5A5A5A5;
         const HRESULT hr = p->GetDeviceDataNum(&r, name.data(), &dw);
         c.Status(hr);
         if (FAILED(hr)) c.Check(dw == 0 || dw == 0xA5A5A5A5, FindingKind::WrittenOnFailure, "failure wrote a number", hr);
         return hr;
     }},
    {"GetPexoCLSID", true,
     [](IKVScnMgr7* p, const Picks& k, const AnswerRules&, Findings* f) {
         SCAN_DEV_INFO_EX r = k.Record();
         CCall c("GetPexoCLSID", L"record", f);
         GUID g;
         // As with the number above, a failure may leave the pattern or an all-zero GUID, but not
         // a mix of the two.
         memset(&g, kUntouched, sizeof(g));
         const HRESULT hr = p->GetPexoCLSID(&r, &g);
         c.Status(hr);
         if (FAILED(hr))
             c.Check(IsFilled(&g, sizeof(g), 0) || IsFilled(&g, sizeof(g), kUntouched), FindingKind::WrittenOnFailure,
                     "failure wrote a class", hr);
         return hr;
     }},
    {"GetExactModelString", true,
     [](IKVScnMgr7* p, const Picks& k, const AnswerRules&, Findings* f) {
         SCAN_DEV_INFO_EX r = k.Record();
         return String("GetExactModelString", L"record", f, [&](LPWSTR* pp) { return p->GetExactModelString(&r, pp); });
     }},
    {"GetScannerInterfaceByIndex", true,
     [](IKVScnMgr7* p, const Picks& k, const AnswerRules& r, Findings* f) {
         LPWSTR psz = k.Text(k.inputs.indices);
         return Creation("GetScannerInterfaceByIndex", Shown(psz), r, f,
                         [&](SCAN_DEV_INFO_EX* pr, IScanner** pp) { return p->GetScannerInterfaceByIndex(psz, pr, pp); });
     }},
    {"GetScannerInterfaceByFriendlyName", true,
     [](IKVScnMgr7* p, const Picks& k, const AnswerRules& r, Findings* f) {
         LPWSTR psz = k.Text(k.inputs.friendlyNames);
         return Creation("GetScannerInterfaceByFriendlyName", Shown(psz), r, f, [&](SCAN_DEV_INFO_EX* pr, IScanner** pp) {
             return p->GetScannerInterfaceByFriendlyName(psz, pr, pp);
         });
     }},
    {"GetCurrentScannerInterface", false,
     [](IKVScnMgr7* p, const Picks&, const AnswerRules& r, Findings* f) {
         return Creation("GetCurrentScannerInterface", L"", r, f,
                         [&](SCAN_DEV_INFO_EX* pr, IScanner** pp) { return p->GetCurrentScannerInterface(pr, pp); });
     }},
    {"GetScannerInterfaceBySN", true,
     [](IKVScnMgr7* p, const Picks& k, const AnswerRules& r, Findings* f) {
         // The final argument of this call allows a not-present failure to carry the device's
         // record; the other creation entries keep the default, which forbids it.
         LPWSTR psz = k.Text(k.inputs.serials);
         return Creation("GetScannerInterfaceBySN", Shown(psz), r, f,
                         [&](SCAN_DEV_INFO_EX* pr, IScanner** pp) { return p->GetScannerInterfaceBySN(psz, pr, pp); },
                         true);
     }},
};

}  // namespace

void Findings::Add(FindingKind kind, const std::string& operation, const std::string& message, const std::string& text)
{
    // Built before the lock is taken, which keeps the string work out of the guarded section.
    std::string key = operation + ": " + message;
    std::lock_guard<std::mutex> guard(m_lock);
    // The enumerator's value is the array index, so a new kind also needs a larger kFindingKinds.
    ++m_cKinds[static_cast<unsigned>(kind)];
    ++m_cByKey[key];
    // Must come after the key has been counted, as the move empties it. The 41st finding since the
    // last Take raises both counters but its text is dropped.
    if (m_findings.size() < kMaxFindings) m_findings.push_back({std::move(key), text});
}

std::vector<Findings::Kept> Findings::Take()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Counters and texts are reset under one lock, so a finding added by another thread falls
    // wholly before or wholly after the Take.
    for (size_t& c : m_cKinds) c = 0;
    m_cByKey.clear();
    // Moving out leaves the member empty, so the limit on kept texts starts afresh.
    return std::move(m_findings);
}

std::map<std::string, size_t> Findings::CountsByKey()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The copy is made while the lock is held, so the caller can walk it as other threads go on
    // adding.
    return m_cByKey;
}

size_t Findings::Count()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Sums the counters rather than using the size of the kept list, which stops growing at
    // kMaxFindings.
    size_t c = 0;
    for (const size_t cKind : m_cKinds) c += cKind;
    return c;
}

size_t Findings::Count(FindingKind kind)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_cKinds[static_cast<unsigned>(kind)];
}

// Successes other than S_OK and the substitute status, such as S_FALSE, are not in the list.
bool IsDocumentedStatus(HRESULT hr) noexcept
{
    switch (hr) {
    case S_OK:
    case KVSCN_S_SUBSTITUTE:
    case E_POINTER:
    case E_INVALIDARG:
    case E_OUTOFMEMORY:
    case E_FAIL:
        return true;
    default:
        // Both ends are included. Every value between them passes, so a new status outside this
        // range needs its own case above.
        return hr >= KVSCN_E_NO_DEVICE && hr <= KVSCN_E_NEEDS_STORE;
    }
}

bool IsTerminated(const SCAN_DEV_INFO_EX& r) noexcept
{
    return Ends(r.wszFriendlyName) && Ends(r.wszDevName) && Ends(r.wszModelNumber) && Ends(r.wszDevIndex);
}

const std::vector<const char*>& OperationNames()
{
    // Built on the first call; the language makes that initialisation thread-safe. The entries
    // point to string literals, so they stay valid.
    static const std::vector<const char*> s_names = [] {
        std::vector<const char*> v;
        for (const auto& op : kOperations) v.push_back(op.pszName);
        return v;
    }();
    return s_names;
}

// Wraps the number just as RunOperation does, so both agree on the entry for any value, including
// a random one.
bool OperationTakesArguments(size_t iOperation) { return kOperations[iOperation % ARRAYSIZE(kOperations)].bArgs; }

void AddListedRecords(IKVScnMgr7* pMgr, OperationInputs* pInputs)
{
    // Starting from zero and null makes the free below harmless when the call sets nothing. A
    // failed listing adds no records and reports no finding.
    WORD wCount = 0;
    SCAN_DEV_INFO_EX* pArray = nullptr;
    if (SUCCEEDED(pMgr->EnumerateScanners2(FALSE, &wCount, &pArray)) && pArray)
        pInputs->records.insert(pInputs->records.end(), pArray, pArray + wCount);
    ::CoTaskMemFree(pArray);
}

HRESULT RunOperation(IKVScnMgr7* pMgr, size_t iOperation, unsigned uPick, const OperationInputs& inputs,
                     const AnswerRules& rules, Findings* pFindings)
{
    // The modulo lets callers pass any number. The temporary Picks lives until the call has
    // returned, so nothing may keep a reference to it.
    return kOperations[iOperation % ARRAYSIZE(kOperations)].run(pMgr, Picks{inputs, uPick}, rules, pFindings);
}

unsigned RunEveryOperation(IKVScnMgr7* pMgr, const OperationInputs& inputs, const AnswerRules& rules,
                           Findings* pFindings)
{
    // The longest of these lists plus one, so that its null slot is reached as well. With a
    // longest list of 5 there are 6 picks, and a list of 3 names gives 0, 1, 2, null, 0, 1. The
    // constant 1 covers empty lists: two picks, both with null text.
    const size_t cPicks = std::max({inputs.friendlyNames.size(), inputs.indices.size(), inputs.devNames.size(),
                                    inputs.serials.size(), inputs.records.size(), size_t{1}}) + 1;
    unsigned cCalls = 0;
    for (size_t i = 0; i < ARRAYSIZE(kOperations); ++i) {
        // An operation without arguments would only repeat itself, so it runs once.
        const unsigned cRuns = kOperations[i].bArgs ? static_cast<unsigned>(cPicks) : 1;
        for (unsigned uPick = 0; uPick < cRuns; ++uPick, ++cCalls) RunOperation(pMgr, i, uPick, inputs, rules, pFindings);
    }
    return cCalls;
}

std::vector<SCAN_DEV_INFO_EX> JunkRecords()
{
    std::vector<SCAN_DEV_INFO_EX> v;
    SCAN_DEV_INFO_EX r{};
    v.push_back(r);  // no index
    // Builds on the zeroed record above, so its friendly name and device name remain empty while
    // index and model number lack terminators.
    wmemset(r.wszDevIndex, L'7', ARRAYSIZE(r.wszDevIndex));  // index without a terminator
    wmemset(r.wszModelNumber, L'M', ARRAYSIZE(r.wszModelNumber));
    v.push_back(r);
    // Clears the overlong fields; otherwise the short strings copied next would leave old
    // characters behind their terminators.
    r = SCAN_DEV_INFO_EX{};
    // The literal is three characters, 0, a backslash and 0, not an embedded null.
    wcscpy(r.wszDevIndex, L"0\\0");  // a path, not a key name
    wcscpy(r.wszModelNumber, L"620");
    v.push_back(r);
    r = SCAN_DEV_INFO_EX{};
    wcscpy(r.wszDevIndex, L"ZZZZ");  // no such key
    wcscpy(r.wszModelNumber, L"620");
    v.push_back(r);
    memset(&r, 0xFF, sizeof(r));  // all bytes set, no terminator anywhere
    v.push_back(r);
    return v;
}

}  // namespace kvrobust
