#pragma once
// kvscan's arguments: a command, its options and its operands.

#include <map>
#include <string>
#include <vector>

/// \brief One option a command accepts.
struct OPTION_DEF {
    const wchar_t* pszName;  // "--all", "-o"
    bool bTakesValue;
};

/// Options every command accepts, before or after the command word:
/// --json, --help (and -h).
extern const OPTION_DEF kCommonOptions[3];

/// \brief The arguments of a command without its command word, split by the
/// command's options.
class CArguments {
public:
    /// Splits args by the options in defs and the common options; "--" ends
    /// the options.  False, with *pError saying why, for an unknown or
    /// repeated option or a missing value.
    bool Parse(const std::vector<std::wstring>& args, const std::vector<OPTION_DEF>& defs, std::string* pError);

    bool Has(const wchar_t* pszOption) const { return m_options.count(pszOption) != 0; }
    /// The value of an option that takes one; empty when absent.
    std::wstring Value(const wchar_t* pszOption) const;
    const std::vector<std::wstring>& Operands() const { return m_operands; }

private:
    std::map<std::wstring, std::wstring> m_options;
    std::vector<std::wstring> m_operands;
};
