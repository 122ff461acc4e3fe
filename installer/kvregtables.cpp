// kvregtables.exe: writes the installer's registry entries for one module as
// a WiX include (RegistryValue elements) and as rows of the RemoveRegistry
// table, from the same sources self-registration uses.
//
//   kvregtables library DLL  --component ID --file-ref ID --folder-ref TEXT
//                            [--no-shared] --wxi OUT [--removals OUT]
//   kvregtables sample       --component ID --file-ref ID --folder-ref TEXT
//                            [--no-shared] --wxi OUT [--removals OUT]
//   kvregtables sane | escl | wsd | options   (the same options)
//
// "library" reads the class script and the type library out of the built
// DLL itself; the marshaling entries come from the proxy code linked in
// here, the same objects the DLL is linked from.  "sane" and "escl" are the
// network drivers, "options" the options proxy (kvscanoptps.dll), whose
// proxy code is linked in here as well.  --no-shared leaves out the
// keys 64-bit Windows shares between its registry views.

#include "base/status.h"
#include "base/text.h"
#include "installer/registry_tables.h"
#include "server/self_registration.h"

#include <objbase.h>

#include <cstdio>
#include <string>

namespace {

struct COptions {
    std::wstring strMode;
    std::wstring strModule;
    std::wstring strComponent;
    std::wstring strFileRef;
    std::wstring strFolderRef;
    std::wstring strWxi;
    std::wstring strRemovals;
    bool bShared = true;
};

int Usage()
{
    std::fputs("usage: kvregtables library DLL | sample | sane | escl | wsd | options\n"
               "                  --component ID --file-ref ID --folder-ref TEXT\n"
               "                  [--no-shared] --wxi OUT [--removals OUT]\n",
               stderr);
    return 2;
}

bool ParseOptions(int argc, wchar_t** argv, COptions* pOptions)
{
    if (argc < 2) return false;
    pOptions->strMode = argv[1];
    int i = 2;
    if (pOptions->strMode == L"library") {
        if (argc < 3) return false;
        pOptions->strModule = argv[2];
        i = 3;
    } else if (pOptions->strMode != L"sample" && pOptions->strMode != L"sane" && pOptions->strMode != L"escl" && pOptions->strMode != L"wsd" &&
               pOptions->strMode != L"options") {
        return false;
    }
    for (; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--no-shared") {
            pOptions->bShared = false;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::wstring value = argv[++i];
        if (arg == L"--component")
            pOptions->strComponent = value;
        else if (arg == L"--file-ref")
            pOptions->strFileRef = value;
        else if (arg == L"--folder-ref")
            pOptions->strFolderRef = value;
        else if (arg == L"--wxi")
            pOptions->strWxi = value;
        else if (arg == L"--removals")
            pOptions->strRemovals = value;
        else
            return false;
    }
    return !pOptions->strComponent.empty() && !pOptions->strFileRef.empty() && !pOptions->strFolderRef.empty() &&
           !pOptions->strWxi.empty();
}

std::string XmlAttribute(const std::wstring& text)
{
    std::string escaped;
    for (char ch : Utf8(text)) {
        switch (ch) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        default: escaped.push_back(ch);
        }
    }
    return escaped;
}

// Text of an IDT row's field: the format has no escapes, so a tab or a line
// break could not be carried.
HRESULT IdtField(const std::wstring& text, std::string* pField)
{
    KV_RETURN_HR_IF(text.find_first_of(L"\t\r\n") != std::wstring::npos, E_INVALIDARG);
    *pField = Utf8(text);
    return S_OK;
}

HRESULT WriteFile(const std::wstring& path, const std::string& content)
{
    FILE* pFile = ::_wfopen(path.c_str(), L"wb");
    KV_RETURN_HR_IF_NULL(pFile, HRESULT_FROM_WIN32(ERROR_OPEN_FAILED));
    const bool bWritten = std::fwrite(content.data(), 1, content.size(), pFile) == content.size();
    const bool bClosed = std::fclose(pFile) == 0;
    return bWritten && bClosed ? S_OK : HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
}

