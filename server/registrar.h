#pragma once
// The registry-script processor: the library's own registration script is
// parsed into a small tree, which is then written to, or removed from, a
// root key.
//
// Script form (8-bit text in the thread's ANSI code page):
//
//   HKCR
//   {
//       [NoRemove | ForceRemove] name [= s 'text' | = d number]
//       {
//           val name = s 'text'
//           ...nested keys...
//       }
//   }
//
// A name is a bare word or a quoted string; in quoted strings '' stands for
// one quote.  %NAME% is replaced before parsing from the replacement set,
// %% gives a percent sign.

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

/// Status of a script that is not well formed.  Parsing never touches the
/// registry, so a script refused with this status has written nothing.
constexpr HRESULT KV_E_REGISTRY_SCRIPT = DISP_E_EXCEPTION;

/// Longest script accepted, in bytes.
constexpr size_t kMaxRegistryScriptBytes = 64 * 1024;
/// Deepest key nesting accepted below a root block.
constexpr size_t kMaxRegistryScriptDepth = 32;

/// \brief The %NAME% replacements offered to a script; names match without regard to case.
class CRegReplacements {
public:
    /// Adds or replaces one name.  E_INVALIDARG for an empty name or one other
    /// than letters, digits and underscores.
    HRESULT Add(LPCWSTR pszName, LPCWSTR pszValue) noexcept;
    /// The value for the name of cchName characters at pchName; null when absent.
    const std::wstring* Find(LPCWSTR pchName, size_t cchName) const noexcept;

private:
    std::vector<std::pair<std::wstring, std::wstring>> m_vEntries;
};

/// \brief One entry of a parsed script: a key, or a named value of the key above it.
struct CRegNode {
    enum class EKind : BYTE { Key, Value };
    enum class EFlag : BYTE { None, NoRemove, ForceRemove };

    EKind eKind = EKind::Key;
    EFlag eFlag = EFlag::None;
    std::wstring strName;
    /// For a key: whether the script gives its default value.  Always set for a value.
    bool bHasData = false;
    DWORD dwType = REG_SZ;  ///< REG_SZ or REG_DWORD
    std::wstring strData;
    DWORD dwData = 0;
    /// Position in the order of registration, from 0.
    size_t nOrdinal = 0;
    std::vector<CRegNode> vChildren;
};

/// \brief A parsed registry script, ready to be registered or unregistered.
///
/// Its root blocks (HKCR, or HKEY_CLASSES_ROOT) stand for the root key given
/// to Register and Unregister, so that a script can run on a scratch key.
class CRegScript {
public:
    /// Parses cbScript bytes (no terminator needed) after replacing %NAME%.
    /// KV_E_REGISTRY_SCRIPT for anything malformed: unbalanced braces, unknown
    /// tokens or roots, unterminated strings, unknown %NAME%, value types other
    /// than s and d, empty names, names holding '\', nesting deeper than
    /// kMaxRegistryScriptDepth, more than kMaxRegistryScriptBytes, NUL bytes.
    /// On failure the script is left empty.
    HRESULT Parse(const char* pchScript, size_t cbScript, const CRegReplacements& replacements) noexcept;

    /// Opens or creates every key, after deleting ForceRemove keys with their
    /// subtrees, and sets every value.  When a write fails, what was written
    /// up to then is removed as Unregister would, and the write's status is
    /// returned.
    HRESULT Register(HKEY hRoot) const noexcept;

    /// Deletes every value and key the script names, innermost first, except
    /// NoRemove keys (whose contents are still processed) and keys that still
    /// hold subkeys the script does not name.  Absent keys and values are no
    /// error; the first failing delete ends the run with its status.
    HRESULT Unregister(HKEY hRoot) const noexcept;

    /// The keys of the root blocks, in script order.
    const std::vector<CRegNode>& Keys() const noexcept { return m_vKeys; }

private:
    std::vector<CRegNode> m_vKeys;
};

/// Parses a script and registers or unregisters it in one step.
HRESULT RunRegistryScript(const char* pchScript, size_t cbScript, const CRegReplacements& replacements,
                          HKEY hRoot, bool bRegister) noexcept;
