#pragma once
// kvscan's arguments: a command, its options and its operands.

#include <map>
#include <string>
#include <vector>

/// \brief One option a command accepts.
struct OPTION_DEF {
    const wchar_t* pszName;  // "--all", "-o"
    bool bTakesValue;
    bool bRepeatable = false;  // may be given more than once (each value kept)
    bool bValueOptional = false;  // takes a value only after '=' (--skip-blank=2)
};

/// Options every command accepts, before or after the command word:
/// --json, --help (and -h).
extern const OPTION_DEF kCommonOptions[3];

/// \brief The arguments of a command without its command word, split by the
/// command's options.
class CArguments {
public:
    /// Splits args by the options in defs and the common options; "--" ends
    /// the options.  A long option's value follows it or is joined to it by
    /// '=' (--dpi 200, --dpi=200).  False, with *pError saying why, for an
    /// unknown option, one repeated that may not be, a missing value, or a
    /// value given to an option that takes none.
    bool Parse(const std::vector<std::wstring>& args, const std::vector<OPTION_DEF>& defs, std::string* pError);

    bool Has(const wchar_t* pszOption) const { return m_options.count(pszOption) != 0; }
    /// The value of an option that takes one; empty when absent.
    std::wstring Value(const wchar_t* pszOption) const;
    /// Every value of a repeatable option, in the order given.
    std::vector<std::wstring> Values(const wchar_t* pszOption) const;
    const std::vector<std::wstring>& Operands() const { return m_operands; }

private:
    std::map<std::wstring, std::wstring> m_options;
    std::multimap<std::wstring, std::wstring> m_repeated;
    std::vector<std::wstring> m_operands;
};
