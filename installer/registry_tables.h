#pragma once
// The installer's registry entries, derived at build time from what
// self-registration writes: the class script (parsed by the library's own
// registrar), the marshaling code's interface list, the type library, and
// the drivers' classes and category, the options proxy's interfaces.

#include <windows.h>

#include <string>
#include <vector>

/// Stands, in a row's text, for the path of the module the row registers.
inline constexpr wchar_t kModulePathMark = L'\uE000';
/// Stands for the folder holding that module (no trailing separator).
inline constexpr wchar_t kModuleFolderMark = L'\uE001';

/// \brief One entry of the package's Registry table, below HKEY_CLASSES_ROOT.
struct CRegRow {
    enum class EKind : BYTE { String, Dword, Key };

    std::wstring strKey;
    /// Empty for the key's default value.
    std::wstring strName;
    EKind eKind = EKind::String;
    std::wstring strText;  ///< String: the data, possibly holding the marks above
    DWORD dwData = 0;      ///< Dword: the data
};

/// \brief The registry entries of one module, in the order they were found.
class CRegTable {
public:
    /// Sets a value, replacing an earlier row of the same key and name (as a
    /// later registry write would).
    void SetString(const std::wstring& key, const std::wstring& name, const std::wstring& text);
    void SetDword(const std::wstring& key, const std::wstring& name, DWORD dwData);
    /// Sets a string value only where the table holds that value already, as
    /// a write to an existing entry; false, with nothing added, otherwise.
    bool ReplaceString(const std::wstring& key, const std::wstring& name, const std::wstring& text);
    /// A key that holds neither values nor subkeys of its own.
    void AddKey(const std::wstring& key);
    /// A key whose subtree registration deletes before writing.
    void AddForceRemove(const std::wstring& key);

    /// Drops every row outside CLSID and Interface, except a type library's
    /// win32/win64 path: 64-bit Windows shares those keys between its two
    /// registry views, so a package holding both libraries writes them once.
    void DropSharedRows();

    const std::vector<CRegRow>& Rows() const noexcept { return m_vRows; }
    const std::vector<std::wstring>& ForceRemoveKeys() const noexcept { return m_vForceRemove; }

private:
    void Put(CRegRow row);
    std::vector<CRegRow> m_vRows;
    std::vector<std::wstring> m_vForceRemove;
};

/// The class script's entries, parsed by the library's registrar with the
/// module's path standing for %MODULE%.  E_NOTIMPL for a NoRemove key that
/// carries a value, which a package could not keep on uninstall.
HRESULT AddScriptRows(const char* pchScript, size_t cbScript, CRegTable* pTable) noexcept;

/// What the marshaling code's registration writes: every interface of the
/// proxy file list with its proxy class and method count, and the proxy class.
HRESULT AddProxyRows(CRegTable* pTable) noexcept;

/// What the options proxy's (kvscanoptps.dll's) registration writes: its
/// interfaces with their proxy class and method counts, and that class.
HRESULT AddOptionsProxyRows(CRegTable* pTable) noexcept;

/// What type library registration writes for the library in pszPath, then
/// the marshaling code's class in every entry of ProxyStubEntries the table
/// holds, as self-registration gives them back.
HRESULT AddTypeLibRows(LPCWSTR pszPath, CRegTable* pTable) noexcept;

/// What a scanner driver's self-registration writes: its class key with the
/// server and threading model, and its membership in the driver category.
HRESULT AddDriverRows(REFCLSID clsid, LPCWSTR pszClassName, LPCWSTR pszThreadingModel, LCID lcidCategory,
                      LPCWSTR pszCategoryName, CRegTable* pTable) noexcept;
/// What the sample driver's registration writes.
HRESULT AddSampleDriverRows(CRegTable* pTable) noexcept;
/// What the SANE network driver's registration writes (registry_tables_sane.cpp:
/// the drivers' headers are not meant to meet in one file).
HRESULT AddSaneDriverRows(CRegTable* pTable) noexcept;
/// What the eSCL driver's registration writes (registry_tables_escl.cpp).
HRESULT AddEsclDriverRows(CRegTable* pTable) noexcept;
/// What the WSD driver's registration writes (registry_tables_wsd.cpp).
HRESULT AddWsdDriverRows(CRegTable* pTable) noexcept;

/// Text in the Windows Installer's formatted form: square brackets
/// escaped, the marks replaced by the given references.
std::wstring ToFormatted(const std::wstring& text, const std::wstring& moduleRef, const std::wstring& folderRef);
