// kvscan: the device manager from the command line.

#include "kvscan/commands/commands.h"
#include "kvscan/cli/interrupt.h"
#include "kvscan/commands/registration_info.h"
#include "kvscan/output/status_text.h"
#include "kvscan/output/text.h"

#include <objbase.h>
#include <algorithm>
#include <shellapi.h>

#ifndef KV_VERSION
#error "KV_VERSION (the project's version) must be defined"
#endif

namespace {

// Looked for by Run's first pass alone: it is not in kCommonOptions, and Run answers it before
// Parse is called.
const wchar_t kVersionOption[] = L"--version";

// One row per command: its word, its options, its body and its help.
const std::vector<COMMAND_DEF>& Commands()
{
    // Built on the first call and kept for the program's life, so pointers to its rows stay valid.
    // The help functions set rules for the texts: a usage leaves out --json and a summary its full
    // stop, as PrintCommandHelp adds both; the details end in a line end or are an empty string,
    // not a null pointer, since their first character is read.
    static const std::vector<COMMAND_DEF> commands = {
        {L"list", {{L"--all", false}, {L"--check", false}}, RunList, "list [--all] [--check]",
         "present scanners (--all: every installed one, with a present column)",
         "With no scanner, says that none is installed or present and exits 0 (--json: an empty list).\n"
         "--check asks every network scanner (a SANE scanner's daemon, an eSCL scanner itself), all at\n"
         "once, whether it can scan now, and adds the answer as a column (reachable, unreachable,\n"
         "no-such-host, unknown-device, needs-credentials, certificate-changed, ...).\n"},
        {L"current", {}, RunCurrent, "current", "the current scanner; says when the stored choice was rewritten",
         "The first present scanner when none was chosen. Asking the manager for the current scanner\n"
         "stores its answer: when no choice was stored, or the stored scanner is not present, the\n"
         "manager replaces the stored choice with the scanner it answers. kvscan reads the stored\n"
         "choice before and after and says when it was rewritten (--json: storedChoice.rewritten).\n"},
        {L"use", {}, RunUse, "use NAME", "make the present scanner NAME the current one",
         "NAME is a friendly name, letter case aside. A scanner that is installed but not present\n"
         "cannot be made current; nothing is changed then.\n"},
        {L"select", {{L"--always", false}}, RunSelect, "select [--always]",
         "let the user choose in the selection dialog",
         "Without --always the dialog is skipped when only one scanner is present. The chosen scanner\n"
         "becomes the current one. Cancel: \"No scanner was chosen.\", exit 1 (--json: chosen false).\n"},
        {L"show", DeviceChoiceOptions(false), RunShow, "show INDEX | --name NAME | --serial SN",
         "one device: record, context identifier, exact model, companion class",
         "Installed scanners that are not present are shown too, marked as such.\n"},
        {L"data", {{L"--number", false}}, RunData, "data [--number] INDEX VALUE",
         "a value of the device's DeviceData key, as text or as a number",
         "A value that is not text is printed as hexadecimal bytes. A value that does not exist:\n"
         "\"no such value\", exit 1.\n"},
        {L"companions", {{L"--all", false}}, RunCompanions, "companions [--all]",
         "devices with a companion class (present ones, or --all)", ""},
        {L"doctor", {}, RunDoctor, "doctor",
         "why scanners are missing: manager, stored choice, every instance key",
         "Reads the store itself, so it also works when the manager is not registered. Prints the\n"
         "manager's file and version, the stored choice, and for each instance key of the imaging\n"
         "device class whether the manager lists it and, when not, why; notes name driver classes that\n"
         "are not registered, whose file is missing, or that are registered only in the other width's\n"
         "registry view. --json gives each verdict a stable reason code (docs/kvscan-json.md). Every\n"
         "network scanner (SANE or eSCL) is asked, all at once, whether it can scan now.\n"},
        {L"open", DeviceChoiceOptions(true), RunOpen, "open INDEX | --name NAME | --serial SN | --current",
         "open a session on the scanner's driver and print its capabilities", ""},
        {L"options", DeviceChoiceOptions(true), RunOptions, "options INDEX | --name NAME | --serial SN | --current",
         "the device's own options: type, unit, values it takes, current value",
         "Lists every option the scanner's driver offers (through IScannerOptions), under the titles of\n"
         "their groups, as scan takes them: \"--set name=values unit [current]\" (--set mode=Gray),\n"
         "then the option's description; inactive ones show [inactive], those software cannot set\n"
         "[read-only]. A driver without options of its own: exit 3.\n"},
        {L"scan",
         [] {
             // The lambda is called on the spot, to join the options that choose a device with
             // scan's own.
             std::vector<OPTION_DEF> options = DeviceChoiceOptions(true);
             // The flags after a name are, in order: takes a value, repeatable, value optional. So
             // --skip-blank=2 stores "2", but in "--skip-blank 2" the value stays empty and the 2
             // becomes an operand. Run's search for the command word goes by the same flags
             // whichever command follows, so one name should not take a value in one command and
             // none in another.
             options.insert(options.end(),
                            {{L"-o", true}, {L"--output-file", true}, {L"--dpi", true}, {L"--mode", true},
                             {L"--depth", true}, {L"--source", true}, {L"-l", true}, {L"--left", true}, {L"-t", true},
                             {L"--top", true}, {L"-x", true}, {L"--width", true}, {L"-y", true}, {L"--height", true},
                             {L"--set", true, true}, {L"--batch", false}, {L"--batch-count", true},
                             {L"--quiet", false}, {L"--compression", true}, {L"--jpeg-quality", true},
                             {L"--skip-blank", false, false, true}, {L"--keep-blank", true}, {L"--rotate", true},
                             {L"--duplex-back", true}, {L"--interleave", false}, {L"--deskew", false}});
             return options;
         }(),
         RunScan,
         "scan INDEX | --name NAME | --serial SN | --current -o FILE [--dpi N] [--mode colour|grey|bw]\n"
         "     [--depth 1|8|16] [--source NAME] [-l MM] [-t MM] [-x MM] [-y MM] [--set NAME=VALUE]...\n"
         "     [--batch] [--batch-count N] [--compression auto|jpeg|lossless] [--jpeg-quality N]\n"
         "     [--skip-blank[=PERCENT] [--keep-blank DIR]] [--rotate 90|180|270] [--duplex-back 180]\n"
         "     [--interleave] [--deskew] [--quiet]",
         "scan pages into an image file, a PDF, or one file per page",
         "FILE's extension chooses the format: .pdf, .tif or .tiff, .png, .jpg or .jpeg, .bmp, .pnm (.pbm,\n"
         ".pgm, .ppm); any other is refused. -o - writes PNM on standard output. The output is checked\n"
         "before the scanner is opened (its folder, a file of kvscan's own made and removed there, the\n"
         "first file opened for writing). Every option takes its value after it or after '=' (--dpi 300,\n"
         "--dpi=300).\n"
         "\n"
         "100 dpi and colour over the whole platen unless told; a resolution outside the scanner's range\n"
         "is refused with the range. --depth: 8 or 16 bits per sample for colour and grey (16 into .pdf,\n"
         ".png or .pnm), 1 for bw. -l -t -x -y (--left --top --width --height): the area in\n"
         "millimetres from the platen's corner. --source: flatbed, feeder (adf) or duplex, as the\n"
         "driver reports them. --set NAME=VALUE sets one of the device's own options (kvscan options\n"
         "lists them; repeatable) after kvscan's own settings, so it stays set; a value it refuses is\n"
         "refused with its constraint before scanning. The file is the page as the device scanned it\n"
         "(--set resolution=50: a 50 dpi page, written as 50 dpi).\n"
         "\n"
         "--compression auto (the default): a PDF stores colour and grey pages as JPEG (about 0.6 MB a\n"
         "300 dpi colour letter page), black and white as CCITT G4, 16-bit pages lossless (Flate);\n"
         "lossless: every page exact (about 20 MB a 300 dpi colour page); jpeg: as auto. --jpeg-quality\n"
         "N: 1 to 100 (75). TIFF is lossless (G4 for bw, Deflate otherwise); .jpg takes one colour or\n"
         "grey page (or one a file with %d).\n"
         "\n"
         "Page filters, between the scanner and the file: --skip-blank[=PERCENT] leaves out a page whose\n"
         "dark coverage is below PERCENT (0.1 unless given): the share of its pixels, 3% in from each\n"
         "edge, darker than mid grey (a set bit in bw); a speck of dust is blank, a few lines of text\n"
         "are not. The pages left out are counted in the report; --keep-blank DIR writes them there\n"
         "(page-blank-N.png). --rotate 90|180|270 turns every page clockwise; --duplex-back 180 turns\n"
         "the back sides (every second page) of a duplex batch; --interleave takes a feeder batch of\n"
         "the fronts and then the backs last to first (a manual duplex job) and writes front 1, back 1,\n"
         "front 2, ...; --deskew straightens a page fed at an angle (up to 10 degrees, measured on its\n"
         "lines of text; a page skewed less than 0.1 degree is left as it is, the corners the turn\n"
         "uncovers are the paper's colour).\n"
         "\n"
         "--batch scans until the feeder is empty (--batch-count N: at most N pages); an empty feeder\n"
         "ends it when a page starts or at the page's first read. A batch goes into one .pdf or .tif\n"
         "file, or one file per page when FILE has %d (numbered from 1). A batch stopped part way (a\n"
         "jam, the daemon gone) keeps the pages already scanned, says how many, and exits 3; so does\n"
         "a batch without --batch-count at the feeder's capacity, 500 pages (KVSCAN_FEEDER_CAPACITY\n"
         "sets another). A PDF is whole after every page, even if kvscan is killed. For\n"
         "example, a feeder batch into one PDF:\n"
         "    kvscan scan 0003 --source feeder --batch --dpi 300 --mode grey -o letters.pdf\n"
         "\n"
         "On a console, progress is shown on standard error, per page in a batch (--quiet: not).\n"
         "Ctrl+C stops the scan cleanly: the driver is told to stop and its session closed; a single\n"
         "page is not written, a batch keeps the pages finished (exit 3).\n"},
        {L"discover", {{L"--escl", false}, {L"--wsd", false}}, RunDiscover, "discover HOST[:PORT] | --escl | --wsd",
         "the devices of a SANE network daemon (port 6566 unless given), or eSCL scanners nearby",
         "Lists each device's SANE name, vendor, model and type. An IPv6 address goes in brackets:\n"
         "[::1]:6566.\n"
         "--escl browses DNS-SD instead (_uscan._tcp and _uscans._tcp in .local) for 3 seconds each\n"
         "and lists the eSCL scanners that answer: name, model and the URL kvscan add URL takes. Where\n"
         "the system offers no DNS-SD browsing (older Windows, Wine), it says so and exits 3.\n"
         "--wsd probes by WS-Discovery (the system's WSD API) for 4 seconds and lists the WSD scanners\n"
         "that answer with the device name kvscan add takes; where the system has no WS-Discovery\n"
         "client (Wine), it says so and exits 3.\n"},
        {L"add", {{L"--name", true}, {L"--accept-certificate", true}, {L"--wsd", false}}, RunAdd,
         "add HOST[:PORT] DEVICE [--name NAME] | URL [--name NAME] [--accept-certificate SHA256] |\n"
         "    --wsd URL [--name NAME]",
         "install a device of a SANE daemon, or an eSCL scanner by its address, as a scanner",
         "Creates the device in the imaging device class store as a device installer does, with the\n"
         "SANE network driver as its driver and sane://HOST:PORT/DEVICE as its device name. The\n"
         "friendly name is the daemon's vendor and model (cut to what the manager reads) unless NAME\n"
         "is given. Bytes of DEVICE outside printable ASCII are stored as %XX, which every code page\n"
         "reads alike. Refused when a scanner of that name or for that device is installed; warns\n"
         "when the SANE network driver is not registered. A device the daemon does not list: exit 1.\n"
         "With URL (http://HOST[:PORT]/PATH or https://..., the scanner's base address, often\n"
         "ending in /eSCL), the scanner is asked for its capabilities and installed with the eSCL\n"
         "driver, named by its make and model unless NAME is given. Over HTTPS the certificate's\n"
         "SHA-256 fingerprint (A4:8B:...) is shown before it is kept: the driver accepts that\n"
         "certificate and no other. Adding the same URL again when the scanner offers another shows\n"
         "both and asks at the console before keeping the new one; without a console it is refused\n"
         "unless --accept-certificate names the offered fingerprint (either form: with colons, or 64\n"
         "hexadecimal digits), which is also what a script gives to add a scanner it already trusts.\n"
         "With --wsd URL (the device's metadata address, http://HOST[:PORT]/PATH, as discover --wsd\n"
         "lists it) or a device name wsd:http://..., the device is asked for its metadata and\n"
         "installed with the WSD driver, named by its friendly name unless NAME is given.\n"},
        {L"remove", {{L"--name", true}}, RunRemove, "remove INDEX | --name NAME", "take out a scanner that add installed",
         "Only devices that add made are taken out, with the device element add created for them;\n"
         "any other index is refused.\n"},
        {L"login", {{L"--forget", false}}, RunLogin, "login HOST[:PORT] USER | HOST[:PORT] --forget",
         "keep (password on standard input) or forget a SANE daemon's credentials",
         "The password is read as one line from standard input (at a console: after a \"Password:\"\n"
         "prompt, not shown as it is typed); input that ends before a line is refused and stores\n"
         "nothing. It is kept for this Windows user only, sealed with the user's data protection key.\n"
         "User and password go to the daemon as Latin-1, at most 127 characters each, no control\n"
         "characters (and no ':' in the user): anything else is refused (exit 2). They are tried on the\n"
         "daemon first (INIT, and OPEN of its devices): refused ones are not stored (exit 3). --forget\n"
         "with nothing stored says so (exit 1).\n"},
    };
    return commands;
}

// Ends both kinds of help. The exit codes are written out as text, so a change to the KVSCAN_EXIT_
// constants has to be made here by hand.
const char kGeneralNotes[] =
    "Options may come before or after the command. Every command takes --json (one JSON document on\n"
    "standard output, docs/kvscan-json.md) and --help. Output is UTF-8.\n"
    "\n"
    "Exit codes:\n"
    "  0  success\n"
    "  1  no such device, or the device is not present (and: no scanner was chosen, no such value)\n"
    "  2  usage error: wrong arguments, nothing was done\n"
    "  3  any other failure\n";

// Text with "\n" line ends, as the console wants them.
void PrintText(const COutput& out, const std::string& text)
{
    std::string line;
    for (const char ch : text) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        // Also reached with an empty line, which keeps the blank lines between paragraphs:
        // "a\n\nb" gives "a", "" and "b".
        out.Line(line);
        line.clear();
    }
    // Text after the last '\n' is printed too; a text that ends with one gets no extra blank line.
    if (!line.empty()) out.Line(line);
}

