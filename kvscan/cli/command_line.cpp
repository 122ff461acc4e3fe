/*
 * Splits a command's words into options and operands by tables of option definitions, then answers
 * look-ups on the result. One pass in Parse fills a map with the last value of an option, a
 * multimap with the values of repeatable ones, and a list of operands. An error stops the pass and
 * leaves what was stored before it, so a caller checks the result first.
 */
#include "kvscan/cli/command_line.h"

#include "kvscan/output/text.h"

const OPTION_DEF kCommonOptions[3] = {{L"--json", false}, {L"--help", false}, {L"-h", false}};

bool CArguments::Parse(const std::vector<std::wstring>& args, const std::vector<OPTION_DEF>& defs,
                       std::string* pError)
{
    bool bOptionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        // A lone "-" is an operand here, and so is an empty word.
        if (bOptionsEnded || arg.size() < 2 || arg[0] != L'-') {
            m_operands.push_back(arg);
            continue;
        }
        if (arg == L"--") {
            bOptionsEnded = true;
            continue;
        }
        // --name=VALUE: the name ends at the first '='.
        const size_t equals = arg.compare(0, 2, L"--") == 0 ? arg.find(L'=') : std::wstring::npos;
        const std::wstring name = arg.substr(0, equals);
        const OPTION_DEF* pDef = nullptr;
        for (const OPTION_DEF& def : kCommonOptions)
            if (name == def.pszName) pDef = &def;
        for (const OPTION_DEF& def : defs)
            if (name == def.pszName) pDef = &def;
        if (pDef == nullptr) {
            *pError = "unknown option " + Utf8(name);
            return false;
        }
        if (m_options.count(name) && !pDef->bRepeatable) {
            *pError = "option " + Utf8(name) + " given twice";
            return false;
        }
        std::wstring value;
        if (equals != std::wstring::npos) {
            if (!pDef->bTakesValue && !pDef->bValueOptional) {
                *pError = "option " + Utf8(name) + " takes no value";
                return false;
            }
            value = arg.substr(equals + 1);
        } else if (pDef->bTakesValue) {
            if (i + 1 >= args.size()) {
                *pError = "option " + Utf8(name) + " needs a value";
                return false;
            }
            // The next word is taken whatever it looks like, so "-o -" gives the value "-".
            value = args[++i];
        }
        m_options[name] = value;
        // m_options keeps just the last value; equal keys in the multimap stay in insertion order,
        // which Values relies on.
        if (pDef->bRepeatable) m_repeated.emplace(name, value);
    }
    return true;
}

std::wstring CArguments::Value(const wchar_t* pszOption) const
{
    const auto it = m_options.find(pszOption);
    return it == m_options.end() ? std::wstring() : it->second;
}

std::vector<std::wstring> CArguments::Values(const wchar_t* pszOption) const
{
    std::vector<std::wstring> values;
    const auto range = m_repeated.equal_range(pszOption);
    for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
    return values;
}
