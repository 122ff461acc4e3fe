/*
 * Runs a small registration script that creates or removes keys and values below a registry root.
 * Parse first has ExpandScript turn the bytes into UTF-16 text with the placeholders filled in;
 * CParser, fed by CTokenizer, then builds a tree of CRegNode entries numbered in script order.
 * Nothing touches the registry until the whole script has parsed. Register walks the tree forwards
 * and Unregister walks it backwards. A failed Register uses the same backward walk, limited by the
 * entry numbers, to take back what it wrote.
 */
#include "server/registrar.h"

#include "base/chkey.h"
#include "base/status.h"

#include <cstring>
#include <new>

namespace {

bool IsReplacementNameChar(WCHAR ch) noexcept
{
    return (ch >= L'A' && ch <= L'Z') || (ch >= L'a' && ch <= L'z') || (ch >= L'0' && ch <= L'9') || ch == L'_';
}

// The comparison is ordinal, so it does not vary with the user's locale. Lengths are passed
// because Find compares a slice of the script that has no terminator of its own.
bool EqualsNoCase(LPCWSTR pchA, size_t cchA, LPCWSTR pchB, size_t cchB) noexcept
{
    return ::CompareStringOrdinal(pchA, static_cast<int>(cchA), pchB, static_cast<int>(cchB), TRUE) == CSTR_EQUAL;
}

bool EqualsNoCase(const std::wstring& str, LPCWSTR psz) noexcept
{
    return EqualsNoCase(str.data(), str.size(), psz, wcslen(psz));
}

// The script as UTF-16 text with every %NAME% replaced.  Replaced text is not
// scanned again, so a value holding '%' stays as it is.
HRESULT ExpandScript(const char* pchScript, size_t cbScript, const CRegReplacements& replacements,
                     std::wstring* pText)
{
    KV_RETURN_HR_IF(cbScript > kMaxRegistryScriptBytes, KV_E_REGISTRY_SCRIPT);
    KV_RETURN_HR_IF(cbScript > 0 && pchScript == nullptr, E_INVALIDARG);
    // Names and data are later passed to the registry as null-terminated strings, so a NUL inside
    // the script would cut them short.
    KV_RETURN_HR_IF(cbScript > 0 && memchr(pchScript, '\0', cbScript) != nullptr, KV_E_REGISTRY_SCRIPT);

    std::wstring raw;
    if (cbScript > 0) {
        // The first call only measures and the second converts. MB_ERR_INVALID_CHARS makes bytes
        // that the thread's code page cannot decode fail the script instead of being dropped or
        // replaced.
        const int cch = ::MultiByteToWideChar(CP_THREAD_ACP, MB_ERR_INVALID_CHARS, pchScript,
                                              static_cast<int>(cbScript), nullptr, 0);
        KV_RETURN_HR_IF(cch <= 0, KV_E_REGISTRY_SCRIPT);
        raw.resize(static_cast<size_t>(cch));
        KV_RETURN_HR_IF(::MultiByteToWideChar(CP_THREAD_ACP, MB_ERR_INVALID_CHARS, pchScript,
                                           static_cast<int>(cbScript), raw.data(), cch) != cch,
                     KV_E_REGISTRY_SCRIPT);
    }

    std::wstring text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != L'%') {
            text.push_back(raw[i]);
            continue;
        }
        // For "%MODULE%" with i = 0, iEnd stops at 7, the closing sign, and the name is the 7 - 0
        // - 1 = 6 characters from index 1. For "%%", iEnd is i + 1 and one "%" is put out. A "%"
        // without a partner, or with a character between that no name may hold, refuses the
        // script.
        size_t iEnd = i + 1;
        while (iEnd < raw.size() && IsReplacementNameChar(raw[iEnd])) ++iEnd;
        KV_RETURN_HR_IF(iEnd == raw.size() || raw[iEnd] != L'%', KV_E_REGISTRY_SCRIPT);
        if (iEnd == i + 1) {
            text.push_back(L'%');
        } else {
            const std::wstring* pValue = replacements.Find(&raw[i + 1], iEnd - i - 1);
            KV_RETURN_HR_IF_NULL(pValue, KV_E_REGISTRY_SCRIPT);
            text += *pValue;
        }
        // This is the closing "%"; the loop's own increment then steps past it.
        i = iEnd;
    }
    *pText = std::move(text);
    return S_OK;
}

