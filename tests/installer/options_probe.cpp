// options_probe.exe: the sample driver's device options from another
// apartment than the driver object's, as an options client of an installed
// package reaches them.  The object is made by its class identifier, from
// wherever the registry says it is; the calls go through the proxies the
// registration provides (kvdevmgr.dll's for IScanner, kvscanoptps.dll's for
// IScannerOptions).
//   exit 0   the options, read and set through a proxy, are the object's own
//   exit 1   a step failed: the last line of output names it and its status

#include "drivers/sample_scanner/kvsample.h"
#include "kit/apartment.h"
#include "kvscanopt.h"

#include <oleauto.h>

#include <cstdio>

namespace {

// Returns 1 so that a caller can write "return Fail(...)" and pass the exit code straight up
// through Probe to wmain. The status prints as eight hex digits, E_UNEXPECTED as 0x8000FFFF.
int Fail(const char* pszStep, HRESULT hr)
{
    std::printf("options probe: %s failed (0x%08lX)\n", pszStep, static_cast<unsigned long>(hr));
    return 1;
}

// Returns from the enclosing function at the first step that yields anything but S_OK, so a
// success code such as S_FALSE ends the probe too.
#define PROBE_STEP(step, call)                         \
    do {                                               \
        const HRESULT hrStep = (call);                 \
        if (hrStep != S_OK) return Fail(step, hrStep); \
    } while (0)

// Runs in the caller's multithreaded apartment. pScanner is the pointer unmarshaled there; pObject
// belongs to sta's apartment and may be used only inside sta.Run. Both references stay the
// caller's to release.
int Probe(kvtest::CApartmentThread& sta, IScanner* pObject, IScanner* pScanner)
{
    // With a direct pointer the calls below would bypass marshaling, and matching values would
    // prove nothing about the proxies.
    if (!kvtest::IsProxy(pScanner)) return Fail("the object reached from this apartment is a proxy", E_UNEXPECTED);
    IScannerOptions* pOptions = nullptr;
    PROBE_STEP("QueryInterface(IScannerOptions) through the proxy",
               pScanner->QueryInterface(IID_IScannerOptions, reinterpret_cast<void**>(&pOptions)));
    // Released on every path below by the caller's apartment.
    struct CRelease {
        IScannerOptions* p;
        // Runs before wmain releases pScanner and calls CoUninitialize, while COM is still up on
        // this thread.
        ~CRelease() { p->Release(); }
    } release{pOptions};
    if (!kvtest::IsProxy(pOptions)) return Fail("the options reached from this apartment are a proxy", E_UNEXPECTED);

    wchar_t wszDevice[] = L"\\\\.\\usbscan0";
    DWORD hSession = 0, dwError = 0;
    PROBE_STEP("OpenScannerSession", pScanner->OpenScannerSession(wszDevice, 1, &hSession, &dwError));
    PROBE_STEP("LockScanner", pScanner->LockScanner(hSession, 0, 5000, &dwError));

    DWORD cOptions = 0, dwResolution = 0, dwMode = 0, dwInfo = 0, cValues = 0;
    PROBE_STEP("GetOptionCount", pOptions->GetOptionCount(hSession, &cOptions));
    // Options are addressed by the index found here, so the probe doesn't depend on their order in
    // the driver.
    PROBE_STEP("FindOption(resolution)", pOptions->FindOption(hSession, L"resolution", &dwResolution));
    PROBE_STEP("FindOption(mode)", pOptions->FindOption(hSession, L"mode", &dwMode));
    // lRead starts at a value other than 150, so a read that stores nothing can't pass for a
    // match.
    LONG lSet = 150, lRead = 0;
    PROBE_STEP("SetOptionValue(resolution)", pOptions->SetOptionValue(hSession, dwResolution, 1, &lSet, &dwInfo));
    PROBE_STEP("GetOptionValue(resolution)", pOptions->GetOptionValue(hSession, dwResolution, 1, &lRead, &cValues));
    PROBE_STEP("SetOptionString(mode)", pOptions->SetOptionString(hSession, dwMode, L"Gray", &dwInfo));
    BSTR bstrMode = nullptr;
    PROBE_STEP("GetOptionString(mode)", pOptions->GetOptionString(hSession, dwMode, &bstrMode));

    // The same session asked on the object itself, in its own apartment.
    HRESULT hrDirect = E_UNEXPECTED;
    DWORD cDirect = 0;
    LONG lDirect = 0;
    BSTR bstrDirect = nullptr;
    // The lambda writes the caller's locals by reference, and they are read right after Run, which
    // therefore has to finish the work before it returns.
    sta.Run([&] {
        IScannerOptions* pDirect = nullptr;
        hrDirect = pObject->QueryInterface(IID_IScannerOptions, reinterpret_cast<void**>(&pDirect));
        if (FAILED(hrDirect)) return;
        DWORD cDirectValues = 0;
        // A call is made only if the one before succeeded, so hrDirect keeps the first failure and
        // Release still follows.
        if (SUCCEEDED(hrDirect)) hrDirect = pDirect->GetOptionCount(hSession, &cDirect);
        if (SUCCEEDED(hrDirect)) hrDirect = pDirect->GetOptionValue(hSession, dwResolution, 1, &lDirect, &cDirectValues);
        if (SUCCEEDED(hrDirect)) hrDirect = pDirect->GetOptionString(hSession, dwMode, &bstrDirect);
        pDirect->Release();
    });
    // Both routes must agree: 150 set through the proxy has to read back as 150 there and on the
    // object, with equal option counts and "Gray" twice. The null tests come before wcscmp, which
    // can't take a null pointer.
    const bool bSame = hrDirect == S_OK && cValues == 1 && lRead == lSet && lDirect == lSet && cDirect == cOptions &&
                       bstrMode != nullptr && bstrDirect != nullptr && ::wcscmp(bstrMode, L"Gray") == 0 &&
                       ::wcscmp(bstrDirect, L"Gray") == 0;
    std::printf("options probe: %lu options through the proxy (%lu on the object), resolution %ld (%ld), mode %ls (%ls)\n",
                static_cast<unsigned long>(cOptions), static_cast<unsigned long>(cDirect), static_cast<long>(lRead),
                static_cast<long>(lDirect), bstrMode ? bstrMode : L"-", bstrDirect ? bstrDirect : L"-");
    ::SysFreeString(bstrMode);
    ::SysFreeString(bstrDirect);
    // Closed only after both sides have been read, since the direct calls use the same session
    // handle.
    PROBE_STEP("CloseScannerSession", pScanner->CloseScannerSession(hSession, &dwError));
    // When the direct calls succeed but a value differs, the status shown is 0x00000000.
    return bSame ? 0 : Fail("comparing the values through the proxy with the object's", hrDirect);
}

}  // namespace

