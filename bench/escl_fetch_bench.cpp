// escl_fetch_bench: where a page's time goes, on the protocol library
// without the COM layers, and what the transports below it can do.
//   escl_fetch_bench BASE-URL RUNS DPI
// For each run a platen job of the whole area in colour is made, and its
// page fetched by one of:
//   client   the driver's own HTTP client (CHttpClient::Request)
//   streamed the same, the page decoded as it arrives (CStreamedPage)
//   winhttp  a bare synchronous WinHTTP loop reading 1 MiB at a time
//   winsock  a bare Winsock loop: the request by hand, recv into 1 MiB
//   winsock8 the same, recv into 8 KiB: the size WinHTTP receives into under
//            Wine, whatever its caller asks for
// then the first page fetched is decoded (DecodePage) RUNS times.  Prints
// the fastest time of each, in milliseconds, with the reads each took.

#include "bench/timing.h"
#include "drivers/escl/kvescl.h"
#include "protocols/escl/device_url.h"
#include "protocols/escl/escl_xml.h"
#include "protocols/escl/http_client.h"
#include "protocols/escl/page_decoder.h"

#include <objbase.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kvbench::NowMs;

// A platen job of the whole area at the resolution, in colour: its page's path.
bool MakeJob(escl::CHttpClient& http, const escl::DEVICE_URL& url, WORD wDpi, std::wstring* pPage)
{
    // Width and height are counts of 1/300 inch, the unit wmain scales its page layout from, so
    // they stay the same at every resolution.
    escl::SCAN_SETTINGS settings;
    settings.pszSource = "Platen";
    settings.pszColorMode = "RGB24";
    settings.wXResolution = settings.wYResolution = wDpi;
    settings.dwWidth = 2550;
    settings.dwHeight = 3507;
    settings.format = "image/png";
    escl::RESPONSE response;
    if (FAILED(http.Request(L"POST", url.path + L"/ScanJobs", escl::ScanSettingsXml(settings), kEsclMaxXmlBytes,
                            kEsclXmlTimeoutMs, &response)) ||
        response.dwStatus != 201)
        return false;
    // The job's address may come as a bare path or as a full URL. Of a URL only the path is kept,
    // because the fetches below go through connections that are already bound to the device.
    std::wstring path = response.location;
    if (!path.empty() && path[0] != L'/') {
        escl::DEVICE_URL job;
        if (FAILED(escl::ParseDeviceUrl(path.c_str(), &job))) return false;
        path = job.path;
    }
    *pPage = path + L"/NextDocument";
    return true;
}

