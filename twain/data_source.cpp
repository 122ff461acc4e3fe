/*
 * Answers an application's TWAIN triplets with a scan device behind them. Entry checks a call
 * against a table of allowed states and hands it to Control or Image, whose handlers move m_iState
 * from 3 (closed) through 4 (open), 5 (enabled) and 6 (page ready) to 7 (transferring). Opening
 * fills m_caps from the device's description; capability and layout calls change m_caps and the
 * frame, and Settings turns both into the request for a page. Enabling leads to Deliver, which
 * starts a page and announces it; a transfer takes it, and EndTransfer starts the next or returns
 * to state 5.
 */
#include "twain/data_source.h"

#include "twain/page_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kvtwain {

namespace {

using Kind = Capability::Kind;
using Measure = Capability::Measure;

// Its value is a frame of four numbers, not one, so it has no entry in m_caps: FramesCall serves
// it, and BuildCapabilities adds it to the supported list by hand.
constexpr TW_UINT16 kCapFrames = ICAP_FRAMES;
// The most ReadWhole asks of the device in one read.
constexpr size_t kReadChunk = 1u << 20;
// Lines on their way into a DIB: a run small enough to stay in the cache.
constexpr size_t kLineRun = 64u * 1024;
// Rows read straight into a DIB and turned there: a run the cache holds.
constexpr size_t kRowRun = 256u * 1024;

// Paper sizes ICAP_SUPPORTEDSIZES offers where they fit the device,
// thousandths of an inch.
struct PAPER_SIZE {
    TW_UINT16 wSize;
    UINT uWidth, uHeight;
};
// Upright sizes: A4's 210 by 297 mm is 8268 by 11693. BuildCapabilities picks from this table by
// the device's area, and AfterSet looks a chosen size up again to set the frame.
constexpr PAPER_SIZE kPaperSizes[] = {
    {TWSS_USLETTER, 8500, 11000}, {TWSS_A4, 8268, 11693},        {TWSS_USLEGAL, 8500, 14000},
    {TWSS_A5, 5827, 8268},        {TWSS_USEXECUTIVE, 7250, 10500}, {TWSS_JISB5, 7165, 10118},
};

bool Near(double a, double b) { return std::fabs(a - b) < 0.01; }

bool IsIntegral(TW_UINT16 wType) { return wType != TWTY_FIX32; }

}  // namespace

// Global memory is the starting choice, as the manager's entry point, if there is one, arrives by
// a later DAT_ENTRYPOINT call.
CDataSource::CDataSource(DataSourceHost host) : m_host(std::move(host)) { m_memory.UseGlobalMemory(); }

CDataSource::~CDataSource() { CloseSource(); }

void CDataSource::FillIdentity(TW_IDENTITY* pIdentity)
{
    // The Id belongs to the manager, so it is carried over the memset.
    const TW_UINT32 uId = pIdentity->Id;
    std::memset(pIdentity, 0, sizeof *pIdentity);
    pIdentity->Id = uId;
    pIdentity->Version.MajorNum = 1;
    pIdentity->Version.MinorNum = 1;
    pIdentity->Version.Language = TWLG_ENGLISH;
    pIdentity->Version.Country = TWCY_USA;
    std::strcpy(pIdentity->Version.Info, "kvdevmgr data source 1.1");
    pIdentity->ProtocolMajor = 2;
    pIdentity->ProtocolMinor = 1;
    // DF_DS2 marks a TWAIN 2 source, the kind a TWAIN 2 manager hands its entry point to.
    pIdentity->SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
    std::strcpy(pIdentity->Manufacturer, "Korvane");
    std::strcpy(pIdentity->ProductFamily, "Brimline");
    std::strcpy(pIdentity->ProductName, "kvdevmgr scanners");
}

// Keeps the reason for the next DAT_STATUS call; the caller itself sees only TWRC_FAILURE.
TW_UINT16 CDataSource::Fail(TW_UINT16 wCondition)
{
    m_wCondition = wCondition;
    return TWRC_FAILURE;
}

// Clears the last condition, also for the qualified results such as TWRC_CHECKSTATUS or
// TWRC_XFERDONE that are passed as wReturn.
TW_UINT16 CDataSource::Succeed(TW_UINT16 wReturn)
{
    m_wCondition = TWCC_SUCCESS;
    return wReturn;
}

TW_UINT16 CDataSource::Condition(DeviceStatus status)
{
    switch (status) {
    case DeviceStatus::Ok: return TWCC_SUCCESS;
    case DeviceStatus::NoDocuments: return TWCC_BUMMER;
    case DeviceStatus::Jammed: return TWCC_PAPERJAM;
    case DeviceStatus::CoverOpen: return TWCC_INTERLOCK;
    case DeviceStatus::Offline: return TWCC_CHECKDEVICEONLINE;
    case DeviceStatus::Failed: break;
    }
    return TWCC_OPERATIONERROR;
}

// ---------------------------------------------------------------------------
// Dispatch.  Each triplet names the states it is allowed in; the others answer
// TWCC_SEQERROR, triplets the source does not know TWCC_BADPROTOCOL.

namespace {

// The states iFirst to iLast are both included. bNeedsData makes Entry refuse a null pData, so the
// handlers use the pointer without a test of their own.
struct TRIPLET {
    TW_UINT32 dg;
    TW_UINT16 dat;
    TW_UINT16 msg;
    int iFirst, iLast;
    bool bNeedsData;
};

// A new message needs a row here as well as a branch in its handler: without the row Entry refuses
// it before any handler runs. No triplet appears twice, so the order of the rows has no effect.
constexpr TRIPLET kTriplets[] = {
    {DG_CONTROL, DAT_IDENTITY, MSG_GET, 3, 7, true},
    {DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, 3, 3, true},
    {DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, 4, 4, false},
    {DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, 3, 4, true},
    {DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, 4, 4, true},
    {DG_CONTROL, DAT_CALLBACK2, MSG_REGISTER_CALLBACK, 4, 4, true},
    {DG_CONTROL, DAT_STATUS, MSG_GET, 3, 7, true},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GET, 4, 7, true},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, 4, 7, true},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GETDEFAULT, 4, 7, true},
    {DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT, 4, 7, true},
    {DG_CONTROL, DAT_CAPABILITY, MSG_SET, 4, 4, true},
    {DG_CONTROL, DAT_CAPABILITY, MSG_RESET, 4, 4, true},
    {DG_CONTROL, DAT_CAPABILITY, MSG_RESETALL, 4, 4, false},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, 4, 4, true},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, 4, 4, true},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, 5, 5, true},
    {DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, 5, 7, true},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, 4, 7, true},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, 6, 7, true},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, 6, 6, true},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER, 6, 6, true},
    {DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, 4, 6, true},
    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, 4, 6, true},
    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETDEFAULT, 4, 6, true},
    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, 4, 6, true},
    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_RESET, 4, 4, true},
    {DG_CONTROL, DAT_XFERGROUP, MSG_GET, 4, 6, true},
    {DG_CONTROL, DAT_XFERGROUP, MSG_SET, 6, 6, true},
    {DG_IMAGE, DAT_IMAGEINFO, MSG_GET, 6, 7, true},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, 4, 6, true},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, 4, 6, true},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, 4, 4, true},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, 4, 4, true},
    {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, 6, 6, true},
    {DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, 6, 7, true},
    {DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, 6, 6, false},
};

}  // namespace

// The order of the checks decides the condition: an unknown triplet is TWCC_BADPROTOCOL whatever
// the state, and a known one in the wrong state is TWCC_SEQERROR even when its pData is null too.
TW_UINT16 CDataSource::Entry(pTW_IDENTITY pOrigin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF pData)
{
    const TRIPLET* pTriplet = nullptr;
    for (const TRIPLET& t : kTriplets)
        if (t.dg == dg && t.dat == dat && t.msg == msg) pTriplet = &t;
    if (!pTriplet) return Fail(TWCC_BADPROTOCOL);
    // DAT_STATUS reports the previous call's condition: it must not overwrite it first.
    if (dat == DAT_STATUS) {
        if (!pData) return Fail(TWCC_BADVALUE);
        auto* pStatus = static_cast<TW_STATUS*>(pData);
        // Succeed clears the condition after it was copied, so a second DAT_STATUS in a row
        // answers TWCC_SUCCESS.
        pStatus->ConditionCode = m_wCondition;
        pStatus->Reserved = 0;
        return Succeed();
    }
    if (m_iState < pTriplet->iFirst || m_iState > pTriplet->iLast) return Fail(TWCC_SEQERROR);
    if (pTriplet->bNeedsData && !pData) return Fail(TWCC_BADVALUE);
    // OpenSource copies the application's identity, which Notify passes on later.
    if (dat == DAT_IDENTITY && msg == MSG_OPENDS && !pOrigin) return Fail(TWCC_BADVALUE);
    if (dg == DG_IMAGE) return Image(dat, msg, pData);
    return Control(pOrigin, dat, msg, pData);
}

