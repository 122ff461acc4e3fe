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
/// this path.  HResultFromLastError() when it cannot be obtained
/// (ERROR_MOD_NOT_FOUND for a handle that is no module of the process),
/// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when it does not fit into
/// MAX_PATH characters with its terminator.
HRESULT GetModulePathW(HINSTANCE hInstance, std::wstring* pPath) noexcept;

/// Adds the replacements a script of the module in path is offered: "Module"
/// (the path with single quotes doubled, and enclosed in double quotes when
/// the module is the process's executable), "Module_Raw" (quotes doubled,
/// never enclosed) and "APPID" (empty).
HRESULT AddModuleReplacements(const std::wstring& path, bool bExecutable, CRegReplacements* pReplacements) noexcept;

/// AddModuleReplacements for the file of hInstance.
HRESULT AddModuleReplacements(HINSTANCE hInstance, CRegReplacements* pReplacements) noexcept;

/// The REGISTRY resource nId of hModule (a module of the process, or a file
/// loaded as data): *ppchScript points into the module's image, *pcbScript
/// bytes long.  The loader's error when it has no such resource.
HRESULT LoadRegistryScript(HMODULE hModule, UINT nId, const char** ppchScript, size_t* pcbScript) noexcept;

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

/// Registers hInstance's type library for all users of the machine.
HRESULT RegisterModuleTypeLib(HINSTANCE hInstance) noexcept;

/// The entries that the library's own proxy/stub code takes back after the
/// type library's registration: ProxyStubClsid32 and ProxyStubClsid of every
/// interface of proxies, as paths below the classes root.  RegisterTypeLib
/// names the automation marshaler in those of its automation interfaces,
/// which copies one element of a counted array; each of these entries that
/// exists afterwards names proxies.clsidProxyStub, and none is created.
std::vector<std::wstring> ProxyStubEntries(const PROXY_STUB_TABLE& proxies);

/// Writes proxies.clsidProxyStub into each of ProxyStubEntries(proxies) that
/// exists below hRoot, in this process's registry view and in the other
/// width's (which RegisterTypeLib writes too, on a 64-bit system: both widths
/// serve their proxy code under the same class).  Creates nothing; every
/// other entry stays as it is.  An entry of this view that cannot be opened
/// for writing fails the step with its status; the other view's are written
/// where they can be.
HRESULT ReclaimProxyStubEntries(const PROXY_STUB_TABLE& proxies, HKEY hRoot) noexcept;

/// Removes the registration of hInstance's type library, by the identifier,
/// version, locale and system kind it carries.
HRESULT UnregisterModuleTypeLib(HINSTANCE hInstance) noexcept;