int PrintGeneralHelp(const COutput& out)
{
    std::string text = "kvscan: scanners as the device manager (Kvdevmgr.KVScnMgr) sees them.\n\n"
                       "Usage: kvscan COMMAND [OPTIONS]   kvscan help [COMMAND]   kvscan --version\n\nCommands:\n";
    for (const COMMAND_DEF& c : Commands()) {
        const std::string usage = c.pszUsage;
        text += "  " + usage;
        // Summaries start at column 31, counted from 0: two spaces, then the usage padded to 29.
        // "doctor" has 6 characters and gets 23 spaces; a usage of 28 gets one. A longer one, such
        // as scan's, has its summary on a new line behind 31 spaces. The test for 28 also keeps
        // the unsigned subtraction from wrapping round.
        text += usage.size() <= 28 ? std::string(29 - usage.size(), ' ') : "\n" + std::string(31, ' ');
        text += std::string(c.pszSummary) + "\n";
    }
    text += "  help [COMMAND]               this text, or one command's\n\n";
    text += kGeneralNotes;
    PrintText(out, text);
    return KVSCAN_EXIT_SUCCESS;
}

int PrintCommandHelp(const COutput& out, const COMMAND_DEF& c)
{
    std::string text = "Usage: kvscan " + std::string(c.pszUsage) + " [--json]\n\n" + c.pszSummary + ".\n";
    // Some commands have no details (companions, open); the blank line before them is then left
    // out as well.
    if (*c.pszDetails) text += "\n" + std::string(c.pszDetails);
    // The text so far ends with a line end, from the details or from the summary, so this one
    // makes the blank line before the notes.
    text += "\n";
    text += kGeneralNotes;
    PrintText(out, text);
    return KVSCAN_EXIT_SUCCESS;
}