// Quoted text is kept apart from bare words so that '{' or 'val' in quotes can serve as a name or
// as data: IsWord is false for a quoted token.
struct CToken {
    enum class EKind { End, Word, Quoted };
    EKind eKind = EKind::End;
    std::wstring str;
};

bool IsWord(const CToken& token, LPCWSTR psz) noexcept
{
    return token.eKind == CToken::EKind::Word && EqualsNoCase(token.str, psz);
}

// Words with a meaning of their own; as names they must be quoted.  "Delete"
// is reserved although it is not supported, so that a script written for it
// is refused instead of read as a key of that name.
bool IsReservedWord(const CToken& token) noexcept
{
    for (LPCWSTR psz : {L"{", L"}", L"=", L"val", L"NoRemove", L"ForceRemove", L"Delete"})
        if (IsWord(token, psz)) return true;
    return false;
}

// Splits the expanded text at white space. It holds a reference, so the text must outlive the
// tokenizer and stay unchanged; Parse keeps both as locals, the text declared first.
class CTokenizer {
public:
    explicit CTokenizer(const std::wstring& text) noexcept : m_text(text) {}

    // The end of the text is a successful End token, and the parser decides whether it may come
    // there. Braces and "=" are plain words and need white space around them: "Key{" is one word,
    // not a name and a brace.
    HRESULT Next(CToken* pToken)
    {
        while (m_iPos < m_text.size() && IsSpace(m_text[m_iPos])) ++m_iPos;
        pToken->str.clear();
        pToken->eKind = CToken::EKind::End;
        if (m_iPos == m_text.size()) return S_OK;

        if (m_text[m_iPos] == L'\'') {
            ++m_iPos;
            for (;;) {
                KV_RETURN_HR_IF(m_iPos == m_text.size(), KV_E_REGISTRY_SCRIPT);
                const WCHAR ch = m_text[m_iPos++];
                // A string never spans lines: a missing closing quote is caught on
                // its own line instead of swallowing the rest of the script.
                KV_RETURN_HR_IF(ch < 0x20 && ch != L'\t', KV_E_REGISTRY_SCRIPT);
                if (ch == L'\'') {
                    // A doubled quote stands for one quote inside the string: 'it''s' yields it's.
                    if (m_iPos < m_text.size() && m_text[m_iPos] == L'\'') {
                        pToken->str.push_back(L'\'');
                        ++m_iPos;
                        continue;
                    }
                    break;
                }
                pToken->str.push_back(ch);
            }
            // White space must follow the closing quote, so 'a'b is refused instead of being split
            // into two tokens.
            KV_RETURN_HR_IF(m_iPos < m_text.size() && !IsSpace(m_text[m_iPos]), KV_E_REGISTRY_SCRIPT);
            pToken->eKind = CToken::EKind::Quoted;
            return S_OK;
        }

        while (m_iPos < m_text.size() && !IsSpace(m_text[m_iPos])) {
            const WCHAR ch = m_text[m_iPos++];
            KV_RETURN_HR_IF(ch == L'\'' || ch < 0x20, KV_E_REGISTRY_SCRIPT);
            pToken->str.push_back(ch);
        }
        pToken->eKind = CToken::EKind::Word;
        return S_OK;
    }

    // The position is put back even when Next fails. ParseBody needs this look ahead because the
    // token after a key may be "=" or "{", which belong to it, or the start of the next entry,
    // which must stay unread.
    HRESULT Peek(CToken* pToken)
    {
        const size_t iSaved = m_iPos;
        const HRESULT hr = Next(pToken);
        m_iPos = iSaved;
        return hr;
    }

private:
    static bool IsSpace(WCHAR ch) noexcept { return ch == L' ' || ch == L'\t' || ch == L'\r' || ch == L'\n'; }

