/*
 * Splits a multipart body into parts recorded as offsets and lengths, so that a large image is not
 * copied while its envelope is being found. ReadImageReply takes the boundary out of the
 * Content-Type with ContentTypeParameter, hands it to ParseMultipart, and then cuts the same body
 * string by a part's ibBody and cbBody. The offsets hold only as long as that string stays
 * unchanged.
 */
#include "protocols/wsd/mime_multipart.h"

#include "base/status.h"
#include "drivers/wsd/kvwsd.h"

#include <cctype>

namespace wsd {

namespace {

std::string Lower(std::string s)
{
    // The inner cast matters: tolower is undefined for a negative char, and bytes above 0x7F are
    // negative where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s)
{
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::string ContentTypeParameter(const std::string& contentType, const char* pszName)
{
    const std::string wanted = Lower(pszName);
    size_t pos = contentType.find(';');
    while (pos != std::string::npos && pos < contentType.size()) {
        ++pos;
        const size_t eq = contentType.find('=', pos);
        if (eq == std::string::npos) break;
        const std::string name = Lower(Trim(contentType.substr(pos, eq - pos)));
        size_t i = eq + 1;
        while (i < contentType.size() && (contentType[i] == ' ' || contentType[i] == '\t')) ++i;
        std::string value;
        if (i < contentType.size() && contentType[i] == '"') {
            // A quoted value runs to its closing quote and the search for the next ';' starts
            // there, so boundary="a;b" yields a;b whole. An unclosed quote ends the search with an
            // empty result.
            const size_t close = contentType.find('"', i + 1);
            if (close == std::string::npos) break;
            value = contentType.substr(i + 1, close - i - 1);
            pos = contentType.find(';', close);
        } else {
            pos = contentType.find(';', i);
            value = Trim(contentType.substr(i, pos == std::string::npos ? std::string::npos : pos - i));
        }
        if (name == wanted) return value;
    }
    return std::string();
}

HRESULT ParseMultipart(const std::string& body, const std::string& boundary, std::vector<MIME_PART>* pParts) noexcept
{
    return GuardBoundary([&]() -> HRESULT {
        KV_RETURN_HR_IF(pParts == nullptr, E_POINTER);
        pParts->clear();
        KV_RETURN_HR_IF(boundary.empty() || boundary.size() > kMimeMaxBoundary, KVWSD_E_PROTOCOL);
        const std::string delimiter = "--" + boundary;
        // The first delimiter begins the body or a line (after a preamble).
        size_t pos = body.compare(0, delimiter.size(), delimiter) == 0 ? 0 : body.find("\r\n" + delimiter);
        KV_RETURN_HR_IF(pos == std::string::npos, KVWSD_E_PROTOCOL);
        if (pos != 0) pos += 2;
        std::vector<MIME_PART> parts;
        for (;;) {
            pos += delimiter.size();
            if (body.compare(pos, 2, "--") == 0) break;  // the closing delimiter
            // The rest of the delimiter's line: white space, then its end.
            const size_t eol = body.find("\r\n", pos);
            // With boundary "a", a line "--ab" leaves "b" here and is refused rather than taken
            // for a delimiter.
            KV_RETURN_HR_IF(eol == std::string::npos || Trim(body.substr(pos, eol - pos)).size() != 0, KVWSD_E_PROTOCOL);
            KV_RETURN_HR_IF(parts.size() >= kMimeMaxParts, KVWSD_E_PROTOCOL);
            // Searching from eol, not past it, admits a part without headers: headersEnd then
            // equals eol, the loop below does not run and the body starts at eol + 4.
            const size_t headersEnd = body.find("\r\n\r\n", eol);
            KV_RETURN_HR_IF(headersEnd == std::string::npos || headersEnd - eol > kMimeMaxHeaderBytes,
                            KVWSD_E_PROTOCOL);
            MIME_PART part;
            // The last header's line ends at headersEnd itself, so the find below succeeds on each
            // turn and line stops at headersEnd + 2.
            for (size_t line = eol + 2; line < headersEnd + 2;) {
                const size_t end = body.find("\r\n", line);
                const std::string header = body.substr(line, end - line);
                line = end + 2;
                const size_t colon = header.find(':');
                if (colon == std::string::npos) continue;
                const std::string name = Lower(Trim(header.substr(0, colon)));
                std::string value = Trim(header.substr(colon + 1));
                if (name == "content-id") {
                    if (value.size() >= 2 && value.front() == '<' && value.back() == '>')
                        value = value.substr(1, value.size() - 2);
                    part.contentId = value;
                } else if (name == "content-type") {
                    part.contentType = value;
                }
            }
            part.ibBody = headersEnd + 4;
            // The CRLF before a delimiter belongs to the delimiter, so it is not counted in
            // cbBody.
            const size_t next = body.find("\r\n" + delimiter, part.ibBody);
            KV_RETURN_HR_IF(next == std::string::npos, KVWSD_E_PROTOCOL);
            part.cbBody = next - part.ibBody;
            parts.push_back(std::move(part));
            pos = next + 2;
        }
        // Success therefore means at least one part, which lets ReadImageReply use parts.begin()
        // as the root.
        KV_RETURN_HR_IF(parts.empty(), KVWSD_E_PROTOCOL);
        *pParts = std::move(parts);
        return S_OK;
    });
}

}  // namespace wsd
