/*
 * Collects, in memory, the registry rows that registering a module would write, so that an
 * installer table can be produced without touching the registry. The Add...Rows functions take
 * them from a registry script, a proxy file list, a type library or a driver's class data and put
 * them into a CRegTable, where a later row replaces an earlier one of the same key and name. Order
 * therefore counts: type library rows overwrite marshaler entries, then hand back those the proxy
 * code serves. Paths stay one-character marks until ToFormatted turns them into installer
 * references.
 */
#include "installer/registry_tables.h"

#include "base/bstr.h"
#include "base/com_ptr.h"
#include "base/status.h"
#include "base/text.h"
#include "drivers/sample_scanner/kvsample.h"
#include "drivers/sample_scanner/sample_registration.h"
#include "installer/options_proxy_list.h"
#include "kvdevmgr.h"
#include "server/marshaling.h"
#include "server/registrar.h"
#include "server/self_registration.h"

#include <oleauto.h>

#include <cwchar>
#include <cwctype>

namespace {

// The marshalers type library registration names for automation interfaces
// and for dispatch-only interfaces.
const wchar_t kAutomationMarshaler[] = L"{00020424-0000-0000-C000-000000000046}";
const wchar_t kDispatchMarshaler[] = L"{00020420-0000-0000-C000-000000000046}";

std::wstring BracedGuid(REFGUID guid)
{
    // A braced GUID takes 38 characters, plus the terminator; StringFromGUID2 writes nothing
    // usable into a shorter buffer.
    wchar_t wsz[39];
    ::StringFromGUID2(guid, wsz, ARRAYSIZE(wsz));
    return wsz;
}

// Registry key and value names ignore case, so "InProcServer32" and "InprocServer32" must count as
// one key here.
bool SameText(const std::wstring& a, const std::wstring& b)
{
    return a.size() == b.size() && ::_wcsicmp(a.c_str(), b.c_str()) == 0;
}

bool StartsWithText(const std::wstring& text, const wchar_t* pszPrefix)
{
    const size_t cch = std::wcslen(pszPrefix);
    return text.size() >= cch && ::_wcsnicmp(text.c_str(), pszPrefix, cch) == 0;
}

// Lowercase, without prefix or padding, as type library keys are spelled: 10 gives "a", 1033 gives
// "409".
std::wstring Hex(unsigned n)
{
    wchar_t wsz[16];
    std::swprintf(wsz, ARRAYSIZE(wsz), L"%x", n);
    return wsz;
}

// Walks the script tree depth first. A Value node belongs to its parent key, while a key node
// extends the path and passes it on, so "CLSID" with a child "X" yields "CLSID\X". A failure stops
// the walk and leaves the rows added so far in the table.
HRESULT AddScriptNode(const std::wstring& parent, const CRegNode& node, CRegTable* pTable)
{
    const std::wstring path = parent.empty() ? node.strName : parent + L"\\" + node.strName;
    if (node.eKind == CRegNode::EKind::Value) {
        if (node.dwType == REG_DWORD)
            pTable->SetDword(parent, node.strName, node.dwData);
        else
            pTable->SetString(parent, node.strName, node.strData);
        return S_OK;
    }
    // A package removes what it wrote; a value it must leave behind would
    // need a component of its own.
    KV_RETURN_HR_IF(node.eFlag == CRegNode::EFlag::NoRemove && node.bHasData, E_NOTIMPL);
    // Recorded before the children are visited, so an outer key precedes its inner ones in the
    // removal list.
    if (node.eFlag == CRegNode::EFlag::ForceRemove) pTable->AddForceRemove(path);
    // Data on a key node is the key's default value, which the table holds under an empty name.
    if (node.bHasData) {
        if (node.dwType == REG_DWORD)
            pTable->SetDword(path, L"", node.dwData);
        else
            pTable->SetString(path, L"", node.strData);
    } else if (node.vChildren.empty()) {
        // With neither data nor children the key would leave no trace in the table; otherwise its
        // own rows or those below it imply it.
        pTable->AddKey(path);
    }
    for (const CRegNode& child : node.vChildren) KV_RETURN_IF_FAILED(AddScriptNode(path, child, pTable));
    return S_OK;
}

// What a proxy DLL's registration writes for the interfaces of its proxy
// file list and for its marshaling class.
HRESULT AddProxyListRows(const CLSID* pClsid, BOOL (*pfnInterfaceAt)(ULONG, KV_PROXY_INTERFACE*), CRegTable* pTable)
{
    // The class is null when the proxy file list is empty, and there is then nothing to register.
    KV_RETURN_HR_IF_NULL(pClsid, E_UNEXPECTED);
    const std::wstring proxyClass = BracedGuid(*pClsid);
    KV_PROXY_INTERFACE itf;
    // The list has no count: the callback returning FALSE past the end is what stops the loop.
    for (ULONG i = 0; pfnInterfaceAt(i, &itf); ++i) {
        const std::wstring key = L"Interface\\" + BracedGuid(*itf.piid);
        pTable->SetString(key, L"", NarrowToWideString(itf.pszName));
        pTable->SetString(key + L"\\ProxyStubClsid32", L"", proxyClass);
        pTable->SetString(key + L"\\NumMethods", L"", std::to_wstring(itf.cMethods));
    }
    const std::wstring classKey = L"CLSID\\" + proxyClass;
    pTable->SetString(classKey, L"", L"PSFactoryBuffer");
    pTable->SetString(classKey + L"\\InProcServer32", L"", std::wstring(1, kModulePathMark));
    pTable->SetString(classKey + L"\\InProcServer32", L"ThreadingModel", L"Both");
    return S_OK;
}

}  // namespace

