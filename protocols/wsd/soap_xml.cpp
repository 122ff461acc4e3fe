/*
 * Turns XML text into a tree of XML_NODE and writes XML through a builder, both on XmlLite.
 * ParseXml reads the whole document into nodes under limits on size, depth, node count and text,
 * after which the lookup methods walk the finished tree without touching the reader. CXmlBuilder
 * streams elements into memory and keeps the first failure in its state, so callers can chain
 * writes unchecked and learn the result from Finish, which must come last.
 */
#include "protocols/wsd/soap_xml.h"

#include "base/com_ptr.h"
#include "base/status.h"
#include "base/unique_any.h"
#include "drivers/wsd/kvwsd.h"

#include <objbase.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <cwctype>

namespace wsd {

namespace {

namespace close {
inline void Library(HMODULE h) noexcept { ::FreeLibrary(h); }
}  // namespace close
using unique_hmodule = unique_any<HMODULE, close::Library>;

// XmlLite has no import library in the tool chain: it is loaded for each
// document, and kept loaded while a reader or writer of it lives.
template <class PROC>
HRESULT XmlLiteProc(LPCSTR pszName, unique_hmodule* phModule, PROC* pProc)
{
    // The caller owns the module and must release the reader or writer before it. Both users get
    // this from declaration order: the module is declared first and so destroyed last.
    phModule->reset(::LoadLibraryW(L"xmllite.dll"));
    KV_RETURN_HR_IF(!*phModule, HResultFromLastError());
    *pProc = reinterpret_cast<PROC>(reinterpret_cast<void*>(::GetProcAddress(phModule->get(), pszName)));
    KV_RETURN_HR_IF(*pProc == nullptr, HResultFromLastError());
    return S_OK;
}

// A null pszNs accepts any namespace. Names are compared exactly, case included.
bool Matches(const XML_NODE& node, LPCWSTR pszName, LPCWSTR pszNs) noexcept
{
    return node.name == pszName && (pszNs == nullptr || node.ns == pszNs);
}

}  // namespace

// Looks at direct children only and returns the first match. The pointer leads into this node's
// own vector, so it lasts only while the tree is neither changed nor destroyed.
const XML_NODE* XML_NODE::Child(LPCWSTR pszName, LPCWSTR pszNs) const noexcept
{
    for (const XML_NODE& child : children)
        if (Matches(child, pszName, pszNs)) return &child;
    return nullptr;
}

// Searches all descendants depth first, in document order, and leaves out the node itself. If the
// first child holds a "c" and the second child is a "c", Find returns the nested one, while Child
// returns the second child.
const XML_NODE* XML_NODE::Find(LPCWSTR pszName, LPCWSTR pszNs) const noexcept
{
    for (const XML_NODE& child : children) {
        if (Matches(child, pszName, pszNs)) return &child;
        if (const XML_NODE* p = child.Find(pszName, pszNs)) return p;
    }
    return nullptr;
}

// ParseXml stores attributes by local name, so prefixes play no part here. An absent attribute and
// an empty one both give an empty string.
std::wstring XML_NODE::Attribute(LPCWSTR pszName) const
{
    for (const auto& a : attributes)
        if (a.first == pszName) return a.second;
    return std::wstring();
}

std::wstring XML_NODE::Trimmed() const
{
    // For "  300\n" the first kept character is at 2 and the last at 4, so 4 - 2 + 1 = 3
    // characters are copied. Text of white space alone returns early, so the second search always
    // finds something.
    const size_t first = text.find_first_not_of(L" \t\r\n");
    if (first == std::wstring::npos) return std::wstring();
    return text.substr(first, text.find_last_not_of(L" \t\r\n") - first + 1);
}

// The tree is built in a local node and moved out at the end, so on failure *pRoot is left empty.
// Malformed or oversized input gives KVWSD_E_PROTOCOL; failures to set up the reader keep their
// own codes.
HRESULT ParseXml(const std::string& xml, XML_NODE* pRoot) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pRoot == nullptr, E_POINTER);
        *pRoot = XML_NODE();
        KV_RETURN_HR_IF(xml.empty() || xml.size() > kWsdMaxXmlBytes, KVWSD_E_PROTOCOL);
        unique_hmodule hXmlLite;
        HRESULT(WINAPI * pCreate)(REFIID, void**, IMalloc*) = nullptr;
        KV_RETURN_IF_FAILED(XmlLiteProc("CreateXmlReader", &hXmlLite, &pCreate));

        // The system's reader ends the process when the input ends right
        // after the XML declaration: it is given one more line end, which a
        // document may always have after its element (in UTF-16 when the
        // document's mark says so).
        std::string input = xml;
        // The length 2 is given explicitly because each UTF-16 line end contains a zero byte, at
        // which a plain string append would stop.
        if (input.compare(0, 2, "\xFF\xFE") == 0) input.append("\n\0", 2);
        else if (input.compare(0, 2, "\xFE\xFF") == 0) input.append("\0\n", 2);
        else input += '\n';
        CComPtr<IStream> pStream;
        pStream.reset(::SHCreateMemStream(reinterpret_cast<const BYTE*>(input.data()), static_cast<UINT>(input.size())));
        KV_RETURN_HR_IF(!pStream, E_OUTOFMEMORY);
        CComPtr<IXmlReader> pReader;
        KV_RETURN_IF_FAILED(pCreate(__uuidof(IXmlReader), pReader.put_void(), nullptr));
        // With DTDs prohibited a DOCTYPE makes Read fail, so the document can't define entities
        // that expand.
        KV_RETURN_IF_FAILED(pReader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit));
        KV_RETURN_IF_FAILED(pReader->SetProperty(XmlReaderProperty_MaxElementDepth, kXmlMaxDepth));
        KV_RETURN_IF_FAILED(pReader->SetInput(pStream.get()));

        XML_NODE document;
        // The stack of open elements, with the artificial document node at the bottom as the
        // root's parent. The raw pointers stay valid although children vectors grow and move their
        // items: a new child is added only to the innermost open element, whose earlier children
        // are closed and no longer on the stack.
        std::vector<XML_NODE*> open{&document};
        size_t cNodes = 0;
        XmlNodeType type;
        HRESULT hr;
        // Read gives S_OK for each node, S_FALSE at the end of the input and a failure code for
        // malformed XML; the check after the loop tells the last two apart.
        while ((hr = pReader->Read(&type)) == S_OK) {
            // Every node takes at least one byte of the document: a reader
            // that hands out more has stopped moving and the document is refused.
            KV_RETURN_HR_IF(++cNodes > kXmlMaxNodes || cNodes > xml.size(), KVWSD_E_PROTOCOL);
            LPCWSTR psz = nullptr;
            UINT cch = 0;
            switch (type) {
            case XmlNodeType_Element: {
                KV_RETURN_HR_IF(open.size() > kXmlMaxDepth, KVWSD_E_PROTOCOL);
                XML_NODE node;
                KV_RETURN_HR_IF(FAILED(pReader->GetLocalName(&psz, &cch)), KVWSD_E_PROTOCOL);
                node.name.assign(psz, cch);
                KV_RETURN_HR_IF(FAILED(pReader->GetNamespaceUri(&psz, &cch)), KVWSD_E_PROTOCOL);
                node.ns.assign(psz, cch);
                // Asked while the reader still stands on the element, as the attribute loop moves
                // it away. An element such as <a/> has no end node to pop it, so it must not be
                // pushed below.
                const bool bEmpty = pReader->IsEmptyElement() != FALSE;
                for (HRESULT hrAttr = pReader->MoveToFirstAttribute(); hrAttr == S_OK;
                     hrAttr = pReader->MoveToNextAttribute()) {
                    // Attributes count against the same node limit, so one element can't carry an
                    // unbounded number of them.
                    KV_RETURN_HR_IF(++cNodes > kXmlMaxNodes, KVWSD_E_PROTOCOL);
                    std::pair<std::wstring, std::wstring> attribute;
                    KV_RETURN_HR_IF(FAILED(pReader->GetLocalName(&psz, &cch)), KVWSD_E_PROTOCOL);
                    attribute.first.assign(psz, cch);
                    KV_RETURN_HR_IF(FAILED(pReader->GetValue(&psz, &cch)) || cch > kXmlMaxText, KVWSD_E_PROTOCOL);
                    attribute.second.assign(psz, cch);
                    node.attributes.push_back(std::move(attribute));
                }
                XML_NODE* pParent = open.back();
                pParent->children.push_back(std::move(node));
                if (!bEmpty) open.push_back(&pParent->children.back());
                break;
            }
            case XmlNodeType_EndElement:
                // The document node must stay on the stack, so an end without an open element is
                // refused.
                KV_RETURN_HR_IF(open.size() < 2, KVWSD_E_PROTOCOL);
                open.pop_back();
                break;
            case XmlNodeType_Text:
            case XmlNodeType_CDATA:
            case XmlNodeType_Whitespace:
                KV_RETURN_HR_IF(FAILED(pReader->GetValue(&psz, &cch)), KVWSD_E_PROTOCOL);
                // Pieces of text around child elements join in one string, as in <a>x<b/>y</a>,
                // where a's text is "xy". The limit therefore applies to the sum, not to each
                // piece.
                KV_RETURN_HR_IF(open.back()->text.size() + cch > kXmlMaxText, KVWSD_E_PROTOCOL);
                // White space outside the root, such as the line end added above, is dropped.
                if (open.size() > 1) open.back()->text.append(psz, cch);
                break;
            default:
                break;
            }
        }
        // Accepts only input read to its end, with every element closed and exactly one root.
        KV_RETURN_HR_IF(hr != S_FALSE || open.size() != 1 || document.children.size() != 1, KVWSD_E_PROTOCOL);
        *pRoot = std::move(document.children.front());
        return S_OK;
    });
}

