// What add and discover say of the eSCL and WSD scanners they install and
// find: the same lines and JSON members for either kind, so that a script
// reads both the same way.

#include "kvscan/commands/commands.h"
#include "kvscan/output/text.h"

// Prints the text lines unless output is JSON, but builds the result object in both cases. It does
// not finish the command: the caller gets the object back.
CJson ReportAddedNetworkScanner(CCommandContext& ctx, const NETWORK_SCANNER& scanner, const std::wstring& index,
                                bool bInstalled)
{
    if (!ctx.Out().IsJson()) {
        // The index follows either wording, as in "Already installed as index 0003".
        ctx.Out().Line((bInstalled ? "Already installed as index " : "Added \"" + Utf8(scanner.friendly) + "\" as index ") +
                       Utf8(index));
        ctx.Out().Line("  device   " + Utf8(scanner.deviceName));
        ctx.Out().Line("  model    " + Utf8(scanner.model));
    }
    CJson result = ctx.Result();
    result.Add("index", CJson::String(Utf8(index)));
    result.Add("friendlyName", CJson::String(Utf8(scanner.friendly)));
    result.Add("deviceName", CJson::String(Utf8(scanner.deviceName)));
    result.Add("modelNumber", CJson::String(Utf8(scanner.model)));
    result.Add("alreadyInstalled", CJson::Bool(bInstalled));
    return result;
}

// Expects at least three cells in row, in the order name, model, address, and does not check the
// count. The caller picks the key under which the address appears.
CJson DiscoveredScannerJson(const std::vector<std::string>& row, const char* pszAddressKey)
{
    CJson json = CJson::Object();
    json.Add("name", CJson::String(row[0]));
    json.Add("model", CJson::String(row[1]));
    json.Add(pszAddressKey, CJson::String(row[2]));
    return json;
}

int SucceedWithDiscovered(CCommandContext& ctx, const std::vector<std::vector<std::string>>& rows, CJson list,
                          const char* pszNoneAnswered)
{
    if (!ctx.Out().IsJson()) {
        // The first row is not counted as a scanner, so a single row still means that none
        // answered.
        if (rows.size() <= 1) {
            ctx.Out().Line(pszNoneAnswered);
        } else {
            for (const std::string& line : FormatTable(rows)) ctx.Out().Line(line);
        }
    }
    CJson result = ctx.Result();
    // The list is passed through as given and not compared with rows, so the caller must fill both
    // from the same scanners.
    result.Add("scanners", std::move(list));
    return ctx.Succeed(result);
}