// Keeps at most one value row per key and name, whatever its type, so a DWORD can replace a
// string. A replaced row keeps its position, and with it the row number the generated ids are
// built from.
void CRegTable::Put(CRegRow row)
{
    for (CRegRow& existing : m_vRows) {
        // A Key row also has an empty name; comparing the kinds keeps it from overwriting, or
        // being overwritten by, the default value of the same key.
        if (SameText(existing.strKey, row.strKey) && SameText(existing.strName, row.strName) &&
            (existing.eKind == CRegRow::EKind::Key) == (row.eKind == CRegRow::EKind::Key)) {
            existing = std::move(row);
            return;
        }
    }
    m_vRows.push_back(std::move(row));
}

void CRegTable::SetString(const std::wstring& key, const std::wstring& name, const std::wstring& text)
{
    Put(CRegRow{key, name, CRegRow::EKind::String, text, 0});
}

// Unlike SetString, never adds a row: with no matching value the table stays as it was and the
// result is false. A DWORD found there becomes a string.
bool CRegTable::ReplaceString(const std::wstring& key, const std::wstring& name, const std::wstring& text)
{
    for (CRegRow& existing : m_vRows) {
        if (existing.eKind != CRegRow::EKind::Key && SameText(existing.strKey, key) && SameText(existing.strName, name)) {
            existing = CRegRow{key, name, CRegRow::EKind::String, text, 0};
            return true;
        }
    }
    return false;
}

void CRegTable::SetDword(const std::wstring& key, const std::wstring& name, DWORD dwData)
{
    Put(CRegRow{key, name, CRegRow::EKind::Dword, L"", dwData});
}

void CRegTable::AddKey(const std::wstring& key)
{
    Put(CRegRow{key, L"", CRegRow::EKind::Key, L"", 0});
}

void CRegTable::AddForceRemove(const std::wstring& key)
{
    m_vForceRemove.push_back(key);
}

// Filters what the table holds at the time of the call, so it has to come after the last
// Add...Rows call.
void CRegTable::DropSharedRows()
{
    // True for keys common to both registry views. "TypeLib\{...}\1.0\0\win64" is kept, while
    // "TypeLib\{...}\1.0\FLAGS" and "Component Categories\{...}" are dropped. The prefixes end in
    // a backslash, so a bare "CLSID" counts as shared too.
    auto shared = [](const std::wstring& key) {
        if (StartsWithText(key, L"CLSID\\") || StartsWithText(key, L"Interface\\")) return false;
        // A type library's path is kept per width below the shared version key.
        const bool bWidthPath = key.size() > 6 && (SameText(key.substr(key.size() - 6), L"\\win32") ||
                                                    SameText(key.substr(key.size() - 6), L"\\win64"));
        return !(StartsWithText(key, L"TypeLib\\") && bWidthPath);
    };
    std::erase_if(m_vRows, [&](const CRegRow& row) { return shared(row.strKey); });
    // Forced removals go by the same test; otherwise this component would still delete a shared
    // key whose rows it no longer writes.
    std::erase_if(m_vForceRemove, shared);
}

