#pragma once
// The steps of the library's self-registration, each on the file of a given
// module instance, so that they can run on a copy of the library or on a
// scratch root key.

#include "server/registrar.h"

#include <oaidl.h>
#include <windows.h>

#include <string>
#include <vector>

/// Resource id of the library's registry script (resource type "REGISTRY").
constexpr UINT kRegistryScriptId = 101;

/// The full path of hInstance's file as UTF-16, as the system keeps it (every
/// character, whether or not the ANSI code page has it); registration uses
/// this path.  HRESULT_FROM_WIN32(GetLastError()) when it cannot be obtained
/// (ERROR_MOD_NOT_FOUND for a handle that is no module of the process),
/// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when it does not fit into
/// MAX_PATH characters with its terminator.
HRESULT GetModulePathW(HINSTANCE hInstance, std::wstring* pPath) noexcept;

/// Adds the replacements a script of hInstance is offered: "Module" (the path
/// with single quotes doubled, and enclosed in double quotes when hInstance is
/// the process's executable), "Module_Raw" (quotes doubled, never enclosed) and
/// "APPID" (empty).
HRESULT AddModuleReplacements(HINSTANCE hInstance, CRegReplacements* pReplacements) noexcept;

/// Runs the REGISTRY resource nId of hInstance against hRoot with the module's
/// replacements.
HRESULT UpdateRegistryFromResource(HINSTANCE hInstance, UINT nId, bool bRegister, HKEY hRoot) noexcept;

/// pszPath with its extension (the text from the last '.' after the last
/// separator) replaced by ".tlb", or ".tlb" added when it has none.
std::wstring TypeLibFallbackPath(const std::wstring& path);

/// The help directory RegisterTypeLib is given for a help file: everything
/// before its last '\', '/' or ':' (empty when there is none).  False, with
/// nothing to pass, when the type library names no help file.
bool HelpDirectoryOf(LPCWSTR pszHelpFile, std::wstring* pDirectory);

/// Loads hInstance's type library from its file, or failing that from the
/// same path with the extension ".tlb"; *pPath is the path it loaded from.
/// The status of the second attempt when neither loads.
HRESULT LoadModuleTypeLib(HINSTANCE hInstance, ITypeLib** ppTypeLib, std::wstring* pPath) noexcept;

/// \brief The library's own marshaling: the class that serves its proxy/stub
/// code, and the interfaces that code is for.
struct PROXY_STUB_TABLE {
    CLSID clsidProxyStub;
    std::vector<IID> iidInterfaces;
};

/// Registers hInstance's type library for all users of the machine, then
/// gives the interfaces of proxies back to proxies.clsidProxyStub (see
/// ReclaimAutomationInterfaces), below HKEY_CLASSES_ROOT.
HRESULT RegisterModuleTypeLib(HINSTANCE hInstance, const PROXY_STUB_TABLE& proxies) noexcept;

/// RegisterTypeLib enters every automation interface of a type library
/// (flagged oleautomation, or dual) with the automation marshaler as its
/// ProxyStubClsid32 and ProxyStubClsid.  For each such interface of pTypeLib
/// that proxies carries code for, this writes both back to proxies.clsidProxyStub,
/// below hRoot's "Interface" key, and rewrites those of the two that exist
/// in the other width's registry view (which RegisterTypeLib writes too);
/// every other entry, and every other interface, stays as it is.
HRESULT ReclaimAutomationInterfaces(ITypeLib* pTypeLib, const PROXY_STUB_TABLE& proxies, HKEY hRoot) noexcept;

/// Removes the registration of hInstance's type library, by the identifier,
/// version, locale and system kind it carries.
HRESULT UnregisterModuleTypeLib(HINSTANCE hInstance) noexcept;