HRESULT ReadScriptResource(const std::wstring& module, std::string* pScript)
{
    HMODULE hModule = ::LoadLibraryExW(module.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    KV_RETURN_HR_IF_NULL(hModule, HResultFromLastError());
    const char* pchScript = nullptr;
    size_t cbScript = 0;
    HRESULT hr = LoadRegistryScript(hModule, kRegistryScriptId, &pchScript, &cbScript);
    if (SUCCEEDED(hr)) {
        hr = GuardBoundary([&] {
            pScript->assign(pchScript, cbScript);
            return S_OK;
        });
    }
    ::FreeLibrary(hModule);
    return hr;
}

HRESULT Generate(const COptions& options)
{
    CRegTable table;
    if (options.strMode == L"library") {
        std::string script;
        KV_RETURN_IF_FAILED(ReadScriptResource(options.strModule, &script));
        KV_RETURN_IF_FAILED(AddProxyRows(&table));
        KV_RETURN_IF_FAILED(AddScriptRows(script.data(), script.size(), &table));
        KV_RETURN_IF_FAILED(AddTypeLibRows(options.strModule.c_str(), &table));
    } else if (options.strMode == L"sane") {
        KV_RETURN_IF_FAILED(AddSaneDriverRows(&table));
    } else if (options.strMode == L"escl") {
        KV_RETURN_IF_FAILED(AddEsclDriverRows(&table));
    } else if (options.strMode == L"wsd") {
        KV_RETURN_IF_FAILED(AddWsdDriverRows(&table));
    } else if (options.strMode == L"options") {
        KV_RETURN_IF_FAILED(AddOptionsProxyRows(&table));
    } else {
        KV_RETURN_IF_FAILED(AddSampleDriverRows(&table));
    }
    if (!options.bShared) table.DropSharedRows();

    const std::wstring moduleRef = L"[#" + options.strFileRef + L"]";
    std::string wxi = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<!-- Generated by kvregtables; do not edit. -->\n"
                      "<Include>\n";
    unsigned nRow = 0;
    for (const CRegRow& row : table.Rows()) {
        const std::wstring id = options.strComponent + L"_r" + std::to_wstring(++nRow);
        wxi += "  <RegistryValue Id=\"" + XmlAttribute(id) + "\" Root=\"HKCR\" Key=\"" +
               XmlAttribute(ToFormatted(row.strKey, moduleRef, options.strFolderRef)) + "\"";
        switch (row.eKind) {
        case CRegRow::EKind::Key:
            // A key of its own, without values: created on install, removed
            // with its subtree on uninstall.
            wxi += " Name=\"*\" Type=\"string\" Value=\"\"";
            break;
        case CRegRow::EKind::Dword:
            if (!row.strName.empty())
                wxi += " Name=\"" + XmlAttribute(ToFormatted(row.strName, moduleRef, options.strFolderRef)) + "\"";
            wxi += " Type=\"integer\" Value=\"" + std::to_string(row.dwData) + "\"";
            break;
        case CRegRow::EKind::String:
            // An empty string and the key markers "+", "-", "*" mean other
            // things to the Registry table.
            KV_RETURN_HR_IF(row.strText.empty(), E_NOTIMPL);
            KV_RETURN_HR_IF(row.strName == L"+" || row.strName == L"-" || row.strName == L"*", E_NOTIMPL);
            if (!row.strName.empty())
                wxi += " Name=\"" + XmlAttribute(ToFormatted(row.strName, moduleRef, options.strFolderRef)) + "\"";
            wxi += " Type=\"string\" Value=\"" + XmlAttribute(ToFormatted(row.strText, moduleRef, options.strFolderRef)) +
                   "\"";
            break;
        }
        wxi += "/>\n";
    }
    wxi += "</Include>\n";
    KV_RETURN_IF_FAILED(WriteFile(options.strWxi, wxi));

    if (!options.strRemovals.empty()) {
        // RemoveRegistry rows: "-" deletes the key with its subtree when the
        // component is installed, as ForceRemove does before registering.
        std::string idt;
        unsigned nRemoval = 0;
        for (const std::wstring& key : table.ForceRemoveKeys()) {
            std::string id, component, formattedKey;
            KV_RETURN_IF_FAILED(IdtField(options.strComponent + L"_x" + std::to_wstring(++nRemoval), &id));
            KV_RETURN_IF_FAILED(IdtField(options.strComponent, &component));
            KV_RETURN_IF_FAILED(IdtField(ToFormatted(key, moduleRef, options.strFolderRef), &formattedKey));
            idt += id + "\t0\t" + formattedKey + "\t-\t" + component + "\r\n";
        }
        KV_RETURN_IF_FAILED(WriteFile(options.strRemovals, idt));
    }
    return S_OK;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    COptions options;
    if (!ParseOptions(argc, argv, &options)) return Usage();
    const HRESULT hrInit = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const HRESULT hr = GuardBoundary([&] { return Generate(options); });
    if (SUCCEEDED(hrInit)) ::CoUninitialize();
    if (FAILED(hr)) {
        std::fprintf(stderr, "kvregtables: failed (0x%08lX)\n", static_cast<unsigned long>(hr));
        return 1;
    }
    return 0;
}
