#pragma once
// The device's page image (PNG, JPEG, whatever the system's imaging
// component reads) turned into the lines the driver promised.

#include "base/unique_any.h"
#include "protocols/escl/http_client.h"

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

/// Decodes image into *pPage (BytesPerLine * dwHeight bytes).  With
/// pImageLayout the page is the image at its own size (written there: a
/// device may round its pixel count otherwise than promised); without it a
/// larger image is cut at the layout's size, a smaller one filled with
/// white.  KVESCL_E_PROTOCOL when the image does not decode.
HRESULT DecodePage(const std::string& image, const PAGE_LAYOUT& layout, std::vector<BYTE>* pPage,
                   PAGE_LAYOUT* pImageLayout = nullptr) noexcept;

class CArrivingStream;

/// \brief A page decoded while it arrives: given as the sink of the page's
/// request, it takes a successful reply of a promised length and decodes it
/// on a thread of its own as the bytes come, so that the decoding overlaps
/// the fetching; Finish gives the page or the first failure.
class CStreamedPage final : public IBodySink {
public:
    explicit CStreamedPage(const PAGE_LAYOUT& layout) noexcept : m_layout(layout) {}
    /// Ends a decoding still going (its stream fails its reads) and waits for it.
    ~CStreamedPage();
    CStreamedPage(const CStreamedPage&) = delete;
    CStreamedPage& operator=(const CStreamedPage&) = delete;

    bool Want(const RESPONSE& head, DWORD cbLength) noexcept override;
    HRESULT Data(const char* pb, DWORD cb) noexcept override;

    /// Whether the reply's body was taken here (else it is in the response).
    bool Took() const noexcept { return m_thread.get() != nullptr; }
    /// Once the request has returned hrFetch: the decoded page, the
    /// request's failure, or the decoding's (DecodePage's statuses).  The
    /// page is the image at its own size, which *pImageLayout gets.
    HRESULT Finish(HRESULT hrFetch, std::vector<BYTE>* pPage, PAGE_LAYOUT* pImageLayout = nullptr) noexcept;

private:
    static DWORD WINAPI Decoding(void* pv) noexcept;

    PAGE_LAYOUT m_layout;
    CArrivingStream* m_pStream = nullptr;  // a reference of its own
    unique_handle m_thread;
    HRESULT m_hrDecode = E_UNEXPECTED;
    std::vector<BYTE> m_page;
    PAGE_LAYOUT m_imageLayout;
};

}  // namespace escl
