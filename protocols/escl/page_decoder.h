#pragma once
// The device's page image (PNG, JPEG, whatever the system's imaging
// component reads) turned into the lines the driver promised.

#include "base/unique_any.h"
#include "protocols/escl/http_client.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

namespace escl {

/// \brief The page's layout as promised, no pad bytes: RGB or grey samples
/// of 8 or 16 bits (16: least significant byte first), or black and white
/// (byBits 1, grey): bits most significant first, a set bit black.
struct PAGE_LAYOUT {
    DWORD dwWidth = 0;
    DWORD dwHeight = 0;
    bool bGrey = false;
    BYTE byBits = 8;
    DWORD BytesPerLine() const noexcept
    {
        return byBits == 1 ? (dwWidth + 7) / 8 : dwWidth * (bGrey ? 1 : 3) * (byBits / 8);
    }
    /// Every byte of a white line.
    BYTE WhiteByte() const noexcept { return byBits == 1 ? 0x00 : 0xFF; }
};

/// Decodes image into *pPage: the image's lines within the layout, at most
/// dwHeight of them, each BytesPerLine bytes (a wider image cut, a narrower
/// one's lines filled with white).  The lines below a shorter image are
/// white and not held: the page takes only the memory its image fills.
/// Any pixel format the system's imaging component reads is taken: 16-bit
/// samples into an 8-bit page keep their high byte, grey into colour is
/// the same grey in each sample, colour into grey its luminance
/// (299 R + 587 G + 114 B, in thousandths), grey into black and white black
/// below half.  With pImageLayout the page is the image at its own size
/// (written there: a device may round its pixel count otherwise than
/// promised).  KVESCL_E_PROTOCOL when the image does not decode.
HRESULT DecodePage(const std::string& image, const PAGE_LAYOUT& layout, std::vector<BYTE>* pPage,
                   PAGE_LAYOUT* pImageLayout = nullptr) noexcept;

class CArrivingStream;

/// \brief A page decoded while it arrives: given as the sink of the page's
/// request, it takes a successful reply of a promised length and decodes it
/// on a thread of its own as the bytes come, so that the decoding overlaps
/// the fetching (one of unknown length it holds, and decodes once it is
/// in); Finish gives the page or the first failure.
class CStreamedPage final : public IBodySink {
public:
    /// dwIdleMs: the longest the reply may go without a byte (0: no bound
    /// of its own); *pbCancel, once true, ends it at its next bytes (E_ABORT).
    explicit CStreamedPage(const PAGE_LAYOUT& layout, DWORD dwIdleMs = 0,
                           const std::atomic<bool>* pbCancel = nullptr) noexcept
        : m_layout(layout), m_dwIdleMs(dwIdleMs), m_pbCancel(pbCancel)
    {
    }
    /// Ends a decoding still going (its stream fails its reads) and waits for it.
    ~CStreamedPage();
    CStreamedPage(const CStreamedPage&) = delete;
    CStreamedPage& operator=(const CStreamedPage&) = delete;

    bool Want(const RESPONSE& head, DWORD cbLength) noexcept override;
    HRESULT Data(const char* pb, DWORD cb) noexcept override;
    DWORD IdleBoundMs() const noexcept override { return m_dwIdleMs; }

    /// Whether the reply's body was taken here (else it is in the response).
    bool Took() const noexcept { return m_thread.get() != nullptr || m_bHeld; }
    /// Once the request has returned hrFetch: the decoded page, the
    /// request's failure, or the decoding's (DecodePage's statuses).  The
    /// page is the image at its own size, which *pImageLayout gets.
    HRESULT Finish(HRESULT hrFetch, std::vector<BYTE>* pPage, PAGE_LAYOUT* pImageLayout = nullptr) noexcept;

private:
    static DWORD WINAPI Decoding(void* pv) noexcept;

    PAGE_LAYOUT m_layout;
    DWORD m_dwIdleMs = 0;
    const std::atomic<bool>* m_pbCancel = nullptr;
    bool m_bHeld = false;  // a body of unknown length, held in m_body
    std::string m_body;
    PAGE_LAYOUT m_imageLayout;
    CArrivingStream* m_pStream = nullptr;  // a reference of its own
    unique_handle m_thread;
    HRESULT m_hrDecode = E_UNEXPECTED;
    std::vector<BYTE> m_page;
};

}  // namespace escl