// Members are destroyed in reverse order: the writer, then its stream, then the library whose code
// both writer calls and release run in. hr holds the first failure, after which the writing
// methods do nothing.
struct CXmlBuilder::STATE {
    unique_hmodule hXmlLite;
    CComPtr<IStream> pStream;
    CComPtr<IXmlWriter> pWriter;
    HRESULT hr = S_OK;
};

// A constructor can't return a status, so a failure is kept in hr for Finish to report. If even
// the state could not be allocated, m_pState stays null and Finish returns E_OUTOFMEMORY.
CXmlBuilder::CXmlBuilder() noexcept
{
    const HRESULT hr = GuardBoundary([&]() -> HRESULT {
        m_pState = std::make_unique<STATE>();
        HRESULT(WINAPI * pCreate)(REFIID, void**, IMalloc*) = nullptr;
        KV_RETURN_IF_FAILED(XmlLiteProc("CreateXmlWriter", &m_pState->hXmlLite, &pCreate));
        // TRUE makes the stream free its memory block on its last release.
        KV_RETURN_IF_FAILED(::CreateStreamOnHGlobal(nullptr, TRUE, m_pState->pStream.put()));
        KV_RETURN_IF_FAILED(pCreate(__uuidof(IXmlWriter), m_pState->pWriter.put_void(), nullptr));
        KV_RETURN_IF_FAILED(m_pState->pWriter->SetOutput(m_pState->pStream.get()));
        return m_pState->pWriter->WriteStartDocument(XmlStandalone_Omit);
    });
    if (m_pState && FAILED(hr)) m_pState->hr = hr;
}