// Reports kvscan's own version and that of the registered manager, as one JSON document or two
// text lines. Both forms work from the same look-up of the manager's class, done once at the top.
int PrintVersion(const CCommandContext& ctx)
{
    const std::string bits = std::to_string(ProgramBits()) + "-bit";
    const CLASS_REGISTRATION reg = FindClassRegistration(CLSID_KVScnMgr);
    const std::string version = ManagerFileVersion(reg);
    if (ctx.Out().IsJson()) {
        CJson document = ctx.Result();
        document.Add("kvscanVersion", CJson::String(KV_VERSION));
        document.Add("bits", CJson::Number(ProgramBits()));
        document.Add("manager", ManagerRegistrationJson(reg, version));
        return ctx.Succeed(document);
    }
    const COutput& out = ctx.Out();
    out.Line("kvscan " KV_VERSION " (" + bits + ")");
    // The order matters: the path is only worth printing for a registered class, and an empty
    // version is only put down to the version resource once the file is known to exist.
    if (!reg.bRegistered)
        out.Line("manager " + GuidUtf8(CLSID_KVScnMgr) + ": not registered in the " + bits + " registry view");
    else
        out.Line("manager " + Utf8(reg.path) + ", version " +
                 (!reg.bFileExists ? std::string("unknown (the file does not exist)")
                  : version.empty() ? std::string("unknown (no version resource)")
                                    : version));
    // A missing manager is part of the answer here, not a failure, so the text form ends with
    // success in every case.
    return KVSCAN_EXIT_SUCCESS;
}