HRESULT AddScriptRows(const char* pchScript, size_t cbScript, CRegTable* pTable) noexcept
{
    // The body allocates and can throw, and an exception leaving a noexcept function would end the
    // process; GuardBoundary stands in between.
    return GuardBoundary([&] {
        // The library's replacements, the mark standing for its path.
        CRegReplacements replacements;
        KV_RETURN_IF_FAILED(AddModuleReplacements(std::wstring(1, kModulePathMark), false, &replacements));
        CRegScript script;
        KV_RETURN_IF_FAILED(script.Parse(pchScript, cbScript, replacements));
        // The empty parent makes the script's top-level keys the first part of each path, relative
        // to the root the rows are later written under.
        for (const CRegNode& key : script.Keys()) KV_RETURN_IF_FAILED(AddScriptNode(L"", key, pTable));
        return S_OK;
    });
}

HRESULT AddProxyRows(CRegTable* pTable) noexcept
{
    return GuardBoundary([&] { return AddProxyListRows(KvProxyClass(), &KvProxyInterfaceAt, pTable); });
}

HRESULT AddOptionsProxyRows(CRegTable* pTable) noexcept
{
    return GuardBoundary(
        [&] { return AddProxyListRows(KvOptionsProxyClass(), &KvOptionsProxyInterfaceAt, pTable); });
}

HRESULT AddTypeLibRows(LPCWSTR pszPath, CRegTable* pTable) noexcept
{
    return GuardBoundary([&] {
        CComPtr<ITypeLib> typeLib;
        // REGKIND_NONE loads the library without registering it, so running the tool leaves the
        // machine's own registry alone.
        KV_RETURN_IF_FAILED(::LoadTypeLibEx(pszPath, REGKIND_NONE, typeLib.put()));
        TLIBATTR* pAttr = nullptr;
        KV_RETURN_IF_FAILED(typeLib->GetLibAttr(&pAttr));
        // Copied so that the attributes can be released at once, before any of the early returns
        // below.
        const TLIBATTR attr = *pAttr;
        typeLib->ReleaseTLibAttr(pAttr);
        KV_RETURN_HR_IF(attr.syskind != SYS_WIN32 && attr.syskind != SYS_WIN64, E_UNEXPECTED);

        const std::wstring libid = BracedGuid(attr.guid);
        // Both parts are hexadecimal: version 1.10 is registered as "1.a". The flags further down
        // are written in decimal.
        const std::wstring version = Hex(attr.wMajorVerNum) + L"." + Hex(attr.wMinorVerNum);
        const std::wstring versionKey = L"TypeLib\\" + libid + L"\\" + version;
        CBstr name, doc, helpFile;
        KV_RETURN_IF_FAILED(typeLib->GetDocumentation(-1, name.put(), doc.put(), nullptr, helpFile.put()));
        // The library's description is preferred and its name is the fallback; with neither, the
        // version key gets no default value.
        if (doc.get() != nullptr || name.get() != nullptr)
            pTable->SetString(versionKey, L"", doc.get() != nullptr ? doc.get() : name.get());
        // The locale is hexadecimal as well, so a neutral library for 64 bits ends in "\0\win64".
        pTable->SetString(versionKey + L"\\" + Hex(attr.lcid) + (attr.syskind == SYS_WIN64 ? L"\\win64" : L"\\win32"),
                          L"", std::wstring(1, kModulePathMark));
        pTable->SetString(versionKey + L"\\FLAGS", L"", std::to_wstring(attr.wLibFlags));
        // Self-registration names the help file's folder when the library
        // names a help file; otherwise the folder of the library serves.
        std::wstring helpDirectory;
        if (!HelpDirectoryOf(helpFile.get(), &helpDirectory)) helpDirectory.assign(1, kModuleFolderMark);
        pTable->SetString(versionKey + L"\\HELPDIR", L"", helpDirectory);

        const UINT cTypes = typeLib->GetTypeInfoCount();
        for (UINT i = 0; i < cTypes; ++i) {
            TYPEKIND kind;
            KV_RETURN_IF_FAILED(typeLib->GetTypeInfoType(i, &kind));
            // Coclasses, enumerations, records and the like have no Interface entry.
            if (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH) continue;
            CComPtr<ITypeInfo> typeInfo;
            KV_RETURN_IF_FAILED(typeLib->GetTypeInfo(i, typeInfo.put()));
            TYPEATTR* pTypeAttr = nullptr;
            KV_RETURN_IF_FAILED(typeInfo->GetTypeAttr(&pTypeAttr));
            const GUID iid = pTypeAttr->guid;
            const WORD wFlags = pTypeAttr->wTypeFlags;
            typeInfo->ReleaseTypeAttr(pTypeAttr);
            // The type library marshaler handles a plain interface only if it is marked
            // oleautomation; dispatch interfaces pass without that flag.
            if (kind == TKIND_INTERFACE && !(wFlags & TYPEFLAG_FOLEAUTOMATION)) continue;

            CBstr typeName;
            KV_RETURN_IF_FAILED(typeLib->GetDocumentation(i, typeName.put(), nullptr, nullptr, nullptr));
            // A dual interface is reported as TKIND_DISPATCH, so its flag has to be tested to give
            // it the automation marshaler; a dispatch-only one gets the other.
            const std::wstring marshaler =
                kind == TKIND_INTERFACE || (wFlags & TYPEFLAG_FDUAL) ? kAutomationMarshaler : kDispatchMarshaler;
            const std::wstring key = L"Interface\\" + BracedGuid(iid);
            if (typeName.get() != nullptr) pTable->SetString(key, L"", typeName.get());
            pTable->SetString(key + L"\\ProxyStubClsid", L"", marshaler);
            pTable->SetString(key + L"\\ProxyStubClsid32", L"", marshaler);
            pTable->SetString(key + L"\\TypeLib", L"", libid);
            pTable->SetString(key + L"\\TypeLib", L"Version", version);
        }
        // Then, as self-registration does, the marshaling code takes back
        // the entries of the interfaces it serves.
        const PROXY_STUB_TABLE proxies = MarshalingTable();
        KV_RETURN_HR_IF(::IsEqualCLSID(proxies.clsidProxyStub, GUID_NULL), E_UNEXPECTED);
        const std::wstring proxyClass = BracedGuid(proxies.clsidProxyStub);
        // ReplaceString rather than SetString: an entry without a row so far is skipped, not
        // created, and the false result is deliberately of no consequence.
        for (const std::wstring& entry : ProxyStubEntries(proxies)) pTable->ReplaceString(entry, L"", proxyClass);
        return S_OK;
    });
}