// Entry has already checked the state and pData, so each case only casts pData to the structure
// that belongs to its DAT.
TW_UINT16 CDataSource::Control(pTW_IDENTITY pOrigin, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF pData)
{
    switch (dat) {
    case DAT_IDENTITY:
        if (msg == MSG_GET) {
            FillIdentity(static_cast<TW_IDENTITY*>(pData));
            return Succeed();
        }
        if (msg == MSG_OPENDS) return OpenSource(pOrigin, static_cast<TW_IDENTITY*>(pData));
        // MSG_GET and MSG_OPENDS have returned above, so this is MSG_CLOSEDS.
        CloseSource();
        return Succeed();
    case DAT_ENTRYPOINT: {
        const auto* pEntry = static_cast<const TW_ENTRYPOINT*>(pData);
        // A smaller structure may end before the fields read here. Missing memory functions are no
        // reason to refuse, since UseEntryPoint then falls back to global memory.
        if (pEntry->Size < sizeof(TW_ENTRYPOINT) || !pEntry->DSM_Entry) return Fail(TWCC_BADVALUE);
        m_memory.UseEntryPoint(*pEntry);
        m_pfnManager = pEntry->DSM_Entry;
        return Succeed();
    }
    case DAT_CALLBACK: {
        const auto* pCallback = static_cast<const KV_TW_CALLBACK*>(pData);
        if (!pCallback->CallBackProc) return Fail(TWCC_BADVALUE);
        m_pfnCallback = reinterpret_cast<KV_TW_CALLBACKPROC>(pCallback->CallBackProc);
        return Succeed();
    }
    case DAT_CALLBACK2: {
        const auto* pCallback = static_cast<const KV_TW_CALLBACK2*>(pData);
        if (!pCallback->CallBackProc) return Fail(TWCC_BADVALUE);
        m_pfnCallback = reinterpret_cast<KV_TW_CALLBACKPROC>(pCallback->CallBackProc);
        return Succeed();
    }
    case DAT_CAPABILITY:
        if (msg == MSG_RESETALL) {
            // AfterSet must follow, because the bit depth's own default follows the pixel type:
            // after grey was chosen it is 8, and a return to a colour default has to make it 24.
            // The frame is likewise rebuilt from the paper size.
            for (auto& [wId, cap] : m_caps) cap.dCurrent = cap.dDefault;
            AfterSet(ICAP_PIXELTYPE);
            AfterSet(ICAP_SUPPORTEDSIZES);
            return Succeed();
        }
        return CapabilityCall(msg, static_cast<TW_CAPABILITY*>(pData));
    case DAT_USERINTERFACE:
        // The way back to state 4 from an enabled source: the dialog goes, a started page is given
        // up, and a message not yet fetched is dropped so that it cannot turn up in the next
        // session.
        if (msg == MSG_DISABLEDS) {
            HideUi();
            EndPage();
            m_wPending = MSG_NULL;
            m_iState = 4;
            return Succeed();
        }
        return Enable(static_cast<const TW_USERINTERFACE*>(pData), msg == MSG_ENABLEDSUIONLY);
    case DAT_EVENT: return ProcessEvent(static_cast<TW_EVENT*>(pData));
    case DAT_PENDINGXFERS: return PendingXfers(msg, static_cast<TW_PENDINGXFERS*>(pData));
    case DAT_SETUPMEMXFER: {
        // Once a page has started its real shape counts; before that the sizes come from an
        // estimate for the current settings.
        PageShape shape;
        if (m_bPageStarted)
            shape = m_shape;
        else
            ShapeEstimate(&shape);
        auto* pSetup = static_cast<TW_SETUPMEMXFER*>(pData);
        const TW_UINT32 cbLine = std::max<TW_UINT32>(1, shape.uBytesPerLine);
        pSetup->MinBufSize = cbLine;
        // Whole lines, at least one and below 2 GB in total. A colour line of 7650 bytes on a page
        // of 3300 lines gives a minimum of 7650 and a maximum of 25245000; the preferred size is
        // 262144 / 7650 = 34 lines, or 260100 bytes.
        pSetup->MaxBufSize = cbLine * std::max<TW_UINT32>(1, std::min<TW_UINT32>(shape.uHeight, 0x7FFFFFFF / cbLine));
        pSetup->Preferred = cbLine * std::max<TW_UINT32>(1, std::min<TW_UINT32>(shape.uHeight, (256u * 1024) / cbLine));
        return Succeed();
    }
    case DAT_SETUPFILEXFER: {
        auto* pSetup = static_cast<TW_SETUPFILEXFER*>(pData);
        if (msg == MSG_SET) {
            // The conversion below reads up to the terminating zero, so one must lie within the
            // field.
            if (!std::memchr(pSetup->FileName, 0, sizeof pSetup->FileName) || pSetup->FileName[0] == 0)
                return Fail(TWCC_BADVALUE);
            // Only a format the capability lists is accepted, so FileTransfer finds TIFF or BMP
            // here.
            const Capability* pFormats = Find(ICAP_IMAGEFILEFORMAT);
            if (!pFormats || std::find(pFormats->values.begin(), pFormats->values.end(), pSetup->Format) == pFormats->values.end())
                return Fail(TWCC_BADVALUE);
            wchar_t wsz[MAX_PATH];
            if (!::MultiByteToWideChar(CP_ACP, 0, pSetup->FileName, -1, wsz, MAX_PATH)) return Fail(TWCC_BADVALUE);
            m_fileName = wsz;
            m_wFileFormat = pSetup->Format;
            return Succeed();
        }
        // After the reset this goes on to the answer below, so the application gets the restored
        // name and format back.
        if (msg == MSG_RESET) {
            m_fileName = L"kvdevmgr.bmp";
            m_wFileFormat = TWFF_BMP;
        }
        // With the field zeroed and the conversion given one byte less than its size, the name
        // stays terminated.
        std::memset(pSetup, 0, sizeof *pSetup);
        const std::wstring name = msg == MSG_GETDEFAULT ? L"kvdevmgr.bmp" : m_fileName;
        ::WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, pSetup->FileName, sizeof pSetup->FileName - 1, nullptr, nullptr);
        pSetup->Format = msg == MSG_GETDEFAULT ? TWFF_BMP : m_wFileFormat;
        return Succeed();
    }
    case DAT_XFERGROUP: {
        auto* pGroup = static_cast<TW_UINT32*>(pData);
        if (msg == MSG_GET) {
            *pGroup = DG_IMAGE;
            return Succeed();
        }
        // Images are the one group there is, so a set can confirm it but change nothing.
        return *pGroup == DG_IMAGE ? Succeed() : Fail(TWCC_BADVALUE);
    }
    default: break;
    }
    return Fail(TWCC_BADPROTOCOL);
}

TW_UINT16 CDataSource::Image(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF pData)
{
    switch (dat) {
    case DAT_IMAGEINFO: return ImageInfo(static_cast<TW_IMAGEINFO*>(pData));
    case DAT_IMAGELAYOUT: return Layout(msg, static_cast<TW_IMAGELAYOUT*>(pData));
    case DAT_IMAGENATIVEXFER: return NativeTransfer(static_cast<TW_HANDLE*>(pData));
    case DAT_IMAGEMEMXFER: return MemoryTransfer(static_cast<TW_IMAGEMEMXFER*>(pData));
    case DAT_IMAGEFILEXFER: return FileTransfer();
    default: break;
    }
    return Fail(TWCC_BADPROTOCOL);
}

// ---------------------------------------------------------------------------
// Opening and closing

TW_UINT16 CDataSource::OpenSource(pTW_IDENTITY pOrigin, TW_IDENTITY* pIdentity)
{
    // The device is opened in a local pointer and the members are set only when its description is
    // accepted. A failed open therefore keeps state 3 and holds no device.
    if (!m_host.createDevice) return Fail(TWCC_OPERATIONERROR);
    std::unique_ptr<IScanDevice> pDevice = m_host.createDevice();
    if (!pDevice) return Fail(TWCC_LOWMEMORY);
    DeviceDescription description;
    const DeviceStatus status = pDevice->Open(&description);
    if (status != DeviceStatus::Ok) return Fail(Condition(status));
    // These defaults keep the pixel types and resolutions from being empty, which
    // BuildCapabilities needs when it takes the first entry. A missing maximum size has no such
    // default and ends the open.
    if (!description.bBlackWhite && !description.bGrey && !description.bColour) description.bColour = true;
    if (!description.bFlatbed && !description.bFeeder) description.bFlatbed = true;
    if (description.resolutions.empty()) description.resolutions = {150};
    if (description.uMaxWidth == 0 || description.uMaxHeight == 0) {
        pDevice->Close();
        return Fail(TWCC_OPERATIONERROR);
    }
    m_pDevice = std::move(pDevice);
    m_device = std::move(description);
    FillIdentity(pIdentity);
    // Copied after FillIdentity, so that m_self carries the Id the manager gave along with the
    // rest.
    m_self = *pIdentity;
    m_app = *pOrigin;
    // A manager of TWAIN 2 hands its entry point before the open; one of 1.x
    // is found among the modules loaded.
    if (!m_pfnManager && m_host.findManagerEntry) m_pfnManager = m_host.findManagerEntry();
    m_fileName = L"kvdevmgr.bmp";
    m_wFileFormat = TWFF_BMP;
    m_uDocument = 0;
    // Needs m_device, and must be done before state 4 lets capability calls in.
    BuildCapabilities();
    m_iState = 4;
    return Succeed();
}