// For mistakes found while no command has been settled: Run has no CCommandContext to report
// through at that point, so the output is made here from bJson alone.
int TopLevelUsageError(bool bJson, const std::string& message)
{
    const COutput out(bJson);
    if (bJson)
        out.Document(ErrorDocument(nullptr, "usage", message, {}, S_OK, KVSCAN_EXIT_USAGE, CJson::Object()));
    out.ErrorLine("kvscan: " + message);
    out.ErrorLine("Run \"kvscan --help\" for the commands and their arguments.");
    return KVSCAN_EXIT_USAGE;
}

// Compares the whole word with its letter case, so "List" finds nothing and neither does a
// shortened name. The result points into the table and needs no freeing; null means there is no
// such command, which Run turns into a usage error.
const COMMAND_DEF* FindCommand(const std::wstring& word)
{
    for (const COMMAND_DEF& c : Commands())
        if (word == c.pszName) return &c;
    return nullptr;
}

// Whether an option takes a value in some command (so that the word after it
// is that value, not the command).
bool TakesValueSomewhere(const std::wstring& option)
{
    // Goes through the options of all commands because the command itself is still being looked
    // for. The whole word is compared: "--dpi" matches and the next word is its value, while
    // "--dpi=300" matches nothing, which is right as it brings its value along.
    for (const COMMAND_DEF& c : Commands())
        for (const OPTION_DEF& def : c.options)
            if (option == def.pszName && def.bTakesValue) return true;
    return false;
}

