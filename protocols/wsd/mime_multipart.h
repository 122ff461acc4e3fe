#pragma once
// A multipart/related body (an image reply packaged with XOP): its parts
// found within bounds, their bodies left in place.

#include <windows.h>

#include <string>
#include <vector>

namespace wsd {

/// \brief One part: its Content-ID (without the angle brackets), its
/// Content-Type, and where its body lies in the whole.
struct MIME_PART {
    std::string contentId;
    std::string contentType;
    size_t ibBody = 0;
    size_t cbBody = 0;
};

/// The value of a parameter of a Content-Type ("boundary"), quotes removed;
/// empty when absent.  Names compare without regard to case.
std::string ContentTypeParameter(const std::string& contentType, const char* pszName);

/// Bounds of a body read.
inline constexpr size_t kMimeMaxParts = 8;
inline constexpr size_t kMimeMaxHeaderBytes = 4096;
inline constexpr size_t kMimeMaxBoundary = 70;

/// Finds the parts of body, delimited by boundary.  KVWSD_E_PROTOCOL when
/// the boundary is empty or too long, a delimiter or the closing delimiter
/// is missing (a cut body), a part's headers pass kMimeMaxHeaderBytes, or
/// there are more than kMimeMaxParts parts.
HRESULT ParseMultipart(const std::string& body, const std::string& boundary, std::vector<MIME_PART>* pParts) noexcept;

}  // namespace wsd
