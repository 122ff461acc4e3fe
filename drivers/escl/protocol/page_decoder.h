#pragma once
// The device's page image (PNG, JPEG, whatever the system's imaging
// component reads) turned into the lines the driver promised.

#include <windows.h>

#include <string>
#include <vector>

namespace escl {

/// \brief The page's layout as promised: RGB or grey, 8 bits, no pad bytes.
struct PAGE_LAYOUT {
    DWORD dwWidth = 0;
    DWORD dwHeight = 0;
    bool bGrey = false;
    DWORD BytesPerLine() const noexcept { return bGrey ? dwWidth : dwWidth * 3; }
};

/// Decodes image into *pPage (BytesPerLine * dwHeight bytes): a larger
/// image is cut at the layout's size, a smaller one filled with white.
/// KVESCL_E_PROTOCOL when the image does not decode.
HRESULT DecodePage(const std::string& image, const PAGE_LAYOUT& layout, std::vector<BYTE>* pPage) noexcept;

}  // namespace escl
