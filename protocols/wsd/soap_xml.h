#pragma once
// SOAP messages as XML: read into a small bounded tree and written, both
// with XmlLite (no DTD, bounded depth, node count and sizes).

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace wsd {

/// Namespaces of the messages the driver reads and writes.
inline constexpr wchar_t kNsSoap[] = L"http://www.w3.org/2003/05/soap-envelope";
inline constexpr wchar_t kNsAddressing[] = L"http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr wchar_t kNsScan[] = L"http://schemas.microsoft.com/windows/2006/08/wdp/scan";
inline constexpr wchar_t kNsMex[] = L"http://schemas.xmlsoap.org/ws/2004/09/mex";
inline constexpr wchar_t kNsDevProfile[] = L"http://schemas.xmlsoap.org/ws/2006/02/devprof";

/// \brief One element: its namespace, local name, attributes, text and children.
struct XML_NODE {
    std::wstring ns;
    std::wstring name;
    std::vector<std::pair<std::wstring, std::wstring>> attributes;  // local name, value
    std::wstring text;                                              // its own text, joined
    std::vector<XML_NODE> children;

    /// The first child of this name (and namespace, when given); nullptr when none.
    const XML_NODE* Child(LPCWSTR pszName, LPCWSTR pszNs = nullptr) const noexcept;
    /// The first element of this name anywhere below (depth first).
    const XML_NODE* Find(LPCWSTR pszName, LPCWSTR pszNs = nullptr) const noexcept;
    /// The value of an attribute (empty when absent).
    std::wstring Attribute(LPCWSTR pszName) const;
    /// The text with white space at both ends removed.
    std::wstring Trimmed() const;
};

/// Bounds of a document read.
inline constexpr UINT kXmlMaxDepth = 32;
inline constexpr size_t kXmlMaxNodes = 50000;
inline constexpr size_t kXmlMaxText = 64 * 1024;

/// Reads a document (at most kWsdMaxXmlBytes) into *pRoot.  KVWSD_E_PROTOCOL
/// when it is not well formed, has a DTD, or passes a bound.
HRESULT ParseXml(const std::string& xml, XML_NODE* pRoot) noexcept;

/// \brief Writes a document with XmlLite, elements in the namespaces above
/// (each given with its prefix), and hands out its UTF-8 bytes.
class CXmlBuilder {
public:
    CXmlBuilder() noexcept;
    ~CXmlBuilder();
    CXmlBuilder(const CXmlBuilder&) = delete;
    CXmlBuilder& operator=(const CXmlBuilder&) = delete;

    /// The first failure of any call below is kept and answered by Finish.
    void Start(LPCWSTR pszPrefix, LPCWSTR pszName, LPCWSTR pszNs) noexcept;
    void Attribute(LPCWSTR pszName, const std::wstring& value) noexcept;
    /// Declares a prefix on the element just started.
    void Declare(LPCWSTR pszPrefix, LPCWSTR pszNs) noexcept;
    void Text(const std::wstring& text) noexcept;
    void End() noexcept;
    /// Start, Text, End.
    void Element(LPCWSTR pszPrefix, LPCWSTR pszName, LPCWSTR pszNs, const std::wstring& text) noexcept;
    HRESULT Finish(std::string* pXml) noexcept;

private:
    struct STATE;
    std::unique_ptr<STATE> m_pState;
};

}  // namespace wsd