    const std::wstring& m_text;
    size_t m_iPos = 0;
};

// Takes decimal digits, or hexadecimal ones after "0x", and no sign. "0x1F" gives 1 * 16 + 15 =
// 31. "0x" alone is too short to count as a prefix and fails at the "x". A leading zero does not
// mean octal: "010" is 10.
bool ParseNumber(const std::wstring& str, DWORD* pdw) noexcept
{
    size_t i = 0;
    unsigned base = 10;
    if (str.size() > 2 && str[0] == L'0' && (str[1] == L'x' || str[1] == L'X')) {
        base = 16;
        i = 2;
    }
    if (i == str.size()) return false;
    unsigned long long ull = 0;
    for (; i < str.size(); ++i) {
        const WCHAR ch = str[i];
        unsigned digit;
        if (ch >= L'0' && ch <= L'9')
            digit = ch - L'0';
        else if (base == 16 && ch >= L'a' && ch <= L'f')
            digit = ch - L'a' + 10;
        else if (base == 16 && ch >= L'A' && ch <= L'F')
            digit = ch - L'A' + 10;
        else
            return false;
        ull = ull * base + digit;
        // Testing after each digit keeps the 64-bit sum from overflowing, however long the text
        // is. 4294967295 passes and 4294967296 fails.
        if (ull > 0xFFFFFFFFull) return false;
    }
    *pdw = static_cast<DWORD>(ull);
    return true;
}

// Descends through the script recursively: ParseScript handles the roots, and ParseBody calls
// itself for nested keys. The counter belongs to the parser and not to one body, so ordinals run
// on across levels and root blocks.
class CParser {
public:
    explicit CParser(const std::wstring& text) noexcept : m_tokenizer(text) {}

    HRESULT ParseScript(std::vector<CRegNode>* pKeys)
    {
        for (;;) {
            CToken token;
            KV_RETURN_IF_FAILED(m_tokenizer.Next(&token));
            if (token.eKind == CToken::EKind::End) return S_OK;
            // The root word is checked but not stored; the keys go below whatever root the caller
            // later passes to Register or Unregister. Several root blocks add to the same list.
            KV_RETURN_HR_IF(!IsWord(token, L"HKCR") && !IsWord(token, L"HKEY_CLASSES_ROOT"), KV_E_REGISTRY_SCRIPT);
            KV_RETURN_IF_FAILED(Expect(L"{"));
            KV_RETURN_IF_FAILED(ParseBody(pKeys, 1, false));
        }
    }

private:
    HRESULT Expect(LPCWSTR pszWord)
    {
        CToken token;
        KV_RETURN_IF_FAILED(m_tokenizer.Next(&token));
        KV_RETURN_HR_IF(!IsWord(token, pszWord), KV_E_REGISTRY_SCRIPT);
        return S_OK;
    }

    static HRESULT NameFrom(const CToken& token, std::wstring* pName)
    {
        KV_RETURN_HR_IF(token.eKind == CToken::EKind::End, KV_E_REGISTRY_SCRIPT);
        KV_RETURN_HR_IF(token.eKind == CToken::EKind::Word && IsReservedWord(token), KV_E_REGISTRY_SCRIPT);
        // One name is one level: a path would create keys the script does not list.
        KV_RETURN_HR_IF(token.str.empty() || token.str.find(L'\\') != std::wstring::npos, KV_E_REGISTRY_SCRIPT);
        *pName = token.str;
        return S_OK;
    }