int wmain()
{
    // Multithreaded, so this thread is in a different apartment from the single-threaded one that
    // sta is given below.
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return Fail("CoInitializeEx", E_UNEXPECTED);
    int rc = 1;
    {
        // The inner block destroys sta before CoUninitialize runs.
        kvtest::CApartmentThread sta(COINIT_APARTMENTTHREADED);
        IScanner* pObject = nullptr;
        IStream* pStream = nullptr;
        HRESULT hrCreate = E_UNEXPECTED, hrMarshal = E_UNEXPECTED;
        // Creation and marshaling share one Run because an interface must be marshaled from the
        // apartment its pointer belongs to.
        sta.Run([&] {
            hrCreate = ::CoCreateInstance(CLSID_KVSampleScanner, nullptr, CLSCTX_INPROC_SERVER, IID_IScanner,
                                          reinterpret_cast<void**>(&pObject));
            if (SUCCEEDED(hrCreate)) hrMarshal = ::CoMarshalInterThreadInterfaceInStream(IID_IScanner, pObject, &pStream);
        });
        IScanner* pScanner = nullptr;
        if (FAILED(hrCreate)) {
            rc = Fail("CoCreateInstance(the sample driver)", hrCreate);
        } else if (FAILED(hrMarshal)) {
            rc = Fail("CoMarshalInterThreadInterfaceInStream(IScanner)", hrMarshal);
        } else {
            // Unmarshals for this thread's apartment and consumes the stream, so pStream is not
            // released separately.
            const HRESULT hr =
                ::CoGetInterfaceAndReleaseStream(pStream, IID_IScanner, reinterpret_cast<void**>(&pScanner));
            rc = FAILED(hr) ? Fail("CoGetInterfaceAndReleaseStream(IScanner)", hr) : Probe(sta, pObject, pScanner);
        }
        if (pScanner) pScanner->Release();
        // The direct pointer is released in the apartment that obtained it, while sta still
        // exists.
        if (pObject) sta.Run([&] { pObject->Release(); });
    }
    ::CoUninitialize();
    return rc;
}