CXmlBuilder::~CXmlBuilder() = default;

void CXmlBuilder::Start(LPCWSTR pszPrefix, LPCWSTR pszName, LPCWSTR pszNs) noexcept
{
    if (m_pState && SUCCEEDED(m_pState->hr)) m_pState->hr = m_pState->pWriter->WriteStartElement(pszPrefix, pszName, pszNs);
}

// Must follow Start or another attribute, before any text or child is written; otherwise the
// writer fails and that failure sticks. The writer escapes the value.
void CXmlBuilder::Attribute(LPCWSTR pszName, const std::wstring& value) noexcept
{
    if (m_pState && SUCCEEDED(m_pState->hr))
        m_pState->hr = m_pState->pWriter->WriteAttributeString(nullptr, pszName, nullptr, value.c_str());
}

// Writes xmlns:PREFIX="NS" on the element just started, so that elements inside it can use the
// prefix without declaring it again.
void CXmlBuilder::Declare(LPCWSTR pszPrefix, LPCWSTR pszNs) noexcept
{
    if (m_pState && SUCCEEDED(m_pState->hr))
        m_pState->hr = m_pState->pWriter->WriteAttributeString(L"xmlns", pszPrefix, nullptr, pszNs);
}

// The writer escapes markup characters, so callers pass plain text: "a < b" is written as "a &lt;
// b".
void CXmlBuilder::Text(const std::wstring& text) noexcept
{
    if (m_pState && SUCCEEDED(m_pState->hr)) m_pState->hr = m_pState->pWriter->WriteString(text.c_str());
}

void CXmlBuilder::End() noexcept
{
    if (m_pState && SUCCEEDED(m_pState->hr)) m_pState->hr = m_pState->pWriter->WriteEndElement();
}

// Writes a whole leaf element. It is closed at once, so one that needs attributes or children has
// to be built with Start and End.
void CXmlBuilder::Element(LPCWSTR pszPrefix, LPCWSTR pszName, LPCWSTR pszNs, const std::wstring& text) noexcept
{
    Start(pszPrefix, pszName, pszNs);
    Text(text);
    End();
}

// Reports the first failure of the whole chain of writes. It works once: after a success a second
// call clears *pXml and returns E_UNEXPECTED.
HRESULT CXmlBuilder::Finish(std::string* pXml) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pXml == nullptr, E_POINTER);
        pXml->clear();
        KV_RETURN_HR_IF(!m_pState, E_OUTOFMEMORY);
        KV_RETURN_IF_FAILED(m_pState->hr);
        // Ending the document closes elements still open, and the flush moves the writer's
        // buffered output into the stream; without it the size read next could fall short.
        KV_RETURN_IF_FAILED(m_pState->pWriter->WriteEndDocument());
        KV_RETURN_IF_FAILED(m_pState->pWriter->Flush());
        STATSTG stat = {};
        KV_RETURN_IF_FAILED(m_pState->pStream->Stat(&stat, STATFLAG_NONAME));
        KV_RETURN_HR_IF(stat.cbSize.QuadPart > kWsdMaxXmlBytes, E_OUTOFMEMORY);
        std::string bytes(static_cast<size_t>(stat.cbSize.QuadPart), '\0');
        LARGE_INTEGER zero = {};
        // Writing left the stream's position at its end, where a read would return nothing.
        KV_RETURN_IF_FAILED(m_pState->pStream->Seek(zero, STREAM_SEEK_SET, nullptr));
        ULONG cbRead = 0;
        KV_RETURN_IF_FAILED(m_pState->pStream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &cbRead));
        bytes.resize(cbRead);
        // The writer's output starts with a byte order mark, which HTTP bodies go without.
        if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
        *pXml = std::move(bytes);
        m_pState->hr = E_UNEXPECTED;  // one document per builder
        return S_OK;
    });
}

}  // namespace wsd
