// kvscan's image writer on pages whose numbers come from a driver: a page
// that its lines cannot hold is refused before a byte is touched, whatever
// width the driver claims.

#include "kit/library.h"
#include "kvscan/pages/image_file.h"
#include "kvscan/pages/page_writer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Checks that a page whose lines are too short for its claimed width is refused, and that the sum
// behind this is done in 64 bits. The first test hands each row of a table to WriteImageFile and
// looks at the status, the byte count and the file on disk, and after a refusal at the pixels too.
// The second asks MinimumBytesPerLine directly, with widths that would wrap in 32 bits among its
// inputs.
struct PAGE_CASE {
    const char* pszCase;
    PAGE_FORMAT format;
    DWORD dwWidth;
    DWORD dwBytesPerLine;
    bool bWritten;
};

}  // namespace

TEST(KvscanImageFile, APageItsLinesCannotHoldIsRefusedWhateverItsWidth)
{
    const PAGE_CASE cases[] = {
        // Three bytes a pixel of 0x55555556 pixels is 2 in 32 bits.
        {"colour, the line size wraps", PAGE_COLOR, 0x55555556, 2, false},
        {"black and white, the line size wraps", PAGE_BLACK_WHITE, 0xFFFFFFF9, 1, false},
        {"colour, one byte short", PAGE_COLOR, 4, 11, false},
        {"grey, one byte short", PAGE_GREY, 9, 8, false},
        {"black and white, one byte short", PAGE_BLACK_WHITE, 17, 2, false},
        {"colour, exact", PAGE_COLOR, 4, 12, true},
        {"grey, padded", PAGE_GREY, 9, 12, true},
        {"black and white, exact", PAGE_BLACK_WHITE, 17, 3, true},
    };
    const OUTPUT_FORMAT* pFormat = OutputFormatOfPath(L"page.png");
    ASSERT_NE(nullptr, pFormat);
    ASSERT_NE(nullptr, pFormat->pContainer);
    const std::wstring path = kvtest::BesideExe(L"kvscan_image_file_test.png");
    for (const PAGE_CASE& c : cases) {
        SCOPED_TRACE(c.pszCase);
        ::DeleteFileW(path.c_str());
        constexpr DWORD kHeight = 3;
        // The pixels are sized by the line size, not the width, so the wrapping rows stay tiny: 2
        // * 3 = 6 bytes for a claimed width of 0x55555556. A writer that believed the width would
        // read far past them.
        SCANNED_PAGE page{c.format, c.dwWidth, kHeight, c.dwBytesPerLine, 100, 100,
                          std::vector<BYTE>(size_t{c.dwBytesPerLine} * kHeight, 0x5A)};
        // Starts at 1, so that the 0 expected after a refusal must come from the call.
        ULONGLONG cbFile = 1;
        const HRESULT hr = WriteImageFile(path, *pFormat->pContainer, &page, &cbFile);
        if (c.bWritten) {
            EXPECT_EQ(S_OK, hr);
            EXPECT_GT(cbFile, 0u);
            EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(path.c_str()));
            continue;
        }
        EXPECT_EQ(E_INVALIDARG, hr);
        EXPECT_EQ(0u, cbFile);
        EXPECT_EQ(std::vector<BYTE>(size_t{c.dwBytesPerLine} * kHeight, 0x5A), page.pixels) << "left as it was";
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(path.c_str()));
    }
    ::DeleteFileW(path.c_str());
}

TEST(KvscanImageFile, LinesAreCountedInSixtyFourBits)
{
    EXPECT_EQ(UINT64_C(0x100000002), MinimumBytesPerLine(PAGE_COLOR, 0x55555556));
    EXPECT_EQ(UINT64_C(0xFFFFFFFF), MinimumBytesPerLine(PAGE_GREY, 0xFFFFFFFF));
    // Eight pixels share a byte, rounded up: 0xFFFFFFF9 + 7 is 0 in 32 bits, but here 0x100000000
    // / 8 = 0x20000000.
    EXPECT_EQ(UINT64_C(0x20000000), MinimumBytesPerLine(PAGE_BLACK_WHITE, 0xFFFFFFF9));
    EXPECT_EQ(3u, MinimumBytesPerLine(PAGE_BLACK_WHITE, 17));
}
