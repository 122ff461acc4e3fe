#pragma once
// A page's image encoded as the lines come, in the form a PDF image holds:
// the encoded bytes and the entries of the image's dictionary that say how
// to decode them.

#include "kvscan/pages/page_writer.h"

#include <memory>
#include <string>
#include <vector>

/// \brief One page's image, encoded.
class CPageEncoder {
public:
    virtual ~CPageEncoder() = default;
    /// A page of the shape begins (its height is known).
    virtual HRESULT Begin(const PAGE_SHAPE& shape) = 0;
    /// cLines of the driver's lines, in the page's shape.
    virtual HRESULT Lines(const BYTE* pbyLines, DWORD cLines) = 0;
    /// Ends the page: *pData the encoded image, *pDictionary its /Filter and
    /// /DecodeParms entries ("/Filter /DCTDecode").
    virtual HRESULT End(std::vector<BYTE>* pData, std::string* pDictionary) = 0;
};

/// \brief The encodings a page's image is stored in.
enum PAGE_ENCODING {
    ENCODING_FLATE,  // lossless, every depth
    ENCODING_JPEG,   // 8-bit grey and colour
    ENCODING_G4,     // black and white
};

/// The encoding a page of the shape gets under the options: auto gives JPEG
/// to 8-bit grey and colour, G4 to black and white and Flate to 16 bits;
/// jpeg gives JPEG where JPEG can hold the page, otherwise what auto gives.
PAGE_ENCODING EncodingOfPage(const PAGE_SHAPE& shape, const WRITE_OPTIONS& options);

/// An encoder of the encoding; jpeg quality from the options.
std::unique_ptr<CPageEncoder> CreatePageEncoder(PAGE_ENCODING encoding, const WRITE_OPTIONS& options);
