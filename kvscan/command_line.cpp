/*
 * Sorts a command's words into options and operands in one left-to-right pass, then answers
 * lookups by an option's exact spelling, so -h and --help are separate keys. Parse fills the
 * members as it goes: after a false return they still hold what came before the faulty word.
 */
#include "kvscan/command_line.h"

#include "kvscan/text.h"

const OPTION_DEF kCommonOptions[3] = {{L"--json", false}, {L"--help", false}, {L"-h", false}};

bool CArguments::Parse(const std::vector<std::wstring>& args, const std::vector<OPTION_DEF>& defs,
                       std::string* pError)
{
    bool bOptionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        // A lone "-" is too short for an option and becomes an operand.
        if (bOptionsEnded || arg.size() < 2 || arg[0] != L'-') {
            m_operands.push_back(arg);
            continue;
        }
        if (arg == L"--") {
            bOptionsEnded = true;
            continue;
        }
        const OPTION_DEF* pDef = nullptr;
        for (const OPTION_DEF& def : kCommonOptions)
            if (arg == def.pszName) pDef = &def;
        for (const OPTION_DEF& def : defs)
            if (arg == def.pszName) pDef = &def;
        if (pDef == nullptr) {
            *pError = "unknown option " + Utf8(arg);
            return false;
        }
        if (m_options.count(arg)) {
            *pError = "option " + Utf8(arg) + " given twice";
            return false;
        }
        std::wstring value;
        if (pDef->bTakesValue) {
            if (i + 1 >= args.size()) {
                *pError = "option " + Utf8(arg) + " needs a value";
                return false;
            }
            // The next word is taken whatever it looks like: "--name --json" gives --name the
            // value "--json".
            value = args[++i];
        }
        m_options[arg] = value;
    }
    return true;
}

std::wstring CArguments::Value(const wchar_t* pszOption) const
{
    const auto it = m_options.find(pszOption);
    return it == m_options.end() ? std::wstring() : it->second;
}