// Fetches path on the shared connection with a request handle of its own, closed on success and
// failure alike. The HTTP status is not looked at here; the caller compares the body with the page
// the driver's client fetched.
bool FetchWinHttp(HINTERNET hConnect, const std::wstring& path, std::string* pBody, unsigned long* pcReads)
{
    HINTERNET hRequest = ::WinHttpOpenRequest(hConnect, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    bool bOk = hRequest && ::WinHttpSendRequest(hRequest, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                                                0, 0) &&
               ::WinHttpReceiveResponse(hRequest, nullptr);
    std::vector<char> buffer(1 << 20);
    pBody->clear();
    *pcReads = 0;
    // A successful read of 0 bytes is the end of the body and leaves bOk true, while a failed read
    // makes the result false. The closing empty read is counted in *pcReads as well.
    while (bOk) {
        DWORD dwGot = 0;
        bOk = ::WinHttpReadData(hRequest, buffer.data(), static_cast<DWORD>(buffer.size()), &dwGot) != FALSE;
        ++*pcReads;
        if (!bOk || dwGot == 0) break;
        pBody->append(buffer.data(), dwGot);
    }
    if (hRequest) ::WinHttpCloseHandle(hRequest);
    return bOk;
}

// Sends the request by hand and collects head and body in one string, cbRecv bytes at most per
// recv. Of url only the port is used, since the address is the loopback one. True only when the
// body has exactly the length the head announced.
bool FetchWinsock(const escl::DEVICE_URL& url, const std::wstring& path, size_t cbRecv, std::string* pBody,
                  unsigned long* pcReads)
{
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(url.wPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = "GET ";
    // Each character is cut to one byte, which keeps a path intact only while it is plain ASCII.
    for (wchar_t c : path) request += static_cast<char>(c);
    request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    bool bOk = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
               ::send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size());
    std::vector<char> buffer(cbRecv);
    std::string all;
    // Room for 32 MiB up front, so that regrowing and copying the string does not weigh on the
    // time of a page up to that size.
    all.reserve(32 << 20);
    *pcReads = 0;
    size_t cbHead = std::string::npos, cbWant = 0;
    while (bOk) {
        const int n = ::recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
        ++*pcReads;
        if (n <= 0) break;
        all.append(buffer.data(), static_cast<size_t>(n));
        // The search covers all that has arrived, so a blank line split between two recv calls is
        // still found. It stops once cbHead is set.
        if (cbHead == std::string::npos && (cbHead = all.find("\r\n\r\n")) != std::string::npos) {
            cbHead += 4;
            // The 16 skipped is the length of the searched text. Requiring at < cbHead rejects
            // both a missing header and a match inside the body, and cbWant is then 0.
            const size_t at = all.find("Content-Length: ");
            cbWant = at < cbHead ? strtoul(all.c_str() + at + 16, nullptr, 10) : 0;
        }
        // With a head of 200 bytes and a length of 1000, reading stops at 1200 bytes rather than
        // waiting for the peer to close.
        if (cbHead != std::string::npos && all.size() >= cbHead + cbWant) break;
    }
    ::closesocket(s);
    if (cbHead == std::string::npos) return false;
    *pBody = all.substr(cbHead);
    // A connection that ended early leaves bOk true, so the size check is what catches a short
    // body.
    return bOk && pBody->size() == cbWant;
}

}  // namespace