// EndPage comes before the device is closed, since it ends the page on that device. The entry
// point, callback and memory functions are forgotten too, so a later open starts from global
// memory and looks for the manager anew. A second call finds nothing left to close.
void CDataSource::CloseSource()
{
    HideUi();
    EndPage();
    if (m_pDevice) m_pDevice->Close();
    m_pDevice.reset();
    m_caps.clear();
    m_memory.UseGlobalMemory();
    m_pfnManager = nullptr;
    m_pfnCallback = nullptr;
    m_wPending = MSG_NULL;
    m_iState = 3;
}

// ---------------------------------------------------------------------------
// Capabilities

void CDataSource::BuildCapabilities()
{
    // Starts over: earlier choices are lost, and pointers that Find gave out before this are no
    // longer valid.
    m_caps.clear();
    const DeviceDescription& d = m_device;
    // Values are stored in inches and dots per inch, whatever ICAP_UNITS says. A range gets its
    // limits and step after the call, through m_caps.
    auto add = [this](TW_UINT16 wId, TW_UINT16 wType, Kind kind, bool bSettable, std::vector<double> values, double dDefault,
                      Measure measure = Measure::None) {
        Capability cap;
        cap.wId = wId;
        cap.wType = wType;
        cap.kind = kind;
        cap.bSettable = bSettable;
        cap.values = std::move(values);
        cap.dCurrent = cap.dDefault = dDefault;
        cap.measure = measure;
        m_caps[wId] = std::move(cap);
    };
    // The list of values is empty because SetCapability tests the count by its own rule; -1 stands
    // for as many pages as there are.
    add(CAP_XFERCOUNT, TWTY_INT16, Kind::OneValue, true, {}, -1);
    add(CAP_UICONTROLLABLE, TWTY_BOOL, Kind::OneValue, false, {1}, 1);
    add(CAP_DEVICEONLINE, TWTY_BOOL, Kind::OneValue, false, {1}, 1);
    add(CAP_INDICATORS, TWTY_BOOL, Kind::OneValue, true, {0, 1}, 1);
    // There is a choice only when the device has both sources. With a feeder alone the value is
    // fixed at 1, with a flatbed alone at 0, and with both the flatbed is the default.
    add(CAP_FEEDERENABLED, TWTY_BOOL, Kind::OneValue, d.bFeeder && d.bFlatbed, d.bFeeder ? std::vector<double>{0, 1} : std::vector<double>{0},
        d.bFlatbed ? 0 : 1);
    if (d.bFeeder) {
        add(CAP_FEEDERLOADED, TWTY_BOOL, Kind::OneValue, false, {1}, 1);
        add(CAP_AUTOFEED, TWTY_BOOL, Kind::OneValue, true, {0, 1}, 1);
    }
    add(CAP_PAPERDETECTABLE, TWTY_BOOL, Kind::OneValue, false, {0}, 0);
    add(CAP_DUPLEX, TWTY_UINT16, Kind::OneValue, false, {d.bDuplex ? double(TWDX_1PASSDUPLEX) : double(TWDX_NONE)},
        d.bDuplex ? TWDX_1PASSDUPLEX : TWDX_NONE);
    if (d.bDuplex) add(CAP_DUPLEXENABLED, TWTY_BOOL, Kind::OneValue, true, {0, 1}, 0);
    add(ICAP_XFERMECH, TWTY_UINT16, Kind::Enumeration, true, {TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY}, TWSX_NATIVE);
    add(ICAP_IMAGEFILEFORMAT, TWTY_UINT16, Kind::Enumeration, true, {TWFF_TIFF, TWFF_BMP}, TWFF_BMP);
    add(ICAP_COMPRESSION, TWTY_UINT16, Kind::Enumeration, true, {TWCP_NONE}, TWCP_NONE);
    std::vector<double> types;
    if (d.bBlackWhite) types.push_back(TWPT_BW);
    if (d.bGrey) types.push_back(TWPT_GRAY);
    if (d.bColour) types.push_back(TWPT_RGB);
    // The default is the richest mode the device has: colour, then grey, then black and white.
    add(ICAP_PIXELTYPE, TWTY_UINT16, Kind::Enumeration, true, types, d.bColour ? TWPT_RGB : d.bGrey ? TWPT_GRAY : TWPT_BW);
    // These values are only a start: AfterSet(ICAP_PIXELTYPE) at the end puts in the depth of the
    // default pixel type.
    add(ICAP_BITDEPTH, TWTY_UINT16, Kind::Enumeration, true, {24}, 24);
    add(ICAP_UNITS, TWTY_UINT16, Kind::Enumeration, true, {TWUN_INCHES, TWUN_CENTIMETERS, TWUN_PIXELS}, TWUN_INCHES);
    for (TW_UINT16 wId : {ICAP_XRESOLUTION, ICAP_YRESOLUTION}) {
        // A range takes its limits from the first and last resolution, so the list must ascend.
        // The default is 150 moved into the range: for 200 to 600 it is 200.
        if (d.bResolutionRange && d.resolutions.size() >= 2) {
            const double dDefault = std::clamp<double>(150, d.resolutions.front(), d.resolutions.back());
            add(wId, TWTY_FIX32, Kind::Range, true, {}, dDefault, Measure::Resolution);
            m_caps[wId].dMin = d.resolutions.front();
            m_caps[wId].dMax = d.resolutions.back();
            m_caps[wId].dStep = 1;
        } else {
            std::vector<double> list(d.resolutions.begin(), d.resolutions.end());
            // Picks the resolution nearest 150, and the earlier one on a tie: 75, 300 and 600 give
            // 75, while 100 and 200 give 100.
            double dDefault = list.front();
            for (double dpi : list)
                if (std::fabs(dpi - 150) < std::fabs(dDefault - 150)) dDefault = dpi;
            add(wId, TWTY_FIX32, Kind::Enumeration, true, list, dDefault, Measure::Resolution);
        }
    }
    add(ICAP_PHYSICALWIDTH, TWTY_FIX32, Kind::OneValue, false, {}, d.uMaxWidth / 1000.0, Measure::XLength);
    add(ICAP_PHYSICALHEIGHT, TWTY_FIX32, Kind::OneValue, false, {}, d.uMaxHeight / 1000.0, Measure::YLength);
    // TWSS_NONE heads the list and means the whole area. An area of 8500 by 11700 takes letter,
    // A4, A5, executive and B5, but not legal with its 14000.
    std::vector<double> sizes{TWSS_NONE};
    for (const PAPER_SIZE& size : kPaperSizes)
        if (size.uWidth <= d.uMaxWidth && size.uHeight <= d.uMaxHeight) sizes.push_back(size.wSize);
    add(ICAP_SUPPORTEDSIZES, TWTY_UINT16, Kind::Enumeration, true, sizes, TWSS_NONE);
    add(ICAP_PLANARCHUNKY, TWTY_UINT16, Kind::Enumeration, true, {TWPC_CHUNKY}, TWPC_CHUNKY);
    add(ICAP_PIXELFLAVOR, TWTY_UINT16, Kind::Enumeration, true, {TWPF_CHOCOLATE, TWPF_VANILLA}, TWPF_CHOCOLATE);
    add(ICAP_BITORDER, TWTY_UINT16, Kind::Enumeration, true, {TWBO_MSBFIRST}, TWBO_MSBFIRST);
    // TWAIN's brightness and contrast run from -1000 to 1000; the device's in percent.
    if (d.bBrightness) {
        add(ICAP_BRIGHTNESS, TWTY_FIX32, Kind::Range, true, {}, 0);
        m_caps[ICAP_BRIGHTNESS].dMin = d.iBrightnessMin * 10.0;
        m_caps[ICAP_BRIGHTNESS].dMax = d.iBrightnessMax * 10.0;
        // A step of 10 is one percent on the device, so a value SetCapability has snapped divides
        // evenly in Settings.
        m_caps[ICAP_BRIGHTNESS].dStep = 10;
    }
    if (d.bContrast) {
        add(ICAP_CONTRAST, TWTY_FIX32, Kind::Range, true, {}, 0);
        m_caps[ICAP_CONTRAST].dMin = d.iContrastMin * 10.0;
        m_caps[ICAP_CONTRAST].dMax = d.iContrastMax * 10.0;
        m_caps[ICAP_CONTRAST].dStep = 10;
    }
    // Has to come after the other capabilities are added, since it lists what m_caps holds by
    // then. The frames and this capability itself are not in the map yet and are appended, hence
    // the sort.
    std::vector<double> ids;
    for (const auto& [wId, cap] : m_caps) ids.push_back(wId);
    ids.push_back(kCapFrames);
    ids.push_back(CAP_SUPPORTEDCAPS);
    std::sort(ids.begin(), ids.end());
    add(CAP_SUPPORTEDCAPS, TWTY_UINT16, Kind::Array, false, ids, 0);
    // Derives the bit depth and the frame from the defaults just set.
    AfterSet(ICAP_PIXELTYPE);
    AfterSet(ICAP_SUPPORTEDSIZES);
}

// Null means this device lacks the capability, as with duplex on a simplex scanner. The pointer
// lasts until m_caps is cleared.
Capability* CDataSource::Find(TW_UINT16 wId)
{
    auto it = m_caps.find(wId);
    return it == m_caps.end() ? nullptr : &it->second;
}