HRESULT AddDriverRows(REFCLSID clsid, LPCWSTR pszClassName, LPCWSTR pszThreadingModel, LCID lcidCategory,
                      LPCWSTR pszCategoryName, CRegTable* pTable) noexcept
{
    return GuardBoundary([&] {
        const std::wstring classKey = L"CLSID\\" + BracedGuid(clsid);
        const std::wstring catid = BracedGuid(CATID_ScannerDrivers);
        pTable->SetString(classKey, L"", pszClassName);
        pTable->SetString(classKey + L"\\InprocServer32", L"", std::wstring(1, kModulePathMark));
        pTable->SetString(classKey + L"\\InprocServer32", L"ThreadingModel", pszThreadingModel);
        // Membership in a category is expressed by the key's mere existence, so it needs a row of
        // its own without a value.
        pTable->AddKey(classKey + L"\\Implemented Categories\\" + catid);
        // The category manager names a description by its locale in hexadecimal.
        wchar_t wszLcid[16];
        // For example, locale 0x0409 becomes the value name "409", with no leading zero.
        std::swprintf(wszLcid, ARRAYSIZE(wszLcid), L"%lX", static_cast<unsigned long>(lcidCategory));
        pTable->SetString(L"Component Categories\\" + catid, wszLcid, pszCategoryName);
        return S_OK;
    });
}

HRESULT AddSampleDriverRows(CRegTable* pTable) noexcept
{
    return AddDriverRows(CLSID_KVSampleScanner, kSampleClassName, kSampleThreadingModel, kSampleCategoryLcid,
                         kSampleCategoryName, pTable);
}

// Works in a single pass, so the brackets inside an inserted reference stay live while those of
// the text are escaped: "a[b]" becomes "a[\[]b[\]]". Applying it to its own result would escape
// the references too, so it must run once per text.
std::wstring ToFormatted(const std::wstring& text, const std::wstring& moduleRef, const std::wstring& folderRef)
{
    std::wstring formatted;
    formatted.reserve(text.size() + 16);
    for (wchar_t ch : text) {
        if (ch == kModulePathMark)
            formatted += moduleRef;
        else if (ch == kModuleFolderMark)
            formatted += folderRef;
        else if (ch == L'[')
            formatted += L"[\\[]";
        else if (ch == L']')
            formatted += L"[\\]]";
        else
            formatted.push_back(ch);
    }
    return formatted;
}