    // After "=": a type and its data.
    HRESULT ParseData(CRegNode* pNode)
    {
        CToken type, data;
        KV_RETURN_IF_FAILED(m_tokenizer.Next(&type));
        KV_RETURN_IF_FAILED(m_tokenizer.Next(&data));
        // Strings must be quoted, which also lets '' stand for an empty one. Numbers may be bare
        // or quoted.
        if (IsWord(type, L"s")) {
            KV_RETURN_HR_IF(data.eKind != CToken::EKind::Quoted, KV_E_REGISTRY_SCRIPT);
            pNode->dwType = REG_SZ;
            pNode->strData = std::move(data.str);
        } else if (IsWord(type, L"d")) {
            KV_RETURN_HR_IF(data.eKind == CToken::EKind::End || IsReservedWord(data), KV_E_REGISTRY_SCRIPT);
            KV_RETURN_HR_IF(!ParseNumber(data.str, &pNode->dwData), KV_E_REGISTRY_SCRIPT);
            pNode->dwType = REG_DWORD;
        } else {
            return KV_E_REGISTRY_SCRIPT;
        }
        pNode->bHasData = true;
        return S_OK;
    }

    // The entries up to the closing brace; nDepth is their depth below the root.
    HRESULT ParseBody(std::vector<CRegNode>* pEntries, size_t nDepth, bool bValuesAllowed)
    {
        for (;;) {
            CToken token;
            KV_RETURN_IF_FAILED(m_tokenizer.Next(&token));
            KV_RETURN_HR_IF(token.eKind == CToken::EKind::End, KV_E_REGISTRY_SCRIPT);
            if (IsWord(token, L"}")) return S_OK;

            CRegNode node;
            // Numbered before its children are parsed, so a key's ordinal is lower than that of
            // everything below it. UnregisterKey relies on this to skip a whole branch.
            node.nOrdinal = m_nOrdinal++;
            if (IsWord(token, L"val")) {
                // A root's own values are never written.
                KV_RETURN_HR_IF(!bValuesAllowed, KV_E_REGISTRY_SCRIPT);
                node.eKind = CRegNode::EKind::Value;
                KV_RETURN_IF_FAILED(m_tokenizer.Next(&token));
                KV_RETURN_IF_FAILED(NameFrom(token, &node.strName));
                KV_RETURN_IF_FAILED(Expect(L"="));
                KV_RETURN_IF_FAILED(ParseData(&node));
                pEntries->push_back(std::move(node));
                continue;
            }

            if (IsWord(token, L"NoRemove") || IsWord(token, L"ForceRemove")) {
                node.eFlag = IsWord(token, L"NoRemove") ? CRegNode::EFlag::NoRemove : CRegNode::EFlag::ForceRemove;
                KV_RETURN_IF_FAILED(m_tokenizer.Next(&token));
            }
            KV_RETURN_IF_FAILED(NameFrom(token, &node.strName));

            CToken next;
            KV_RETURN_IF_FAILED(m_tokenizer.Peek(&next));
            // Data straight after a key's name is the key's default value; RegisterKey writes it
            // under a null name.
            if (IsWord(next, L"=")) {
                KV_RETURN_IF_FAILED(m_tokenizer.Next(&next));
                KV_RETURN_IF_FAILED(ParseData(&node));
                KV_RETURN_IF_FAILED(m_tokenizer.Peek(&next));
            }
            if (IsWord(next, L"{")) {
                KV_RETURN_IF_FAILED(m_tokenizer.Next(&next));
                // Checked before descending, which bounds the recursion here and, as they follow
                // the same tree, in RegisterKey and UnregisterKey.
                KV_RETURN_HR_IF(nDepth >= kMaxRegistryScriptDepth, KV_E_REGISTRY_SCRIPT);
                KV_RETURN_IF_FAILED(ParseBody(&node.vChildren, nDepth + 1, true));
            }
            pEntries->push_back(std::move(node));
        }
    }

    CTokenizer m_tokenizer;
    size_t m_nOrdinal = 0;
};

HRESULT SetData(HKEY hKey, LPCWSTR pszName, const CRegNode& node) noexcept
{
    if (node.dwType == REG_DWORD) {
        KV_RETURN_IF_WIN32_ERROR(::RegSetValueExW(hKey, pszName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&node.dwData),
                                               sizeof(DWORD)));
        return S_OK;
    }
    // The size is in bytes and includes the terminator: "ab" gives (2 + 1) * 2 = 6.
    const DWORD cb = static_cast<DWORD>((node.strData.size() + 1) * sizeof(WCHAR));
    KV_RETURN_IF_WIN32_ERROR(
        ::RegSetValueExW(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(node.strData.c_str()), cb));
    return S_OK;
}