// A missing capability reads as 0, which Settings relies on: without CAP_DUPLEXENABLED a page is
// simply not duplex.
double CDataSource::Value(TW_UINT16 wId) const
{
    auto it = m_caps.find(wId);
    return it == m_caps.end() ? 0 : it->second.dCurrent;
}

double CDataSource::ToApp(const Capability& cap, double d) const
{
    const double dUnits = Value(ICAP_UNITS);
    switch (cap.measure) {
    case Measure::Resolution: return dUnits == TWUN_CENTIMETERS ? d / 2.54 : d;
    case Measure::XLength:
    case Measure::YLength:
        if (dUnits == TWUN_CENTIMETERS) return d * 2.54;
        if (dUnits == TWUN_PIXELS) return d * Value(cap.measure == Measure::XLength ? ICAP_XRESOLUTION : ICAP_YRESOLUTION);
        return d;
    case Measure::None: break;
    }
    return d;
}

// The inverse of ToApp, needed before a given value is compared with stored ones.
double CDataSource::FromApp(const Capability& cap, double d) const
{
    const double dUnits = Value(ICAP_UNITS);
    switch (cap.measure) {
    case Measure::Resolution: return dUnits == TWUN_CENTIMETERS ? d * 2.54 : d;
    case Measure::XLength:
    case Measure::YLength:
        if (dUnits == TWUN_CENTIMETERS) return d / 2.54;
        if (dUnits == TWUN_PIXELS) return d / Value(cap.measure == Measure::XLength ? ICAP_XRESOLUTION : ICAP_YRESOLUTION);
        return d;
    case Measure::None: break;
    }
    return d;
}

double CDataSource::Units() const
{
    // Thousandths of an inch in one application unit, along x (the frame's
    // pixels use each axis's own resolution, below).
    const double dUnits = Value(ICAP_UNITS);
    return dUnits == TWUN_CENTIMETERS ? 1000.0 / 2.54 : 1000.0;
}

// The source allocates the container of an answer and the application frees it; for MSG_SET the
// container is the application's own and is only read. MSG_GET gives the full list or range,
// MSG_GETCURRENT and MSG_GETDEFAULT a single value, except for arrays.
TW_UINT16 CDataSource::CapabilityCall(TW_UINT16 msg, TW_CAPABILITY* pCapability)
{
    if (pCapability->Cap == kCapFrames) return FramesCall(msg, pCapability);
    Capability* pCap = Find(pCapability->Cap);
    if (!pCap) return Fail(TWCC_CAPUNSUPPORTED);
    ContainerValue value;
    value.wItemType = pCap->wType;
    switch (msg) {
    case MSG_QUERYSUPPORT:
        value.wConType = TWON_ONEVALUE;
        // The answer is a set of flags, so it has a type of its own instead of the capability's.
        value.wItemType = TWTY_INT32;
        value.items = {double(TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT | (pCap->bSettable ? TWQC_SET | TWQC_RESET : 0))};
        break;
    case MSG_SET: {
        if (!pCap->bSettable) return Fail(TWCC_CAPBADOPERATION);
        ContainerValue given;
        if (!ReadContainer(m_memory, pCapability->ConType, pCapability->hContainer, &given)) return Fail(TWCC_BADVALUE);
        return SetCapability(pCap, given);
    }
    case MSG_RESET:
        if (!pCap->bSettable) return Fail(TWCC_CAPBADOPERATION);
        pCap->dCurrent = pCap->dDefault;
        AfterSet(pCap->wId);
        // A reset answers like MSG_GET, with the restored value as the current one.
        [[fallthrough]];
    case MSG_GET:
        switch (pCap->kind) {
        case Kind::Enumeration: {
            value.wConType = TWON_ENUMERATION;
            // The indexes are found among the stored values, before conversion, so the units in
            // use have no influence on them.
            for (size_t i = 0; i < pCap->values.size(); ++i) {
                value.items.push_back(ToApp(*pCap, pCap->values[i]));
                if (Near(pCap->values[i], pCap->dCurrent)) value.uCurrentIndex = static_cast<TW_UINT32>(i);
                if (Near(pCap->values[i], pCap->dDefault)) value.uDefaultIndex = static_cast<TW_UINT32>(i);
            }
            break;
        }
        case Kind::Range:
            value.wConType = TWON_RANGE;
            value.items = {ToApp(*pCap, pCap->dMin), ToApp(*pCap, pCap->dMax), ToApp(*pCap, pCap->dStep),
                           ToApp(*pCap, pCap->dDefault), ToApp(*pCap, pCap->dCurrent)};
            break;
        case Kind::Array:
            value.wConType = TWON_ARRAY;
            value.items = pCap->values;
            break;
        case Kind::OneValue:
            value.wConType = TWON_ONEVALUE;
            value.items = {ToApp(*pCap, pCap->dCurrent)};
            break;
        }
        break;
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
        if (pCap->kind == Kind::Array) {
            value.wConType = TWON_ARRAY;
            value.items = pCap->values;
        } else {
            value.wConType = TWON_ONEVALUE;
            value.items = {ToApp(*pCap, msg == MSG_GETCURRENT ? pCap->dCurrent : pCap->dDefault)};
        }
        break;
    default: return Fail(TWCC_BADPROTOCOL);
    }
    // The container is complete before pCapability is touched, so its fields are unchanged when
    // memory runs out.
    TW_HANDLE h = WriteContainer(m_memory, value);
    if (!h) return Fail(TWCC_LOWMEMORY);
    pCapability->ConType = value.wConType;
    pCapability->hContainer = h;
    return Succeed();
}

// Reduces the container to one number, converts it to stored units, fits it to what the capability
// allows and stores it. From an enumeration or range only the current value is taken; the choices
// the capability offers are not narrowed.
TW_UINT16 CDataSource::SetCapability(Capability* pCap, const ContainerValue& given)
{
    if (given.wItemType != pCap->wType) return Fail(TWCC_BADVALUE);
    double dValue = 0;
    switch (given.wConType) {
    case TWON_ONEVALUE: dValue = given.items.at(0); break;
    case TWON_ENUMERATION:
        if (pCap->kind != Kind::Enumeration) return Fail(TWCC_BADVALUE);
        // ReadContainer has checked that this index lies within the list.
        dValue = given.items.at(given.uCurrentIndex);
        break;
    case TWON_RANGE:
        if (pCap->kind != Kind::Range) return Fail(TWCC_BADVALUE);
        // Item 4 of a range is its current value.
        dValue = given.items.at(4);
        break;
    default: return Fail(TWCC_BADVALUE);
    }
    dValue = FromApp(*pCap, dValue);
    bool bRounded = false;
    switch (pCap->kind) {
    case Kind::Range: {
        if (dValue < pCap->dMin - 0.01 || dValue > pCap->dMax + 0.01) return Fail(TWCC_BADVALUE);
        // Snaps to the nearest step counted from the minimum. With a range from -1000 in steps of
        // 10, a brightness of 123 lies 112.3 steps up and becomes 120; the application is told by
        // TWRC_CHECKSTATUS.
        const double dSnapped = std::clamp(pCap->dMin + std::round((dValue - pCap->dMin) / pCap->dStep) * pCap->dStep, pCap->dMin, pCap->dMax);
        bRounded = !Near(dSnapped, dValue);
        dValue = dSnapped;
        break;
    }
    case Kind::Enumeration:
    case Kind::OneValue: {
        if (pCap->wId == CAP_XFERCOUNT) {
            // Zero pages is refused, as is a negative count other than -1; the upper limit is what
            // a TW_INT16 holds.
            if (dValue != -1 && (dValue < 1 || dValue > 32767)) return Fail(TWCC_BADVALUE);
            break;
        }
        auto it = std::find_if(pCap->values.begin(), pCap->values.end(), [&](double d) { return Near(d, dValue); });
        if (it == pCap->values.end()) {
            // A resolution between two the device has is rounded to the nearest.
            if (pCap->measure != Measure::Resolution || pCap->values.empty()) return Fail(TWCC_BADVALUE);
            // The ends of the list serve as limits, which supposes ascending resolutions. Beyond
            // them nothing is rounded.
            if (dValue < pCap->values.front() || dValue > pCap->values.back()) return Fail(TWCC_BADVALUE);
            // With 100, 200 and 300 on offer, 240 becomes 200; so does 250, because the first of
            // two equally near values wins.
            it = std::min_element(pCap->values.begin(), pCap->values.end(),
                                  [&](double a, double b) { return std::fabs(a - dValue) < std::fabs(b - dValue); });
            bRounded = true;
        }
        // The listed value is stored, not the given one, so conversion errors do not build up:
        // 299.9994 is kept as 300.
        dValue = *it;
        break;
    }
    case Kind::Array: return Fail(TWCC_CAPBADOPERATION);
    }
    if (IsIntegral(pCap->wType)) dValue = std::round(dValue);
    // Stored first, because AfterSet reads the new value back through Value.
    pCap->dCurrent = dValue;
    AfterSet(pCap->wId);
    return bRounded ? Succeed(TWRC_CHECKSTATUS) : Succeed();
}