// Goes over the words twice. The first pass finds the command word and the few options that matter
// before it is known; the second, in Parse, checks the rest against that command's options.
// --version, a missing command and the word help are settled in between. Returns the exit code.
int Run(const std::vector<std::wstring>& args)
{
    // The command word: the first word that is neither an option nor an
    // option's value; options may stand before it.
    size_t iCommand = args.size();
    bool bJson = false, bHelp = false, bVersion = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        // Words after "--" are operands, so the command word has to stand before it: "kvscan --
        // list" has no command.
        if (arg == L"--") break;
        if (arg == L"--json") bJson = true;
        if (arg == L"--help" || arg == L"-h" || arg == L"/?") bHelp = true;
        if (arg == kVersionOption) bVersion = true;
        if ((arg.size() >= 2 && arg[0] == L'-') || arg == L"/?") {
            // Steps over the value: in "--dpi 300 scan 0003" the 300 is skipped and scan becomes
            // the command; without this, 300 would be taken for it. The value is not examined
            // either, so "-o --json" does not switch to JSON.
            if (TakesValueSomewhere(arg)) ++i;
            continue;
        }
        // args.size() stands for "none yet"; the first match is kept, and later words are left for
        // the command.
        if (iCommand == args.size()) iCommand = i;
    }
    // Comes first, so --version wins over a command, over --help and over an unknown word in the
    // same line.
    if (bVersion) {
        const CArguments none;
        return PrintVersion(CCommandContext("version", none, bJson));
    }
    // Without a command, --help succeeds with the general help, and anything else, even an empty
    // command line, is a usage error.
    if (iCommand == args.size()) {
        if (bHelp) return PrintGeneralHelp(COutput(false));
        return TopLevelUsageError(bJson, "no command given");
    }
    const std::wstring& word = args[iCommand];
    if (word == L"help") {
        // Options between help and its topic are passed over: "help --json scan" is about scan.
        // Words after the topic are not looked at.
        size_t iTopic = iCommand + 1;
        while (iTopic < args.size() && args[iTopic].size() >= 2 && args[iTopic][0] == L'-') ++iTopic;
        if (iTopic >= args.size()) return PrintGeneralHelp(COutput(false));
        const COMMAND_DEF* pTopic = FindCommand(args[iTopic]);
        if (pTopic == nullptr) return TopLevelUsageError(bJson, "no command is called \"" + Utf8(args[iTopic]) + "\"");
        return PrintCommandHelp(COutput(false), *pTopic);
    }
    const COMMAND_DEF* pCommand = FindCommand(word);
    if (pCommand == nullptr) return TopLevelUsageError(bJson, "unknown command \"" + Utf8(word) + "\"");

    // Parse wants the words without the command word, so the parts before and after it are joined:
    // "--json scan 0003 -o a.pdf" has iCommand 1 and gives "--json 0003 -o a.pdf". That is what
    // lets options stand on either side of the command.
    std::vector<std::wstring> rest(args.begin(), args.begin() + static_cast<ptrdiff_t>(iCommand));
    rest.insert(rest.end(), args.begin() + static_cast<ptrdiff_t>(iCommand) + 1, args.end());
    // A variable of its own because ctx is given the bare pointer of name.c_str(); declared before
    // ctx, it is destroyed after it, so the text is there for as long as ctx is used.
    const std::string name = Utf8(pCommand->pszName);
    CArguments parsed;
    std::string error;
    const bool bParsed = parsed.Parse(rest, pCommand->options, &error);
    // Help is given only when the whole line parsed, so "scan --bogus --help" reports the unknown
    // option. Parse does not check that operands or needed options are there, so "scan --help"
    // works alone.
    if (bParsed && (parsed.Has(L"--help") || parsed.Has(L"-h"))) return PrintCommandHelp(COutput(false), *pCommand);
    // The document's mode is the same wherever the mistake was.
    CCommandContext ctx(name.c_str(), parsed, bJson);
    // Reported only now, through ctx, so that the error follows bJson. parsed would not do for
    // that: in "list --bogus --json" Parse stops at --bogus and never stores --json, but the first
    // pass has seen it.
    if (!bParsed) return ctx.UsageError(error);
    return pCommand->pfnRun(ctx);
}

}  // namespace

