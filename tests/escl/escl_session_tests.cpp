// The eSCL driver's session itself, without its COM object, on the test
// scanner: what a driver object reaches through it from another thread.

#include "drivers/escl/escl_session.h"
#include "drivers/escl/kvescl.h"
#include "escl/escl_fixture.h"
#include "sane_network/sane_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace {

// StopScan from another thread interrupts the session: a page that is still
// coming (a twelfth every half second) ends at its next bytes, its job is
// deleted, and the session scans again afterwards.
TEST(EsclSession, InterruptEndsAPageThatIsStillComing)
{
    CEsclSession session("");
    ASSERT_EQ(S_OK, session.Open(kvtest::ScannerUrl("http", "/trickle/eSCL").c_str()));
    SCANNER_PARAMETERS params{};
    params.dwScanMode = KVESCL_MODE_COLOR;
    params.wXResolution = params.wYResolution = 300;
    params.wScanMethod = KVESCL_SOURCE_PLATEN;
    params.dwWidth = params.dwLength = 1000;
    BUFFER_INFO buffer{};
    ASSERT_EQ(S_OK, session.Apply(params, kvdriver::KVREC_ALL));
    ASSERT_EQ(S_OK, session.Page(&buffer));
    const size_t cbLogBefore = kvtest::ReadFixtureFile("http.log").size();

    auto started = std::async(std::launch::async, [&] { return session.Start(); });
    ASSERT_EQ(std::future_status::timeout, started.wait_for(std::chrono::milliseconds(1500)))
        << "the page takes 6 s to come";
    const auto interrupted = std::chrono::steady_clock::now();
    session.Interrupt();
    ASSERT_EQ(std::future_status::ready, started.wait_for(std::chrono::seconds(3)));
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - interrupted);
    std::printf("the page ended %lld ms after the interrupt\n", static_cast<long long>(tookMs.count()));
    EXPECT_LT(tookMs.count(), 1500);
    EXPECT_EQ(KVESCL_E_CANCELLED, started.get());
    const std::string logged = kvtest::ReadFixtureFile("http.log").substr(cbLogBefore);
    EXPECT_NE(std::string::npos, logged.find("DELETE /trickle/eSCL/ScanJobs/")) << logged;

    EXPECT_EQ(S_OK, session.Stop());
    ASSERT_EQ(S_OK, session.Start()) << "an interrupt ends one page only";
    std::vector<BYTE> page(size_t{buffer.dwBytesPerLine} * buffer.dwPixelHeight + 1);
    DWORD cbGot = 0;
    EXPECT_EQ(S_OK, session.Read(page.data(), static_cast<DWORD>(page.size()), &cbGot));
    EXPECT_EQ(page.size() - 1, cbGot);
    session.Close();
}

}  // namespace