// *pnWritten ends one past the ordinal of the last entry written, so that a
// failed run knows how far to take back.
HRESULT RegisterKey(HKEY hParent, const CRegNode& key, size_t* pnWritten) noexcept
{
    // Clears the key with everything below it, including entries the script does not list; a
    // missing key is no error. Taking back after a later failure does not restore what was deleted
    // here.
    if (key.eFlag == CRegNode::EFlag::ForceRemove) {
        const LSTATUS l = ::RegDeleteTreeW(hParent, key.strName.c_str());
        KV_RETURN_HR_IF(l != ERROR_SUCCESS && l != ERROR_FILE_NOT_FOUND, HRESULT_FROM_WIN32(l));
    }
    CHKEY hKey;
    KV_RETURN_IF_WIN32_ERROR(::RegCreateKeyExW(hParent, key.strName.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                            KEY_READ | KEY_WRITE, nullptr, hKey.put(), nullptr));
    *pnWritten = key.nOrdinal + 1;
    // The key is already counted as written at this point, so it is taken back even when its own
    // data cannot be set. A value is counted only once it has been set.
    if (key.bHasData) KV_RETURN_IF_FAILED(SetData(hKey.get(), nullptr, key));
    for (const CRegNode& child : key.vChildren) {
        if (child.eKind == CRegNode::EKind::Value) {
            KV_RETURN_IF_FAILED(SetData(hKey.get(), child.strName.c_str(), child));
            *pnWritten = child.nOrdinal + 1;
        } else {
            KV_RETURN_IF_FAILED(RegisterKey(hKey.get(), child, pnWritten));
        }
    }
    return S_OK;
}

// Takes back the entries whose ordinal is below nLimit.
HRESULT UnregisterKey(HKEY hParent, const CRegNode& key, size_t nLimit) noexcept
{
    // With nLimit 4, a key of ordinal 4 was never created, and its children have higher ordinals
    // still, so the whole branch is skipped.
    if (key.nOrdinal >= nLimit) return S_OK;
    CHKEY hKey;
    const LSTATUS lOpen = ::RegOpenKeyExW(hParent, key.strName.c_str(), 0, KEY_READ | KEY_WRITE, hKey.put());
    if (lOpen == ERROR_FILE_NOT_FOUND) return S_OK;
    KV_RETURN_IF_WIN32_ERROR(lOpen);

    // Children go before their parent because RegDeleteKeyW refuses a key that still has subkeys.
    // A value or key that is already gone counts as removed, so the walk can be repeated.
    for (auto it = key.vChildren.rbegin(); it != key.vChildren.rend(); ++it) {
        if (it->nOrdinal >= nLimit) continue;
        if (it->eKind == CRegNode::EKind::Value) {
            const LSTATUS l = ::RegDeleteValueW(hKey.get(), it->strName.c_str());
            KV_RETURN_HR_IF(l != ERROR_SUCCESS && l != ERROR_FILE_NOT_FOUND, HRESULT_FROM_WIN32(l));
        } else {
            KV_RETURN_IF_FAILED(UnregisterKey(hKey.get(), *it, nLimit));
        }
    }
    // A NoRemove key stays, with its default value; only the listed entries inside it have been
    // taken out. ForceRemove makes no difference here: such a key is treated like an unmarked one.
    if (key.eFlag == CRegNode::EFlag::NoRemove) return S_OK;

    // Only subkeys are counted. Values that the script does not list do not hold the key back and
    // go with it.
    DWORD cSubKeys = 0;
    KV_RETURN_IF_WIN32_ERROR(::RegQueryInfoKeyW(hKey.get(), nullptr, nullptr, nullptr, &cSubKeys, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr));
    // Another component's subkeys keep the key alive.
    if (cSubKeys != 0) return S_OK;
    // Closed before the deletion, since a deleted key lingers until its last handle is closed.
    hKey.reset();
    const LSTATUS lDelete = ::RegDeleteKeyW(hParent, key.strName.c_str());
    KV_RETURN_HR_IF(lDelete != ERROR_SUCCESS && lDelete != ERROR_FILE_NOT_FOUND, HRESULT_FROM_WIN32(lDelete));
    return S_OK;
}