int main()
{
    int cArgs = 0;
    // The command line is fetched as UTF-16, so that file and scanner names arrive whole whatever
    // the code page; main's narrow arguments could not be relied on for that.
    LPWSTR* ppszArgs = ::CommandLineToArgvW(::GetCommandLineW(), &cArgs);
    std::vector<std::wstring> args;
    // Starts at 1 to leave out the program's own name. If the split failed, the pointer is null
    // and args stays empty, which Run reports as a missing command. The words are copied, as the
    // block that holds them is freed right after.
    for (int i = 1; ppszArgs && i < cArgs; ++i) args.emplace_back(ppszArgs[i]);
    ::LocalFree(ppszArgs);

    // UTF-8 on a console for the run, its own code page again afterwards.
    CConsoleCodePage codePage;
    // Done only once codePage exists: Ctrl+C may come at any moment, on a thread of the system's
    // own, and the handler puts the code page back through this pointer.
    Interrupt::Install(&codePage);

    // Only the selection dialog needs a single-threaded apartment; under Wine
    // one starts the desktop process, a quarter of a second that no other
    // command should wait for.
    const bool bDialog = std::find(args.begin(), args.end(), L"select") != args.end();
    const HRESULT hrInit = ::CoInitializeEx(nullptr, bDialog ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
    // S_FALSE, for COM already initialized on this thread, counts as success. A failed call must
    // not be paired with CoUninitialize, hence the return from here.
    if (FAILED(hrInit)) {
        COutput(false).ErrorLine("kvscan: CoInitializeEx: " + StatusSentence(hrInit));
        return KVSCAN_EXIT_FAILURE;
    }
    // Stays at failure when Run throws, so running out of memory ends with that exit code.
    int rc = KVSCAN_EXIT_FAILURE;
    try {
        // Run's own objects are gone when it returns or throws, before CoUninitialize. A command
        // must not keep an interface pointer in a static variable, as releasing it after that call
        // is too late.
        rc = Run(args);
    } catch (const std::bad_alloc&) {
        COutput(false).ErrorLine("kvscan: " + StatusSentence(E_OUTOFMEMORY));
    }
    ::CoUninitialize();
    codePage.Restore();
    return rc;
}