// Brings along what depends on a changed capability. It writes the other values directly and not
// through SetCapability; otherwise the two resolutions, or feeder and duplex, would set each other
// in turn without end.
void CDataSource::AfterSet(TW_UINT16 wId)
{
    switch (wId) {
    case ICAP_PIXELTYPE:
        if (Capability* pDepth = Find(ICAP_BITDEPTH)) {
            const double dType = Value(ICAP_PIXELTYPE);
            const double dDepth = dType == TWPT_RGB ? 24 : dType == TWPT_GRAY ? 8 : 1;
            // The depth has one choice at a time, so list, current value and default change
            // together.
            pDepth->values = {dDepth};
            pDepth->dCurrent = pDepth->dDefault = dDepth;
        }
        break;
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION:
        // The devices scan at one resolution in both directions.
        if (Capability* pOther = Find(wId == ICAP_XRESOLUTION ? ICAP_YRESOLUTION : ICAP_XRESOLUTION))
            pOther->dCurrent = Value(wId);
        break;
    case ICAP_SUPPORTEDSIZES: {
        const TW_UINT16 wSize = static_cast<TW_UINT16>(Value(ICAP_SUPPORTEDSIZES));
        // The frame starts at the top left corner with the whole area. TWSS_NONE matches no paper
        // and leaves it so; A4 gives 0, 0, 8268, 11693.
        m_uLeft = m_uTop = 0;
        m_uRight = m_device.uMaxWidth;
        m_uBottom = m_device.uMaxHeight;
        for (const PAPER_SIZE& size : kPaperSizes)
            if (size.wSize == wSize) {
                m_uRight = size.uWidth;
                m_uBottom = size.uHeight;
            }
        break;
    }
    case CAP_FEEDERENABLED:
        // Duplex needs the feeder: turning the feeder off ends duplex, and the case below turns
        // the feeder on when duplex is chosen.
        if (Value(CAP_FEEDERENABLED) == 0)
            if (Capability* pDuplex = Find(CAP_DUPLEXENABLED)) pDuplex->dCurrent = 0;
        break;
    case CAP_DUPLEXENABLED:
        if (Value(CAP_DUPLEXENABLED) != 0)
            if (Capability* pFeeder = Find(CAP_FEEDERENABLED); pFeeder && pFeeder->bSettable) pFeeder->dCurrent = 1;
        break;
    default: break;
    }
}

// Frames need a container path of their own, since ItemSize has no size for TWTY_FRAME. The rules
// for the frame itself are in Layout, so both ways of setting it behave alike.
TW_UINT16 CDataSource::FramesCall(TW_UINT16 msg, TW_CAPABILITY* pCapability)
{
    TW_IMAGELAYOUT layout{};
    switch (msg) {
    case MSG_QUERYSUPPORT: {
        ContainerValue value;
        value.wConType = TWON_ONEVALUE;
        value.wItemType = TWTY_INT32;
        value.items = {double(TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT | TWQC_SET | TWQC_RESET)};
        TW_HANDLE h = WriteContainer(m_memory, value);
        if (!h) return Fail(TWCC_LOWMEMORY);
        pCapability->ConType = TWON_ONEVALUE;
        pCapability->hContainer = h;
        return Succeed();
    }
    case MSG_SET: {
        if (pCapability->ConType != TWON_ONEVALUE || !pCapability->hContainer) return Fail(TWCC_BADVALUE);
        const size_t cbKnown = m_memory.SizeOf(pCapability->hContainer);
        // The type word and four TW_FIX32 numbers: 2 + 16 = 18 bytes.
        if (cbKnown != 0 && cbKnown < sizeof(TW_UINT16) + sizeof(TW_FRAME)) return Fail(TWCC_BADVALUE);
        const BYTE* pb = static_cast<const BYTE*>(m_memory.Lock(pCapability->hContainer));
        if (!pb) return Fail(TWCC_BADVALUE);
        TW_UINT16 wType;
        std::memcpy(&wType, pb, sizeof wType);
        std::memcpy(&layout.Frame, pb + sizeof(TW_UINT16), sizeof(TW_FRAME));
        // Unlocked before the type is judged, so one call serves both outcomes.
        m_memory.Unlock(pCapability->hContainer);
        if (wType != TWTY_FRAME) return Fail(TWCC_BADVALUE);
        return Layout(MSG_SET, &layout);
    }
    // Only MSG_SET can fail in Layout, so its result is not needed here or below.
    case MSG_RESET: Layout(MSG_RESET, &layout); break;
    case MSG_GETDEFAULT: Layout(MSG_GETDEFAULT, &layout); break;
    case MSG_GET:
    case MSG_GETCURRENT: Layout(MSG_GET, &layout); break;
    default: return Fail(TWCC_BADPROTOCOL);
    }
    // Lock answers null for a null handle and Free ignores one, so the single test below covers
    // both a failed allocation and a failed lock.
    TW_HANDLE h = m_memory.Allocate(sizeof(TW_UINT16) + sizeof(TW_FRAME));
    BYTE* pb = static_cast<BYTE*>(m_memory.Lock(h));
    if (!pb) {
        m_memory.Free(h);
        return Fail(TWCC_LOWMEMORY);
    }
    const TW_UINT16 wType = TWTY_FRAME;
    std::memcpy(pb, &wType, sizeof wType);
    std::memcpy(pb + sizeof wType, &layout.Frame, sizeof(TW_FRAME));
    m_memory.Unlock(h);
    pCapability->ConType = TWON_ONEVALUE;
    pCapability->hContainer = h;
    return Succeed();
}

// The frame is kept in thousandths of an inch in m_uLeft to m_uBottom. MSG_SET converts into it;
// the other messages convert out of it and, apart from MSG_RESET, change nothing.
TW_UINT16 CDataSource::Layout(TW_UINT16 msg, TW_IMAGELAYOUT* pLayout)
{
    const double dUnits = Value(ICAP_UNITS);
    // Thousandths of an inch per application unit on each axis.
    const double dPerX = dUnits == TWUN_PIXELS ? 1000.0 / std::max(1.0, Value(ICAP_XRESOLUTION)) : Units();
    const double dPerY = dUnits == TWUN_PIXELS ? 1000.0 / std::max(1.0, Value(ICAP_YRESOLUTION)) : Units();
    if (msg == MSG_SET) {
        const double dLeft = FromFix32(pLayout->Frame.Left) * dPerX, dTop = FromFix32(pLayout->Frame.Top) * dPerY;
        const double dRight = FromFix32(pLayout->Frame.Right) * dPerX, dBottom = FromFix32(pLayout->Frame.Bottom) * dPerY;
        // Half a thousandth below zero is let through as rounding. A right or bottom edge outside
        // the area is not refused here but clipped below.
        if (dLeft < -0.5 || dTop < -0.5 || dRight - dLeft < m_device.uMinWidth + 1 || dBottom - dTop < m_device.uMinHeight + 1 ||
            dLeft >= m_device.uMaxWidth || dTop >= m_device.uMaxHeight)
            return Fail(TWCC_BADVALUE);
        // On an area 8500 wide a right edge of 8600 is stored as 8500, and the call answers
        // TWRC_CHECKSTATUS so that the application reads the frame back.
        const double dClipRight = std::min<double>(dRight, m_device.uMaxWidth);
        const double dClipBottom = std::min<double>(dBottom, m_device.uMaxHeight);
        m_uLeft = static_cast<UINT>(std::lround(std::max(0.0, dLeft)));
        m_uTop = static_cast<UINT>(std::lround(std::max(0.0, dTop)));
        m_uRight = static_cast<UINT>(std::lround(dClipRight));
        m_uBottom = static_cast<UINT>(std::lround(dClipBottom));
        // A frame of one's own is no longer a named paper size. The value is written directly,
        // since AfterSet would put the whole area in place of the frame just stored.
        if (Capability* pSizes = Find(ICAP_SUPPORTEDSIZES)) pSizes->dCurrent = TWSS_NONE;
        const bool bClipped = dClipRight < dRight - 0.5 || dClipBottom < dBottom - 0.5;
        return bClipped ? Succeed(TWRC_CHECKSTATUS) : Succeed();
    }
    UINT uLeft = m_uLeft, uTop = m_uTop, uRight = m_uRight, uBottom = m_uBottom;
    if (msg == MSG_RESET) {
        if (Capability* pSizes = Find(ICAP_SUPPORTEDSIZES)) pSizes->dCurrent = pSizes->dDefault;
        // Rebuilds the stored frame, so the copies taken above have to be read again.
        AfterSet(ICAP_SUPPORTEDSIZES);
        uLeft = m_uLeft, uTop = m_uTop, uRight = m_uRight, uBottom = m_uBottom;
    }
    if (msg == MSG_GETDEFAULT) {
        uLeft = uTop = 0;
        uRight = m_device.uMaxWidth;
        uBottom = m_device.uMaxHeight;
    }
    pLayout->Frame.Left = ToFix32(uLeft / dPerX);
    pLayout->Frame.Top = ToFix32(uTop / dPerY);
    pLayout->Frame.Right = ToFix32(uRight / dPerX);
    pLayout->Frame.Bottom = ToFix32(uBottom / dPerY);
    pLayout->DocumentNumber = std::max<UINT>(1, m_uDocument);
    // Counts the pages finished plus the one in hand, and is 1 before the first page starts.
    pLayout->PageNumber = std::max<UINT>(1, m_uConsumed + (m_bPageStarted ? 1 : 0));
    pLayout->FrameNumber = 1;
    return Succeed();
}

