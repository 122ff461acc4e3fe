// kvscan: the device manager from the command line.

#include "tools/kvscan/commands.h"
#include "tools/kvscan/status_text.h"
#include "tools/kvscan/text.h"

#include <objbase.h>
#include <shellapi.h>

namespace {

// An array rather than a pointer, because Run takes its length from sizeof. It must keep ending in
// CR LF, which Run cuts off. Nothing ties the command and option names here to the table in
// Commands, so a change in one needs the same change in the other.
const char kHelp[] =
    "kvscan: scanners as the device manager (Kvdevmgr.KVScnMgr) sees them.\r\n"
    "\r\n"
    "Usage: kvscan COMMAND [OPTIONS] [--json]\r\n"
    "\r\n"
    "Commands:\r\n"
    "  list [--all]                 present scanners; --all: every installed one, with a present column\r\n"
    "  current                      the current scanner (the first present one when none was chosen)\r\n"
    "  use NAME                     make the present scanner NAME the current one\r\n"
    "  select [--always]            let the user choose in the selection dialog (--always: even when\r\n"
    "                               only one scanner is present)\r\n"
    "  show INDEX | --name NAME | --serial SN\r\n"
    "                               one device: its record, context identifier, exact model string\r\n"
    "                               and companion class\r\n"
    "  data [--number] INDEX VALUE  a value of the device's DeviceData key, as text or as a number\r\n"
    "  companions [--all]           devices with a companion class (present ones, or --all)\r\n"
    "  doctor                       every instance key of the imaging device class, and why the\r\n"
    "                               ones not listed are missing\r\n"
    "  open NAME | --current        open, lock and unlock a session on the scanner's driver and print\r\n"
    "                               its capabilities\r\n"
    "  scan NAME | --current -o FILE.bmp [--dpi N] [--mode colour|grey|bw]\r\n"
    "                               scan the whole platen into a BMP file (100 dpi, colour unless told)\r\n"
    "  discover HOST[:PORT]         the devices of a SANE network daemon (port 6566 unless given)\r\n"
    "  add HOST[:PORT] DEVICE [--name NAME]\r\n"
    "                               install a device of a SANE daemon as a scanner\r\n"
    "  remove INDEX                 take out a scanner that add installed\r\n"
    "  login HOST[:PORT] USER | HOST[:PORT] --forget\r\n"
    "                               keep (password on standard input) or forget a SANE daemon's credentials\r\n"
    "  help                         this text\r\n"
    "\r\n"
    "--json prints one JSON document on standard output instead of text. Output is UTF-8.\r\n"
    "\r\n"
    "Exit codes:\r\n"
    "  0  success\r\n"
    "  1  no such device, or the device is not present\r\n"
    "  2  usage error: wrong arguments, nothing was done\r\n"
    "  3  any other failure\r\n";

// One row per command: its word, the options it accepts and the function that runs it. The flag
// beside an option is true when a value follows it, as in --dpi N, and false for a bare switch
// such as --all. No row lists --json or help. The table is built on the first call, which happens
// inside main's try block.
const std::vector<COMMAND_SPEC>& Commands()
{
    static const std::vector<COMMAND_SPEC> commands = {
        {L"list", {{L"--all", false}}, RunList},
        {L"current", {}, RunCurrent},
        {L"use", {}, RunUse},
        {L"select", {{L"--always", false}}, RunSelect},
        {L"show", {{L"--name", true}, {L"--serial", true}}, RunShow},
        {L"data", {{L"--number", false}}, RunData},
        {L"companions", {{L"--all", false}}, RunCompanions},
        {L"doctor", {}, RunDoctor},
        {L"open", {{L"--current", false}}, RunOpen},
        {L"scan", {{L"--current", false}, {L"-o", true}, {L"--dpi", true}, {L"--mode", true}}, RunScan},
        {L"discover", {}, RunDiscover},
        {L"add", {{L"--name", true}}, RunAdd},
        {L"remove", {}, RunRemove},
        {L"login", {{L"--forget", false}}, RunLogin},
    };
    return commands;
}

int Run(const std::vector<std::wstring>& args)
{
    // Text mode, because --json has not been parsed at this point: the messages Run prints itself
    // stay plain text even when --json was given.
    const COutput plain(false);
    if (args.empty()) {
        plain.ErrorLine("kvscan: no command given");
        plain.ErrorLine("Run \"kvscan --help\" for the commands and their arguments.");
        return KVSCAN_EXIT_USAGE;
    }
    // Only the first word is tested, so "kvscan list --help" goes on to the option parsing of list
    // instead.
    if (args[0] == L"help" || args[0] == L"--help" || args[0] == L"-h" || args[0] == L"/?") {
        // The 3 stands for CR, LF and the terminating null that sizeof counts: for "ab\r\n" sizeof
        // is 5, and 5 - 3 leaves the 2 characters of "ab".
        plain.Line(std::string(kHelp, sizeof(kHelp) - 3));  // without its last line end; Line adds one
        return KVSCAN_EXIT_SUCCESS;
    }
    for (const COMMAND_SPEC& command : Commands()) {
        // An exact, case-sensitive match: "List" ends at the unknown-command message.
        if (args[0] != command.pszName) continue;
        // Declared before ctx, so the buffer behind word.c_str() outlives the context that
        // receives the pointer.
        const std::string word = Utf8(command.pszName);
        CArguments parsed;
        std::string error;
        // begin() + 1 is valid because args is not empty here; a command given alone parses an
        // empty list. The result is kept until ctx exists, since ctx reports the error, and after
        // a failed parse the command's function does not run.
        const bool bParsed = parsed.Parse(std::vector<std::wstring>(args.begin() + 1, args.end()), command.options,
                                          &error);
        CCommandContext ctx(word.c_str(), parsed);
        if (!bParsed) return ctx.UsageError(error);
        return command.pfnRun(ctx);
    }
    plain.ErrorLine("kvscan: unknown command \"" + Utf8(args[0]) + "\"");
    plain.ErrorLine("Run \"kvscan --help\" for the commands and their arguments.");
    return KVSCAN_EXIT_USAGE;
}

}  // namespace

int main()
{
    int cArgs = 0;
    // The wide command line keeps names that the ANSI code page cannot hold. Pointers and strings
    // share one allocation, so a single LocalFree releases them.
    LPWSTR* ppszArgs = ::CommandLineToArgvW(::GetCommandLineW(), &cArgs);
    std::vector<std::wstring> args;
    // Starts at 1 to skip the program name. When the split fails, ppszArgs is null, args stays
    // empty and Run reports that no command was given.
    for (int i = 1; ppszArgs && i < cArgs; ++i) args.emplace_back(ppszArgs[i]);
    ::LocalFree(ppszArgs);

    // An apartment of its own: the selection dialog needs one.
    const HRESULT hrInit = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // No CoUninitialize on this path: only a successful CoInitializeEx has to be balanced.
    if (FAILED(hrInit)) {
        COutput(false).ErrorLine("kvscan: CoInitializeEx: " + StatusSentence(hrInit));
        return KVSCAN_EXIT_FAILURE;
    }
    int rc = KVSCAN_EXIT_FAILURE;
    try {
        // Run's locals, the command context among them, are destroyed before CoUninitialize,
        // whether Run returns or throws.
        rc = Run(args);
    } catch (const std::bad_alloc&) {
        COutput(false).ErrorLine("kvscan: " + StatusSentence(E_OUTOFMEMORY));
    }
    ::CoUninitialize();
    return rc;
}
