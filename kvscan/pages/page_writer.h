#pragma once
// The files a scan writes: one page or many, written as the lines arrive
// where the format allows it.

#include "kvscan/pages/image_file.h"

#include <windows.h>

#include <memory>
#include <string>

/// \brief The shape of one page as the driver delivers it: lines top to
/// bottom, each dwBytesPerLine bytes (pad bytes beyond the pixels allowed),
/// samples of byBits bits (16-bit samples least significant byte first).
struct PAGE_SHAPE {
    PAGE_FORMAT format;
    BYTE byBits;  // 1 (black and white), 8 or 16
    DWORD dwWidth;
    DWORD dwHeight;
    DWORD dwBytesPerLine;
    DWORD dwDpiX;
    DWORD dwDpiY;
};

/// The bytes of a line's pixels without pad: what every output format packs.
ULONGLONG PackedBytesPerLine(const PAGE_SHAPE& shape);

/// \brief An output kinds a FILE name can choose.
enum OUTPUT_KIND { OUTPUT_PNG, OUTPUT_TIFF, OUTPUT_BMP, OUTPUT_PNM, OUTPUT_PDF, OUTPUT_JPEG };

/// \brief A file format kvscan writes, chosen by the file name's extension.
struct OUTPUT_FORMAT {
    const wchar_t* pszExtension;  // ".pdf"
    const char* pszName;          // "PDF"
    OUTPUT_KIND kind;
    bool bManyPages;  // one file holds every page of a batch
    bool bDeep;       // takes 16-bit samples
    const GUID* pContainer;  // WIC's container of the format; null where WIC has none
};

/// The format a file name's extension (letter case aside) names; null for
/// any other.  "-" is PNM on standard output.
const OUTPUT_FORMAT* OutputFormatOfPath(const std::wstring& path);
/// "PDF (.pdf), TIFF (.tif, .tiff), PNG (.png), JPEG (.jpg, .jpeg), BMP (.bmp), PNM (...)".
std::string OutputFormatList();

/// The name of page nPage (from 1) of a FILE pattern: its "%d" replaced by
/// the number.  A pattern without "%d" is the name itself.
std::wstring PagePath(const std::wstring& pattern, int nPage);
/// Whether a FILE pattern numbers its pages ("%d" once, no other '%').
bool HasPageNumber(const std::wstring& pattern);


/// \brief Where the pages of a scan go.
///
/// Pages are begun, given their lines in order (any number at a time), and
/// ended; a page that fails part way is dropped, and Finish closes the output
/// with the pages ended so far, a file that holds them validly.  A writer
/// destroyed without Finish deletes what it wrote.
class CPageWriter {
public:
    virtual ~CPageWriter() = default;
    virtual HRESULT BeginPage(const PAGE_SHAPE& shape) = 0;
    /// cLines whole lines of the page's shape.
    virtual HRESULT WriteLines(const BYTE* pbyLines, DWORD cLines) = 0;
    virtual HRESULT EndPage() = 0;
    /// Drops the page begun, leaving the pages ended before it.
    virtual void DropPage() = 0;
    /// Closes the output; *pcbWritten: the bytes of every file written.
    virtual HRESULT Finish(ULONGLONG* pcbWritten) = 0;
    /// The pages ended.
    virtual int Pages() const = 0;
};

/// \brief How a scan's images are compressed: auto gives JPEG to 8-bit grey
/// and colour, CCITT G4 to black and white and lossless Flate to 16 bits;
/// jpeg asks for JPEG also where a format has it only on request (TIFF);
/// lossless keeps every sample.
enum PAGE_COMPRESSION { COMPRESSION_AUTO, COMPRESSION_JPEG, COMPRESSION_LOSSLESS };

/// \brief How a scan's pages are stored.
struct WRITE_OPTIONS {
    PAGE_COMPRESSION compression = COMPRESSION_AUTO;
    int nJpegQuality = 75;  // 1 to 100
};

/// A writer for FILE (or a "%d" pattern, one file per page) in format.
std::unique_ptr<CPageWriter> CreatePageWriter(const std::wstring& path, const OUTPUT_FORMAT& format,
                                              const WRITE_OPTIONS& options);
