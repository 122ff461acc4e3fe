// kvscan's page writers on a page from a file, for the tests' scripts: the
// pages a scanner cannot serve (black and white through the eSCL test
// scanner) and the page filters' cases go through the same writers as a scan.
//   kvscan_page_write IN.pnm OUT [auto|jpeg|lossless] [QUALITY]
// IN: P4 (black and white, a set bit black), P5 or P6 of 8-bit samples.
// Exit 0 with OUT written, 1 on a failure (said on standard error).

#include "kvscan/pages/page_writer.h"

#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

bool ReadPnm(const wchar_t* pszPath, PAGE_SHAPE* pShape, std::vector<BYTE>* pPixels)
{
    FILE* pFile = _wfopen(pszPath, L"rb");
    if (!pFile) return false;
    std::vector<BYTE> data;
    BYTE ab[65536];
    size_t cb;
    while ((cb = fread(ab, 1, sizeof(ab), pFile)) != 0) data.insert(data.end(), ab, ab + cb);
    fclose(pFile);
    size_t at = 0;
    std::vector<std::string> fields;
    const size_t cWanted = data.size() > 2 && data[1] == '4' ? 3 : 4;
    while (fields.size() < cWanted && at < data.size()) {
        while (at < data.size() && isspace(data[at])) ++at;
        if (at < data.size() && data[at] == '#') {
            while (at < data.size() && data[at] != '\n') ++at;
            continue;
        }
        const size_t start = at;
        while (at < data.size() && !isspace(data[at])) ++at;
        fields.emplace_back(data.begin() + static_cast<ptrdiff_t>(start), data.begin() + static_cast<ptrdiff_t>(at));
    }
    if (fields.size() != cWanted) return false;
    ++at;
    const std::string& kind = fields[0];
    pShape->format = kind == "P4" ? PAGE_BLACK_WHITE : kind == "P5" ? PAGE_GREY : PAGE_COLOR;
    pShape->byBits = kind == "P4" ? 1 : 8;
    pShape->dwWidth = static_cast<DWORD>(atol(fields[1].c_str()));
    pShape->dwHeight = static_cast<DWORD>(atol(fields[2].c_str()));
    pShape->dwBytesPerLine = static_cast<DWORD>(PackedBytesPerLine(*pShape));
    pShape->dwDpiX = pShape->dwDpiY = 300;
    const size_t cbPage = size_t{pShape->dwBytesPerLine} * pShape->dwHeight;
    if ((kind != "P4" && kind != "P5" && kind != "P6") || data.size() < at + cbPage) return false;
    pPixels->assign(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + cbPage));
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: kvscan_page_write IN.pnm OUT [auto|jpeg|lossless] [QUALITY]\n");
        return 1;
    }
    WRITE_OPTIONS options;
    if (argc > 3) {
        const std::wstring word = argv[3];
        options.compression = word == L"jpeg" ? COMPRESSION_JPEG : word == L"lossless" ? COMPRESSION_LOSSLESS
                                                                                        : COMPRESSION_AUTO;
    }
    if (argc > 4) options.nJpegQuality = _wtoi(argv[4]);
    PAGE_SHAPE shape{};
    std::vector<BYTE> pixels;
    if (!ReadPnm(argv[1], &shape, &pixels)) {
        fprintf(stderr, "kvscan_page_write: %ls is not a PNM page this tool reads\n", argv[1]);
        return 1;
    }
    const OUTPUT_FORMAT* pFormat = OutputFormatOfPath(argv[2]);
    if (!pFormat) {
        fprintf(stderr, "kvscan_page_write: %ls: no format of that extension\n", argv[2]);
        return 1;
    }
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HRESULT hr = S_OK;
    ULONGLONG cbFile = 0;
    {
        std::unique_ptr<CPageWriter> pWriter = CreatePageWriter(argv[2], *pFormat, options);
        hr = pWriter->BeginPage(shape);
        // The lines in runs of 100, as a driver hands them over.
        for (DWORD y = 0; SUCCEEDED(hr) && y < shape.dwHeight; y += 100)
            hr = pWriter->WriteLines(pixels.data() + size_t{y} * shape.dwBytesPerLine,
                                     std::min<DWORD>(100, shape.dwHeight - y));
        if (SUCCEEDED(hr)) hr = pWriter->EndPage();
        if (SUCCEEDED(hr)) hr = pWriter->Finish(&cbFile);
    }
    ::CoUninitialize();
    if (FAILED(hr)) {
        fprintf(stderr, "kvscan_page_write: writing %ls failed (0x%08lX)\n", argv[2], static_cast<unsigned long>(hr));
        return 1;
    }
    printf("%llu\n", static_cast<unsigned long long>(cbFile));
    return 0;
}