// Builds the request afresh from the current values each time, so a change made between pages
// applies from the next StartPage on.
ScanSettings CDataSource::Settings() const
{
    ScanSettings s;
    const double dType = Value(ICAP_PIXELTYPE);
    s.mode = dType == TWPT_RGB ? ColourMode::Colour : dType == TWPT_GRAY ? ColourMode::Grey : ColourMode::BlackWhite;
    s.uXDpi = static_cast<UINT>(std::lround(Value(ICAP_XRESOLUTION)));
    s.uYDpi = static_cast<UINT>(std::lround(Value(ICAP_YRESOLUTION)));
    s.uLeft = m_uLeft;
    s.uTop = m_uTop;
    s.uWidth = m_uRight - m_uLeft;
    s.uHeight = m_uBottom - m_uTop;
    const bool bFeeder = m_device.bFeeder && Value(CAP_FEEDERENABLED) != 0;
    // Duplex counts only while the feeder is on.
    s.source = !bFeeder ? PaperSource::Flatbed : Value(CAP_DUPLEXENABLED) != 0 ? PaperSource::Duplex : PaperSource::Feeder;
    s.bBrightness = m_device.bBrightness;
    // From TWAIN's scale to percent: 250 becomes 25. Without the capability this is 0, and
    // bBrightness tells the device whether the number counts.
    s.iBrightness = static_cast<int>(std::lround(Value(ICAP_BRIGHTNESS) / 10));
    s.bContrast = m_device.bContrast;
    s.iContrast = static_cast<int>(std::lround(Value(ICAP_CONTRAST) / 10));
    return s;
}

void CDataSource::ShapeEstimate(PageShape* pShape) const
{
    const ScanSettings s = Settings();
    pShape->mode = s.mode;
    pShape->uXDpi = s.uXDpi;
    pShape->uYDpi = s.uYDpi;
    // A letter page at 300 dpi is 8500 * 300 / 1000 = 2550 wide and 3300 high. That makes 7650
    // bytes a line in colour, 2550 in grey and (2550 + 7) / 8 = 319 in black and white. The
    // product is formed in 64 bits, as it could pass 32 bits.
    pShape->uWidth = std::max<UINT>(1, static_cast<UINT>(static_cast<ULONGLONG>(s.uWidth) * s.uXDpi / 1000));
    pShape->uHeight = std::max<UINT>(1, static_cast<UINT>(static_cast<ULONGLONG>(s.uHeight) * s.uYDpi / 1000));
    pShape->uBytesPerLine = s.mode == ColourMode::Colour ? pShape->uWidth * 3
                            : s.mode == ColourMode::Grey ? pShape->uWidth
                                                         : (pShape->uWidth + 7) / 8;
}

// ---------------------------------------------------------------------------
// Enabling, events and the batch

TW_UINT16 CDataSource::Enable(const TW_USERINTERFACE* pUi, bool bUiOnly)
{
    m_bShowUi = bUiOnly || pUi->ShowUI != 0;
    m_bUiOnly = bUiOnly;
    m_uConsumed = 0;
    m_fault = DeviceStatus::Ok;
    m_bStop = false;
    m_wPending = MSG_NULL;
    ++m_uDocument;
    // Set before the dialog is shown, because Choose, ScanFromUi and CancelFromUi act only in
    // state 5.
    m_iState = 5;
    if (m_bShowUi && m_host.showUi && m_host.showUi(*this, static_cast<HWND>(pUi->hParent), bUiOnly)) {
        m_bUiShown = true;
        return Succeed();
    }
    // Without a dialog there is nothing to do for a call that asked for settings only, so the
    // source goes back to state 4.
    if (bUiOnly) {
        m_iState = 4;
        return Fail(TWCC_OPERATIONERROR);
    }
    // Without a scheduler Deliver runs inside this call, and the application can be told of a page
    // before its enable call has returned.
    if (m_host.schedule)
        m_host.schedule();
    else
        Deliver();
    // Asked for a dialog it could not show, the source scans at once: it says so.
    return m_bShowUi ? Succeed(TWRC_CHECKSTATUS) : Succeed();
}

void CDataSource::HideUi()
{
    // The flag limits this to a dialog that was really shown, so callers need not know whether
    // there is one.
    if (m_bUiShown && m_host.hideUi) m_host.hideUi();
    m_bUiShown = false;
}

void CDataSource::Progress(UINT uPercent)
{
    // Pages are counted from 1, and the one in hand is not yet in m_uConsumed. An application that
    // turns CAP_INDICATORS off gets no progress.
    if (m_host.progress && Value(CAP_INDICATORS) != 0) m_host.progress(m_uConsumed + 1, uPercent);
}

// Gives a dialog the stored values, in inches and dots per inch rather than the application's
// units. For a missing or fixed capability the list is empty and *pdCurrent is left alone.
std::vector<double> CDataSource::Choices(TW_UINT16 wCap, double* pdCurrent) const
{
    auto it = m_caps.find(wCap);
    if (it == m_caps.end() || !it->second.bSettable) return {};
    *pdCurrent = it->second.dCurrent;
    return it->second.values;
}

// The dialog's way to set a value in state 5, where the triplet table no longer lets the
// application do so. It takes only values from the list Choices gives and rounds nothing.
bool CDataSource::Choose(TW_UINT16 wCap, double dValue)
{
    Capability* pCap = Find(wCap);
    if (!pCap || !pCap->bSettable || m_iState != 5) return false;
    if (std::find_if(pCap->values.begin(), pCap->values.end(), [&](double d) { return Near(d, dValue); }) == pCap->values.end())
        return false;
    pCap->dCurrent = dValue;
    AfterSet(wCap);
    return true;
}

void CDataSource::ScanFromUi()
{
    if (m_iState != 5 || !m_pDevice) return;
    // A dialog opened for settings only never scans: its button reports that the user accepted
    // them.
    if (m_bUiOnly) {
        Notify(MSG_CLOSEDSOK);
        return;
    }
    // Each press starts a new batch, so the page count and an old fault are cleared although the
    // source was not enabled again.
    m_uConsumed = 0;
    m_fault = DeviceStatus::Ok;
    m_bStop = false;
    if (m_host.schedule)
        m_host.schedule();
    else
        Deliver();
}

void CDataSource::CancelFromUi()
{
    // The state stays 5: the source only asks, and the application answers with MSG_DISABLEDS.
    if (m_iState == 5) Notify(MSG_CLOSEDSREQ);
}

// Lets go of the old device before it opens another. If that fails there is no device: ScanFromUi
// then does nothing and Deliver asks the application to close. On success the capabilities are
// rebuilt, so choices and frame return to defaults.
bool CDataSource::ReopenDevice()
{
    if (m_iState != 5 && m_iState != 4) return false;
    EndPage();
    if (m_pDevice) m_pDevice->Close();
    m_pDevice.reset();
    std::unique_ptr<IScanDevice> pDevice = m_host.createDevice ? m_host.createDevice() : nullptr;
    DeviceDescription description;
    if (!pDevice || pDevice->Open(&description) != DeviceStatus::Ok || description.uMaxWidth == 0 || description.uMaxHeight == 0)
        return false;
    if (!description.bBlackWhite && !description.bGrey && !description.bColour) description.bColour = true;
    if (!description.bFlatbed && !description.bFeeder) description.bFlatbed = true;
    if (description.resolutions.empty()) description.resolutions = {150};
    m_pDevice = std::move(pDevice);
    m_device = std::move(description);
    BuildCapabilities();
    return true;
}

void CDataSource::Deliver()
{
    // A scheduled call can come after the application has disabled the source; it is then ignored.
    if (m_iState != 5) return;
    if (!m_pDevice) {
        Notify(MSG_CLOSEDSREQ);
        return;
    }
    const TW_UINT16 rc = ReadyPage();
    if (rc == TWRC_SUCCESS) {
        // The state changes before the notice, so that an application which starts its transfer
        // from inside the callback finds those triplets allowed.
        m_iState = 6;
        Notify(MSG_XFERREADY);
    } else {
        Notify(MSG_CLOSEDSREQ);
    }
}

// Starts a page on the device and resets the flags of the transfer. On failure it keeps the reason
// in m_fault and leaves the state to the caller: Deliver stays in 5, while EndTransfer decides by
// the kind of fault.
TW_UINT16 CDataSource::ReadyPage()
{
    EndPage();
    const DeviceStatus status = m_pDevice->StartPage(Settings(), &m_shape);
    if (status != DeviceStatus::Ok) {
        m_fault = status;
        return Fail(Condition(status));
    }
    m_bPageStarted = true;
    m_bPageRead = false;
    m_bTransferDone = false;
    m_uNextRow = 0;
    m_page.clear();
    return TWRC_SUCCESS;
}

// The flag pairs one EndPage with each page started; without a page only the buffer and flags are
// reset. The buffer's memory is given up as well, which for a colour letter page at 300 dpi is
// about 25 MB.
void CDataSource::EndPage()
{
    if (m_bPageStarted && m_pDevice) m_pDevice->EndPage();
    m_bPageStarted = false;
    m_bPageRead = false;
    m_bTransferDone = false;
    m_page.clear();
    m_page.shrink_to_fit();
}