HRESULT UnregisterKeys(HKEY hRoot, const std::vector<CRegNode>& vKeys, size_t nLimit) noexcept
{
    for (auto it = vKeys.rbegin(); it != vKeys.rend(); ++it) KV_RETURN_IF_FAILED(UnregisterKey(hRoot, *it, nLimit));
    return S_OK;
}

}  // namespace

// Names are held to the characters ExpandScript accepts between "%" signs, as another name could
// never be matched. Adding a name again, in upper or lower case, replaces its value.
HRESULT CRegReplacements::Add(LPCWSTR pszName, LPCWSTR pszValue) noexcept
{
    KV_RETURN_HR_IF(pszName == nullptr || pszName[0] == L'\0' || pszValue == nullptr, E_INVALIDARG);
    for (LPCWSTR pch = pszName; *pch; ++pch) KV_RETURN_HR_IF(!IsReplacementNameChar(*pch), E_INVALIDARG);
    return GuardBoundary([&] {
        const size_t cchName = wcslen(pszName);
        for (auto& entry : m_vEntries) {
            if (EqualsNoCase(entry.first.data(), entry.first.size(), pszName, cchName)) {
                entry.second = pszValue;
                return S_OK;
            }
        }
        m_vEntries.emplace_back(pszName, pszValue);
        return S_OK;
    });
}

// The result points into m_vEntries, so it must not be kept across a later Add. Null means an
// unknown name, which ExpandScript treats as a script error.
const std::wstring* CRegReplacements::Find(LPCWSTR pchName, size_t cchName) const noexcept
{
    for (const auto& entry : m_vEntries)
        if (EqualsNoCase(entry.first.data(), entry.first.size(), pchName, cchName)) return &entry.second;
    return nullptr;
}

HRESULT CRegScript::Parse(const char* pchScript, size_t cbScript, const CRegReplacements& replacements) noexcept
{
    // Cleared first and filled only on success: after a failed Parse the script is empty, and
    // Register or Unregister then succeeds without doing anything.
    m_vKeys.clear();
    return GuardBoundary([&] {
        std::wstring text;
        KV_RETURN_IF_FAILED(ExpandScript(pchScript, cbScript, replacements, &text));
        std::vector<CRegNode> vKeys;
        CParser parser(text);
        KV_RETURN_IF_FAILED(parser.ParseScript(&vKeys));
        m_vKeys = std::move(vKeys);
        return S_OK;
    });
}

HRESULT CRegScript::Register(HKEY hRoot) const noexcept
{
    // One mark serves all keys, because ordinals run through the whole list. If key 0 and its
    // value 1 are written and value 2 fails, the mark is 2, and value 1 and then key 0 are taken
    // back.
    size_t nWritten = 0;
    for (const CRegNode& key : m_vKeys) {
        const HRESULT hr = RegisterKey(hRoot, key, &nWritten);
        if (FAILED(hr)) {
            // The failure's status is the one reported; taking back is best effort.
            UnregisterKeys(hRoot, m_vKeys, nWritten);
            return hr;
        }
    }
    return S_OK;
}

HRESULT CRegScript::Unregister(HKEY hRoot) const noexcept
{
    // The largest size_t as the limit lets every entry through.
    return UnregisterKeys(hRoot, m_vKeys, static_cast<size_t>(-1));
}

// The script is parsed in full for either direction, so a malformed one changes nothing. Removal
// needs the same replacements as registration wherever they form key or value names.
HRESULT RunRegistryScript(const char* pchScript, size_t cbScript, const CRegReplacements& replacements,
                          HKEY hRoot, bool bRegister) noexcept
{
    CRegScript script;
    KV_RETURN_IF_FAILED(script.Parse(pchScript, cbScript, replacements));
    return bRegister ? script.Register(hRoot) : script.Unregister(hRoot);
}