// Exit codes tell the stage that failed: 2 arguments, 3 set-up, 4 opening or making a job, 5 the
// driver's client, plain or streamed, 6 bare WinHTTP, 7 bare Winsock, 8 decoding.
int wmain(int argc, wchar_t** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: escl_fetch_bench BASE-URL RUNS DPI\n");
        return 2;
    }
    escl::DEVICE_URL url;
    // HTTPS is refused because both bare loops speak plain HTTP.
    if (FAILED(escl::ParseDeviceUrl(argv[1], &url)) || url.bHttps) {
        fprintf(stderr, "escl_fetch_bench: an http:// URL on loopback\n");
        return 2;
    }
    // At least one run, so that there is a page to decode and a time to print.
    const int cRuns = std::max(1, _wtoi(argv[2]));
    const WORD wDpi = static_cast<WORD>(_wtoi(argv[3]));
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    // As the driver's clients are: in the multithreaded apartment.
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    escl::CHttpClient http;
    if (FAILED(http.Open(url, escl::TLS_TRUST::Pinned, std::wstring()))) return 3;
    HINTERNET hSession = ::WinHttpOpen(L"escl_fetch_bench", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET hConnect = hSession ? ::WinHttpConnect(hSession, url.host.c_str(), url.wPort, 0) : nullptr;
    if (!hConnect) return 3;

    escl::PAGE_LAYOUT layout;
    // Converts 1/300 inch to pixels, adding half the divisor to round to nearest: at 150 DPI the
    // height is (526050 + 150) / 300 = 1754, where plain division would give 1753.
    layout.dwWidth = static_cast<DWORD>((2550ull * wDpi + 150) / 300);
    layout.dwHeight = static_cast<DWORD>((3507ull * wDpi + 150) / 300);
    kvbench::FASTEST open, job, client, streamed, winhttp, winsock, winsock8, decode;
    std::string page;
    for (int i = 0; i < cRuns; ++i) {
        // Opening: a client of its own and the capabilities.
        double t0 = NowMs();
        {
            escl::CHttpClient fresh;
            escl::RESPONSE caps;
            if (FAILED(fresh.Open(url, escl::TLS_TRUST::Pinned, std::wstring())) ||
                FAILED(fresh.Request(L"GET", url.path + L"/ScannerCapabilities", std::string(), kEsclMaxXmlBytes,
                                     kEsclXmlTimeoutMs, &caps)))
                return 4;
        }
        // Taken after the block, so the time includes closing the fresh client.
        open.Add(NowMs() - t0, 0, 0);

        std::wstring path;
        t0 = NowMs();
        // Each fetch gets a new job. Only this first one of a run is timed; the later ones are
        // made before t0 is set again, which keeps their cost out of the fetch times.
        if (!MakeJob(http, url, wDpi, &path)) return 4;
        job.Add(NowMs() - t0, 0, 0);
        escl::RESPONSE response;
        t0 = NowMs();
        if (FAILED(http.Request(L"GET", path, std::string(), 0x7FFFFFFF, kEsclPageBoundMs, &response)) ||
            response.dwStatus != 200)
            return 5;
        client.Add(NowMs() - t0, 0, response.body.size());
        // The first run's body becomes the reference that the bare fetches must match byte for
        // byte, and the input of the decode loop. Its size is recorded before the move empties it.
        if (page.empty()) page = std::move(response.body);

        if (!MakeJob(http, url, wDpi, &path)) return 4;
        t0 = NowMs();
        {
            escl::CStreamedPage sink(layout);
            std::vector<BYTE> lines;
            const HRESULT hr =
                http.Request(L"GET", path, std::string(), 0x7FFFFFFF, kEsclPageBoundMs, &response, &sink);
            // Finish is given the status of the request, so a failed transfer is to be judged
            // together with the decoding. The size recorded next is that of the decoded lines, not
            // of the body received.
            if (!sink.Took() || FAILED(sink.Finish(hr, &lines))) return 5;
            streamed.Add(NowMs() - t0, 0, lines.size());
        }

        std::string body;
        unsigned long cReads = 0;
        if (!MakeJob(http, url, wDpi, &path)) return 4;
        t0 = NowMs();
        if (!FetchWinHttp(hConnect, path, &body, &cReads) || body != page) return 6;
        winhttp.Add(NowMs() - t0, cReads, body.size());

        if (!MakeJob(http, url, wDpi, &path)) return 4;
        t0 = NowMs();
        if (!FetchWinsock(url, path, 1 << 20, &body, &cReads) || body != page) return 7;
        winsock.Add(NowMs() - t0, cReads, body.size());

        if (!MakeJob(http, url, wDpi, &path)) return 4;
        t0 = NowMs();
        // Only the buffer size differs from the run above, so the gap between the two shows what
        // smaller reads cost: a reply of 8 MiB needs at least 1024 calls here and at least 8
        // there.
        if (!FetchWinsock(url, path, 8192, &body, &cReads) || body != page) return 7;
        winsock8.Add(NowMs() - t0, cReads, body.size());
    }
    // Decodes the same page from memory, with no network in the time. lines is new in each pass,
    // so no pass gains from storage an earlier one allocated.
    for (int i = 0; i < cRuns; ++i) {
        std::vector<BYTE> lines;
        const double t0 = NowMs();
        if (FAILED(escl::DecodePage(page, layout, &lines))) return 8;
        decode.Add(NowMs() - t0, 0, lines.size());
    }
    printf("page body %zu bytes, fastest of %d runs (ms):\n", page.size(), cRuns);
    printf("  open + capabilities      %8.1f\n", open.dBestMs);
    printf("  job POST                 %8.1f\n", job.dBestMs);
    printf("  fetch: driver client     %8.1f\n", client.dBestMs);
    printf("  fetch, decoded as it comes %6.1f  (%zu bytes of lines)\n", streamed.dBestMs, streamed.cbOfBest);
    printf("  fetch: bare WinHTTP      %8.1f  (%lu reads of up to 1 MiB)\n", winhttp.dBestMs, winhttp.cReadsOfBest);
    printf("  fetch: bare Winsock      %8.1f  (%lu recv of up to 1 MiB)\n", winsock.dBestMs, winsock.cReadsOfBest);
    printf("  fetch: bare Winsock, 8 KiB %6.1f  (%lu recv of up to 8 KiB)\n", winsock8.dBestMs, winsock8.cReadsOfBest);
    printf("  decode (WIC, to lines)   %8.1f  (%zu bytes)\n", decode.dBestMs, decode.cbOfBest);
    ::WinHttpCloseHandle(hConnect);
    ::WinHttpCloseHandle(hSession);
    ::WSACleanup();
    ::CoUninitialize();
    return 0;
}