void CDataSource::Notify(TW_UINT16 msg)
{
    // A callback the application registered, else the manager's entry point:
    // a manager that takes the message (DAT_NULL) hands it to the application
    // itself (TWAIN 1.x managers answer DAT_EVENT with it), so only a message
    // nobody took waits for the application's DAT_EVENT here; kept as well, it
    // would reach the application twice.
    TW_UINT16 rc = TWRC_FAILURE;
    // A registered callback goes first, and the manager is not tried after it even if it fails.
    if (m_pfnCallback)
        rc = m_pfnCallback(&m_self, &m_app, DG_CONTROL, DAT_NULL, msg, nullptr);
    else if (m_pfnManager)
        rc = m_pfnManager(&m_self, &m_app, DG_CONTROL, DAT_NULL, msg, nullptr);
    // There is room for one waiting message; a newer one replaces it.
    m_wPending = rc == TWRC_SUCCESS ? MSG_NULL : msg;
}

TW_UINT16 CDataSource::ProcessEvent(TW_EVENT* pEvent)
{
    // The dialog sees the message first, even when a notice is waiting, so its own input is not
    // lost.
    const bool bOwn = pEvent->pEvent && m_host.processMessage && m_host.processMessage(static_cast<const MSG*>(pEvent->pEvent));
    if (m_wPending != MSG_NULL) {
        pEvent->TWMessage = m_wPending;
        // Handed out once: the next event carries MSG_NULL unless a new notice has come.
        m_wPending = MSG_NULL;
        return Succeed(TWRC_DSEVENT);
    }
    pEvent->TWMessage = MSG_NULL;
    return Succeed(bOwn ? TWRC_DSEVENT : TWRC_NOTDSEVENT);
}

// With three pages wanted and one finished the answer is 2. With no limit set, a flatbed has the
// one page in hand, and a feeder answers -1 because the number of sheets is unknown.
TW_INT16 CDataSource::PendingCount() const
{
    if (m_iState < 6) return 0;
    const int iWanted = static_cast<int>(Value(CAP_XFERCOUNT));
    // After a stop only the page in hand is left.
    if (m_bStop) return 1;
    if (iWanted > 0) return static_cast<TW_INT16>(std::max<int>(1, iWanted - static_cast<int>(m_uConsumed)));
    return Settings().source == PaperSource::Flatbed ? 1 : -1;
}

TW_UINT16 CDataSource::PendingXfers(TW_UINT16 msg, TW_PENDINGXFERS* pPending)
{
    pPending->u.EOJ = 0;
    switch (msg) {
    case MSG_GET: pPending->Count = PendingCount(); return Succeed();
    case MSG_ENDXFER: return EndTransfer(pPending);
    case MSG_RESET:
        // Gives up the page in hand and the rest of the batch without a further notice to the
        // application.
        EndPage();
        m_wPending = MSG_NULL;
        m_iState = 5;
        pPending->Count = 0;
        return Succeed();
    case MSG_STOPFEEDER:
        // Only marks the end: the page in hand can still be transferred, and EndTransfer then
        // takes no other.
        m_bStop = true;
        pPending->Count = PendingCount();
        return Succeed();
    default: break;
    }
    return Fail(TWCC_BADPROTOCOL);
}

// Finishes the page in hand and decides whether the batch goes on. The page is counted before the
// comparison, so with three wanted the third call finds 3 < 3 false and returns to state 5.
TW_UINT16 CDataSource::EndTransfer(TW_PENDINGXFERS* pPending)
{
    m_wPending = MSG_NULL;
    EndPage();
    ++m_uConsumed;
    const int iWanted = static_cast<int>(Value(CAP_XFERCOUNT));
    const bool bFlatbed = Settings().source == PaperSource::Flatbed;
    // Without a limit a flatbed stops after one page, as the same sheet would be scanned again;
    // with a count it goes on until that is reached. An earlier fault ends the batch.
    const bool bMore = m_fault == DeviceStatus::Ok && !m_bStop && (iWanted > 0 ? static_cast<int>(m_uConsumed) < iWanted : !bFlatbed);
    if (bMore) {
        // The next sheet is taken now, so that the count says whether there is one.
        ReadyPage();
        // An empty feeder is the normal end. Any other fault, such as a jam, keeps state 6 with a
        // count, so the application's next transfer call fails and learns the reason from m_fault;
        // the MSG_ENDXFER after that ends the batch.
        if (m_fault != DeviceStatus::NoDocuments) {
            m_iState = 6;
            pPending->Count = PendingCount();
            return Succeed();
        }
    }
    m_fault = DeviceStatus::Ok;
    m_iState = 5;
    pPending->Count = 0;
    return Succeed();
}

// ---------------------------------------------------------------------------
// The image

TW_UINT16 CDataSource::ImageInfo(TW_IMAGEINFO* pInfo)
{
    // In state 6 after a failed start there is no page, and the device's fault is the better
    // answer.
    if (!m_bPageStarted) return Fail(m_fault != DeviceStatus::Ok ? Condition(m_fault) : TWCC_SEQERROR);
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->XResolution = ToFix32(m_shape.uXDpi);
    pInfo->YResolution = ToFix32(m_shape.uYDpi);
    pInfo->ImageWidth = static_cast<TW_INT32>(m_shape.uWidth);
    pInfo->ImageLength = static_cast<TW_INT32>(m_shape.uHeight);
    const bool bColour = m_shape.mode == ColourMode::Colour;
    pInfo->SamplesPerPixel = bColour ? 3 : 1;
    const TW_INT16 iBits = m_shape.mode == ColourMode::BlackWhite ? 1 : 8;
    for (int i = 0; i < pInfo->SamplesPerPixel; ++i) pInfo->BitsPerSample[i] = iBits;
    // Colour has 3 samples of 8 bits, so 24; grey has 8 and black and white 1.
    pInfo->BitsPerPixel = static_cast<TW_INT16>(iBits * pInfo->SamplesPerPixel);
    pInfo->Planar = FALSE;
    pInfo->PixelType = bColour ? TWPT_RGB : m_shape.mode == ColourMode::Grey ? TWPT_GRAY : TWPT_BW;
    pInfo->Compression = TWCP_NONE;
    return Succeed();
}

namespace {

// Reads a page into memory until the device answers zero bytes. It goes on after the buffer is
// full, into scratch, because only that empty read marks the page's end. A page that ends early
// keeps the zeros it was filled with.
TW_UINT16 ReadWhole(IScanDevice* pDevice, const PageShape& shape, std::vector<BYTE>* pPage, DeviceStatus* pStatus)
{
    const size_t cbPage = static_cast<size_t>(shape.uBytesPerLine) * shape.uHeight;
    pPage->assign(cbPage, 0);
    size_t off = 0;
    for (;;) {
        BYTE scratch[64];
        BYTE* pb = off < cbPage ? pPage->data() + off : scratch;
        const size_t cb = off < cbPage ? std::min(kReadChunk, cbPage - off) : sizeof scratch;
        size_t cbRead = 0;
        *pStatus = pDevice->ReadPage(pb, cb, &cbRead);
        if (*pStatus != DeviceStatus::Ok) return TWRC_FAILURE;
        if (cbRead == 0) break;
        if (off < cbPage) off += std::min(cbRead, cb);
    }
    return TWRC_SUCCESS;
}

}  // namespace

// Builds the DIB by one of three routes: from a page already in memory, by reading into the DIB
// itself, or line by line through a small buffer. The handle passes to the application only on
// success; the failure paths after the lock unlock and free it.
TW_UINT16 CDataSource::NativeTransfer(TW_HANDLE* phDib)
{
    if (m_fault != DeviceStatus::Ok || !m_bPageStarted) return Fail(Condition(m_fault));
    // Every byte of it is written below: rows, their padding, header and palette.
    TW_HANDLE h = m_memory.Allocate(DibSize(m_shape), false);
    BYTE* pb = static_cast<BYTE*>(m_memory.Lock(h));
    if (!pb) {
        m_memory.Free(h);
        return Fail(TWCC_LOWMEMORY);
    }
    // A file transfer whose write failed leaves its page in m_page and the state at 6. The device
    // has been read to the end by then, so the DIB must come from memory.
    if (m_bPageRead) {
        FillDib(m_shape, m_page, pb);
    } else if (LinesFitDibRows(m_shape)) {
        FillDibHeader(m_shape, pb);
        const DeviceStatus status = ReadIntoDibRows(pb);
        if (status != DeviceStatus::Ok) {
            m_memory.Unlock(h);
            m_memory.Free(h);
            m_fault = status;
            return Fail(Condition(status));
        }
    } else {
        // Lines go from the device straight into their rows: the page is not
        // held a second time.
        FillDibHeader(m_shape, pb);
        const size_t cbLine = std::max<UINT>(1, m_shape.uBytesPerLine);
        // With lines of 7650 bytes this is 65536 / 7650 = 8 lines, a buffer of 61200 bytes. A line
        // longer than the run still gets a buffer of one line.
        const size_t cLinesAtOnce = std::max<size_t>(1, kLineRun / cbLine);
        std::vector<BYTE> lines(cLinesAtOnce * cbLine);
        size_t cbHeld = 0;
        UINT y = 0;
        DeviceStatus status = DeviceStatus::Ok;
        for (;;) {
            size_t cbRead = 0;
            BYTE scratch[64];
            const bool bFull = cbHeld == lines.size();
            status = m_pDevice->ReadPage(bFull ? scratch : lines.data() + cbHeld, bFull ? sizeof scratch : lines.size() - cbHeld, &cbRead);
            if (status != DeviceStatus::Ok || cbRead == 0) break;
            if (!bFull) cbHeld += cbRead;
            // A read need not end at a line's end. Of 20000 bytes, two lines of 7650 are turned
            // into rows and the remaining 4700 move to the front, where the next read continues
            // them.
            size_t off = 0;
            for (; off + cbLine <= cbHeld && y < m_shape.uHeight; off += cbLine) FillDibRow(m_shape, y++, lines.data() + off, pb);
            if (y == m_shape.uHeight) off = cbHeld;  // more than the page: the rest is dropped
            std::memmove(lines.data(), lines.data() + off, cbHeld - off);
            cbHeld -= off;
            Progress(static_cast<UINT>(static_cast<ULONGLONG>(y) * 100 / std::max<UINT>(1, m_shape.uHeight)));
        }
        if (status != DeviceStatus::Ok) {
            m_memory.Unlock(h);
            m_memory.Free(h);
            m_fault = status;
            return Fail(Condition(status));
        }
        // A page shorter than its shape ends in blank rows (after what came of its last line).
        if (y < m_shape.uHeight) {
            // Whole lines have been used up, so cbHeld is less than a line here: the rest of it is
            // blanked, and the buffer then serves as the blank line for the remaining rows.
            std::fill(lines.begin() + static_cast<std::ptrdiff_t>(cbHeld), lines.begin() + static_cast<std::ptrdiff_t>(cbLine), BYTE{0});
            FillDibRow(m_shape, y++, lines.data(), pb);
            std::fill(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(cbLine), BYTE{0});
        }
        for (; y < m_shape.uHeight; ++y) FillDibRow(m_shape, y, lines.data(), pb);
    }
    m_memory.Unlock(h);
    *phDib = h;
    m_bTransferDone = true;
    m_wPending = MSG_NULL;
    // State 7 lets the application end this page but not transfer it natively again.
    m_iState = 7;
    Progress(100);
    return Succeed(TWRC_XFERDONE);
}

// Lines whose rows have no padding are read into the DIB where their rows
// lie, a run at a time, and turned into those rows there while the run is
// still in the cache: the page passes through memory once, in few reads.
DeviceStatus CDataSource::ReadIntoDibRows(BYTE* pDib)
{
    BYTE* pBits = pDib + DibBitsOffset(m_shape);
    const size_t cbLine = m_shape.uBytesPerLine;
    // With lines of 7440 bytes a run is 262144 / 7440 = 35 lines. A page of 3507 lines takes 100
    // such runs and a last one of 7.
    const UINT cRunLines = static_cast<UINT>(std::max<size_t>(1, kRowRun / cbLine));
    bool bEnded = false;
    for (UINT y = 0; y < m_shape.uHeight;) {
        const UINT cLines = std::min(cRunLines, m_shape.uHeight - y);
        // The rows of lines y to y + cLines - 1: bottom up, so the last is first.
        BYTE* pRun = pBits + static_cast<size_t>(m_shape.uHeight - y - cLines) * cbLine;
        // For that page the first run lies (3507 - 0 - 35) * 7440 bytes into the bits and the last
        // one at 0, so the runs fill the DIB from its end to its start.
        const size_t cbRun = cLines * cbLine;
        size_t cbHeld = 0;
        // Reads may return less than asked, so this repeats until the run is full. After the
        // page's end no run reads again; the rest are only blanked and turned.
        while (!bEnded && cbHeld < cbRun) {
            size_t cbRead = 0;
            const DeviceStatus status = m_pDevice->ReadPage(pRun + cbHeld, cbRun - cbHeld, &cbRead);
            if (status != DeviceStatus::Ok) return status;
            bEnded = cbRead == 0;
            cbHeld += std::min(cbRead, cbRun - cbHeld);
        }
        // A page shorter than its shape ends in blank rows (after what came of its last line).
        std::memset(pRun + cbHeld, 0, cbRun - cbHeld);
        TurnLinesIntoDibRows(m_shape, pRun, cLines);
        y += cLines;
        Progress(static_cast<UINT>(static_cast<ULONGLONG>(y) * 100 / m_shape.uHeight));
    }
    // More than the page: the rest is read to the page's end and dropped.
    while (!bEnded) {
        BYTE scratch[64];
        size_t cbRead = 0;
        const DeviceStatus status = m_pDevice->ReadPage(scratch, sizeof scratch, &cbRead);
        if (status != DeviceStatus::Ok) return status;
        bEnded = cbRead == 0;
    }
    return DeviceStatus::Ok;
}

// Called repeatedly, once for each strip. The first call reads the whole page into m_page; each
// call then copies as many full lines as the application's buffer holds, and m_uNextRow remembers
// where the next one starts.
TW_UINT16 CDataSource::MemoryTransfer(TW_IMAGEMEMXFER* pXfer)
{
    // The table allows state 7 for the strips after the first, so a call after the last strip has
    // to be caught here.
    if (m_iState == 7 && m_bTransferDone) return Fail(TWCC_SEQERROR);
    if (m_fault != DeviceStatus::Ok || !m_bPageStarted) return Fail(Condition(m_fault));
    const UINT cbLine = std::max<UINT>(1, m_shape.uBytesPerLine);
    if (!pXfer->Memory.TheMem || pXfer->Memory.Length < cbLine) return Fail(TWCC_BADVALUE);
    const bool bHandle = (pXfer->Memory.Flags & TWMF_HANDLE) != 0;
    if (!m_bPageRead) {
        DeviceStatus status;
        if (ReadWhole(m_pDevice.get(), m_shape, &m_page, &status) != TWRC_SUCCESS) {
            m_fault = status;
            return Fail(Condition(status));
        }
        m_bPageRead = true;
    }
    BYTE* pb = static_cast<BYTE*>(bHandle ? m_memory.Lock(pXfer->Memory.TheMem) : pXfer->Memory.TheMem);
    if (!pb) return Fail(TWCC_BADVALUE);
    // A buffer of 100000 bytes holds 13 lines of 7650. A page of 3300 lines then takes 254 calls,
    // the last with 11 lines.
    const UINT uRows = std::min<UINT>(pXfer->Memory.Length / cbLine, m_shape.uHeight - m_uNextRow);
    const bool bVanilla = Value(ICAP_PIXELFLAVOR) == TWPF_VANILLA;
    for (UINT i = 0; i < uRows; ++i) {
        BYTE* pLine = pb + static_cast<size_t>(i) * cbLine;
        std::memcpy(pLine, m_page.data() + static_cast<size_t>(m_uNextRow + i) * cbLine, cbLine);
        // Applied to the application's copy, so m_page stays as the device sent it.
        ApplyPixelFlavor(m_shape, bVanilla, pLine);
    }
    if (bHandle) m_memory.Unlock(pXfer->Memory.TheMem);
    pXfer->Compression = TWCP_NONE;
    pXfer->BytesPerRow = cbLine;
    pXfer->Columns = m_shape.uWidth;
    pXfer->Rows = uRows;
    pXfer->XOffset = 0;
    pXfer->YOffset = m_uNextRow;
    pXfer->BytesWritten = uRows * cbLine;
    // Advanced only after YOffset was taken from it, which must be the first row of this strip.
    m_uNextRow += uRows;
    Progress(static_cast<UINT>(static_cast<ULONGLONG>(m_uNextRow) * 100 / std::max<UINT>(1, m_shape.uHeight)));
    m_wPending = MSG_NULL;
    // From the first strip on, the table refuses native and file transfer for this page.
    m_iState = 7;
    if (m_uNextRow < m_shape.uHeight) return Succeed();
    m_bTransferDone = true;
    return Succeed(TWRC_XFERDONE);
}

// Writes the page under the name and format set through DAT_SETUPFILEXFER. The page is held in
// m_page first, so a file is begun only when the device has delivered it without a fault.
TW_UINT16 CDataSource::FileTransfer()
{
    if (m_fault != DeviceStatus::Ok || !m_bPageStarted) return Fail(Condition(m_fault));
    if (!m_bPageRead) {
        DeviceStatus status;
        if (ReadWhole(m_pDevice.get(), m_shape, &m_page, &status) != TWRC_SUCCESS) {
            m_fault = status;
            return Fail(Condition(status));
        }
        m_bPageRead = true;
    }
    Progress(100);
    const bool bOk = m_wFileFormat == TWFF_TIFF ? WriteTiffFile(m_fileName, m_shape, m_page)
                                                : WriteBmpFile(m_fileName, m_shape, m_page);
    // The state stays 6 and the page stays in memory, so the application can set another file name
    // and try again without a new scan.
    if (!bOk) return Fail(TWCC_FILEWRITEERROR);
    m_bTransferDone = true;
    m_wPending = MSG_NULL;
    m_iState = 7;
    return Succeed(TWRC_XFERDONE);
}

}  // namespace kvtwain
