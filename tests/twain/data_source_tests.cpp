// The data source's translation layer on its own, over the scripted device:
// the triplets in every state, capability negotiation, the transfers and the
// feeder, the TWAIN 2 entry point and callbacks as a manager of TWAIN 2 uses
// them, and bad input.

#include "twain/page_image.h"
#include "twain/source_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

using kvtwain::ContainerValue;
using kvtwain::DeviceStatus;
using kvtwaintest::CSourceHarness;

namespace {

// One operation triplet with the first and last state that accept it, both inclusive: 4, 4 means
// state 4 alone. The table of unknown triplets further down reuses the type with 0, 0, and the
// range is not read there.
struct TRIPLET_CASE {
    TW_UINT32 dg;
    TW_UINT16 dat;
    TW_UINT16 msg;
    int iFirst, iLast;  // the states it is allowed in
};

// Every triplet the source answers, with the states TWAIN allows it in.
const TRIPLET_CASE kTriplets[] = {
    {DG_CONTROL, DAT_IDENTITY, MSG_GET, 3, 7},
    {DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, 3, 3},
    {DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, 4, 4},
    {DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, 3, 4},
    {DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, 4, 4},
    {DG_CONTROL, DAT_CALLBACK2, MSG_REGISTER_CALLBACK, 4, 4},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GET, 4, 7},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, 4, 7},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GETDEFAULT, 4, 7},
    {DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT, 4, 7},
    {DG_CONTROL, DAT_CAPABILITY, MSG_SET, 4, 4},
    {DG_CONTROL, DAT_CAPABILITY, MSG_RESET, 4, 4},
    {DG_CONTROL, DAT_CAPABILITY, MSG_RESETALL, 4, 4},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, 4, 4},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, 4, 4},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, 5, 5},
    {DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, 5, 7},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, 4, 7},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, 6, 7},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, 6, 6},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER, 6, 6},
    {DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, 4, 6},
    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, 4, 6},
    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_GETDEFAULT, 4, 6},
    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, 4, 6},
    {DG_CONTROL, DAT_SETUPFILEXFER, MSG_RESET, 4, 4},
    {DG_CONTROL, DAT_XFERGROUP, MSG_GET, 4, 6},
    {DG_CONTROL, DAT_XFERGROUP, MSG_SET, 6, 6},
    {DG_IMAGE, DAT_IMAGEINFO, MSG_GET, 6, 7},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, 4, 6},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, 4, 6},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, 4, 4},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, 4, 4},
    {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, 6, 6},
    {DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, 6, 7},
    {DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, 6, 6},
};

// A zeroed block big enough for any triplet's data, aligned for handles.
struct alignas(16) ZERO_DATA {
    // The zeros come from the braces at each use (ZERO_DATA data{}). The array has no initializer
    // of its own, so a plain local would hold indeterminate bytes, and the source could take them
    // for handles or pointers.
    BYTE ab[4096];
};

}  // namespace

// Walks the full grid of 36 triplets by 5 states. Outside the allowed range the answer must be
// exactly TWCC_SEQERROR with the state unmoved. Inside it, the test checks just that the refusal,
// if there is one, is not about sequence or protocol.
TEST(TwainTriplets, EveryTripletInEveryStateAnswersSeqErrorOutsideItsStates)
{
    for (const TRIPLET_CASE& t : kTriplets) {
        for (int iState = 3; iState <= 7; ++iState) {
            // A new harness for each cell, because an accepted triplet such as MSG_CLOSEDS or
            // MSG_ENABLEDS moves the state and would spoil the next cell.
            CSourceHarness harness;
            harness.ToState(iState);
            ZERO_DATA data{};
            // In TWAIN the manager assigns the source's Id before it passes MSG_OPENDS on, so the
            // block imitates that with a nonzero Id. The rest of the data stays zero.
            if (t.dat == DAT_IDENTITY && t.msg == MSG_OPENDS) reinterpret_cast<TW_IDENTITY*>(data.ab)->Id = 3;
            const TW_UINT16 rc = harness.Call(t.dg, t.dat, t.msg, data.ab);
            // Read once, straight after the call, so that it is the condition of this triplet and
            // both branches below compare the same value.
            const TW_UINT16 wCondition = harness.Condition();
            SCOPED_TRACE(testing::Message() << "dat 0x" << std::hex << t.dat << " msg 0x" << t.msg << std::dec << " state " << iState);
            // For example MSG_DISABLEDS, allowed in 5 to 5, comes through here for states 3, 4, 6
            // and 7.
            if (iState < t.iFirst || iState > t.iLast) {
                EXPECT_EQ(TWRC_FAILURE, rc);
                EXPECT_EQ(TWCC_SEQERROR, wCondition);
                EXPECT_EQ(iState, harness.State());
            } else if (!(t.dat == DAT_IMAGEMEMXFER && iState == 7)) {
                // (The harness reaches state 7 by a native transfer, which
                // leaves no strip to give.)
                EXPECT_NE(TWCC_SEQERROR, wCondition);
                // The return code is left unchecked here: zeroed data is a legal pointer but often
                // a bad value (capability 0, an empty file name), so a failure for another reason
                // is acceptable.
                EXPECT_NE(TWCC_BADPROTOCOL, wCondition);
            }
            // A finished native transfer has written the DIB's handle at the start of the block,
            // and by TWAIN's rules the application owns it from then on.
            if (rc == TWRC_XFERDONE && t.dat == DAT_IMAGENATIVEXFER) ::GlobalFree(*reinterpret_cast<HGLOBAL*>(data.ab));
            // The container from a successful get belongs to the caller as well. Where none was
            // made the handle is still the block's zero, which GlobalFree ignores.
            if (t.dat == DAT_CAPABILITY && rc == TWRC_SUCCESS) ::GlobalFree(reinterpret_cast<TW_CAPABILITY*>(data.ab)->hContainer);
        }
    }
}

// Two sweeps over the states. Unknown triplets must answer TWCC_BADPROTOCOL whatever the state,
// and known ones in a state that allows them must answer TWCC_BADVALUE for a null data pointer.
// Neither may move the state.
TEST(TwainTriplets, NullDataAndUnknownTripletsAnswerAStatusInEveryState)
{
    // The rows mix the ways a triplet can be unknown: a known data type with a message it does not
    // take (DAT_IMAGENATIVEXFER with MSG_SET), a data type that is not answered (0x7777), and a
    // known data type under a foreign group (0x8000 with DAT_CAPABILITY).
    const TRIPLET_CASE kUnknown[] = {
        {DG_CONTROL, DAT_IDENTITY, MSG_SET, 0, 0},   {DG_CONTROL, DAT_PARENT, MSG_OPENDSM, 0, 0},
        {DG_IMAGE, DAT_PALETTE8, MSG_GET, 0, 0},     {DG_AUDIO, DAT_AUDIONATIVEXFER, MSG_GET, 0, 0},
        {DG_CONTROL, 0x7777, MSG_GET, 0, 0},         {0x8000, DAT_CAPABILITY, MSG_GET, 0, 0},
        {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_SET, 0, 0},
    };
    for (int iState = 3; iState <= 7; ++iState) {
        for (const TRIPLET_CASE& t : kUnknown) {
            CSourceHarness harness;
            harness.ToState(iState);
            ZERO_DATA data{};
            EXPECT_EQ(TWRC_FAILURE, harness.Call(t.dg, t.dat, t.msg, data.ab));
            // The protocol check has to win over the state check: even in state 3, where a
            // transfer would be out of sequence, the answer is TWCC_BADPROTOCOL and not
            // TWCC_SEQERROR.
            EXPECT_EQ(TWCC_BADPROTOCOL, harness.Condition()) << "dat " << t.dat << " state " << iState;
            EXPECT_EQ(iState, harness.State());
        }
        for (const TRIPLET_CASE& t : kTriplets) {
            // Outside its states a triplet answers TWCC_SEQERROR whatever its data, which the test
            // above covers, so those cells would not reach the null check.
            if (iState < t.iFirst || iState > t.iLast) continue;
            if (t.msg == MSG_CLOSEDS || t.msg == MSG_RESETALL || t.dat == DAT_IMAGEFILEXFER) continue;  // they take no data
            CSourceHarness harness;
            harness.ToState(iState);
            EXPECT_EQ(TWRC_FAILURE, harness.Call(t.dg, t.dat, t.msg, nullptr));
            // DAT_IMAGEMEMXFER in state 7 is not skipped here as it is in the test above: null
            // data must be refused as a bad value before the source notices that it has no strip
            // left to give.
            EXPECT_EQ(TWCC_BADVALUE, harness.Condition()) << "dat " << t.dat << " msg " << t.msg << " state " << iState;
            EXPECT_EQ(iState, harness.State());
        }
    }
}

// Checks the identity the source gives before it is opened, then that it can be opened, closed and
// opened again, with the device following each time.
TEST(TwainTriplets, IdentityNamesGroupsAndATwainTwoSource)
{
    CSourceHarness harness;
    TW_IDENTITY identity{};
    // The Id belongs to whoever calls, so the source must fill in the other fields and leave 42 as
    // it found it.
    identity.Id = 42;
    ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &identity));
    EXPECT_EQ(42u, identity.Id);
    // DF_DS2 is the flag by which a manager recognises a source that speaks TWAIN 2; without it
    // the entry point and callback triplets would not be used.
    EXPECT_EQ(DG_CONTROL | DG_IMAGE | DF_DS2, identity.SupportedGroups);
    EXPECT_EQ(2, identity.ProtocolMajor);
    EXPECT_STREQ("kvdevmgr scanners", identity.ProductName);
    harness.Open();
    EXPECT_EQ(4, harness.State());
    ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, nullptr));
    EXPECT_EQ(3, harness.State());
    // Closing the source must close the device too, or the second opening below would find it
    // still held.
    EXPECT_EQ(1u, harness.m_log.uClosed);
    harness.Open();  // and again
    // The count runs over the harness's whole life: one from the first Open and one from the
    // second.
    EXPECT_EQ(2u, harness.m_log.uOpened);
}

// The script makes the device fail to open in two ways. Each must come out as its own TWAIN
// condition, and the source must stay in state 3 as if it had never been asked.
TEST(TwainTriplets, ADeviceThatDoesNotOpenLeavesTheSourceClosedWithItsCondition)
{
    const std::pair<DeviceStatus, TW_UINT16> kCases[] = {{DeviceStatus::Offline, TWCC_CHECKDEVICEONLINE},
                                                         {DeviceStatus::Failed, TWCC_OPERATIONERROR}};
    for (const auto& [status, wCondition] : kCases) {
        kvtwaintest::FakeScript script = CSourceHarness::DefaultScript();
        script.openStatus = status;
        CSourceHarness harness(script);
        TW_IDENTITY self{};
        // Sent through Call and not through the harness's Open, so that the failing return code
        // can be looked at.
        EXPECT_EQ(TWRC_FAILURE, harness.Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self));
        EXPECT_EQ(wCondition, harness.Condition());
        EXPECT_EQ(3, harness.State());
    }
}

// ---------------------------------------------------------------------------
// Capabilities

namespace {

// One capability as the default scripted device should present it. Values are doubles whatever the
// TWAIN type, so one table holds booleans, enumerations and FIX32 numbers. When bSettable is false
// the last two values are not read and stand as 0.
struct CAP_CASE {
    TW_UINT16 wCap;
    TW_UINT16 wGetContainer;  // what MSG_GET answers
    TW_UINT16 wType;
    double dDefault;
    bool bSettable;
    double dGood;     // a value it takes
    double dRefused;  // one it refuses (TWCC_BADVALUE)
};

// Where a capability has another choice, dGood differs from dDefault, so that a set can be seen to
// work and a reset to undo it. Compression, bit depth, planar chunky and bit order repeat the
// default, and for them the set proves acceptance and no more.
const CAP_CASE kCaps[] = {
    {CAP_XFERCOUNT, TWON_ONEVALUE, TWTY_INT16, -1, true, 3, 0},
    {CAP_UICONTROLLABLE, TWON_ONEVALUE, TWTY_BOOL, 1, false, 0, 0},
    {CAP_DEVICEONLINE, TWON_ONEVALUE, TWTY_BOOL, 1, false, 0, 0},
    {CAP_INDICATORS, TWON_ONEVALUE, TWTY_BOOL, 1, true, 0, 2},
    {CAP_FEEDERENABLED, TWON_ONEVALUE, TWTY_BOOL, 0, true, 1, 5},
    {CAP_FEEDERLOADED, TWON_ONEVALUE, TWTY_BOOL, 1, false, 0, 0},
    {CAP_AUTOFEED, TWON_ONEVALUE, TWTY_BOOL, 1, true, 0, 3},
    {CAP_DUPLEX, TWON_ONEVALUE, TWTY_UINT16, TWDX_1PASSDUPLEX, false, 0, 0},
    {CAP_DUPLEXENABLED, TWON_ONEVALUE, TWTY_BOOL, 0, true, 1, 9},
    {CAP_PAPERDETECTABLE, TWON_ONEVALUE, TWTY_BOOL, 0, false, 0, 0},
    {ICAP_XFERMECH, TWON_ENUMERATION, TWTY_UINT16, TWSX_NATIVE, true, TWSX_MEMORY, 7},
    {ICAP_IMAGEFILEFORMAT, TWON_ENUMERATION, TWTY_UINT16, TWFF_BMP, true, TWFF_TIFF, 4},
    {ICAP_COMPRESSION, TWON_ENUMERATION, TWTY_UINT16, TWCP_NONE, true, TWCP_NONE, 5},
    {ICAP_PIXELTYPE, TWON_ENUMERATION, TWTY_UINT16, TWPT_RGB, true, TWPT_GRAY, 5},
    {ICAP_BITDEPTH, TWON_ENUMERATION, TWTY_UINT16, 24, true, 24, 16},
    {ICAP_UNITS, TWON_ENUMERATION, TWTY_UINT16, TWUN_INCHES, true, TWUN_CENTIMETERS, TWUN_TWIPS},
    {ICAP_XRESOLUTION, TWON_ENUMERATION, TWTY_FIX32, 150, true, 300, 1200},
    {ICAP_YRESOLUTION, TWON_ENUMERATION, TWTY_FIX32, 150, true, 600, 20},
    {ICAP_PHYSICALWIDTH, TWON_ONEVALUE, TWTY_FIX32, 8.5, false, 0, 0},
    {ICAP_PHYSICALHEIGHT, TWON_ONEVALUE, TWTY_FIX32, 11.7, false, 0, 0},
    {ICAP_SUPPORTEDSIZES, TWON_ENUMERATION, TWTY_UINT16, TWSS_NONE, true, TWSS_A4, TWSS_A3},
    {ICAP_PLANARCHUNKY, TWON_ENUMERATION, TWTY_UINT16, TWPC_CHUNKY, true, TWPC_CHUNKY, 1},
    {ICAP_PIXELFLAVOR, TWON_ENUMERATION, TWTY_UINT16, TWPF_CHOCOLATE, true, TWPF_VANILLA, 2},
    {ICAP_BITORDER, TWON_ENUMERATION, TWTY_UINT16, TWBO_MSBFIRST, true, TWBO_MSBFIRST, TWBO_LSBFIRST},
    {ICAP_BRIGHTNESS, TWON_RANGE, TWTY_FIX32, 0, true, 500, 1010},
    {ICAP_CONTRAST, TWON_RANGE, TWTY_FIX32, 0, true, -300, -1100},
};

}  // namespace

// Takes each capability through one life: get, default, supported operations, a good set, a
// refused set, a reset, and at last a set after enabling. The steps depend on their order, since
// the refused set is judged by the value the good one left.
TEST(TwainCapabilities, EachCapabilityGetsSetsResetsAndRefuses)
{
    for (const CAP_CASE& c : kCaps) {
        SCOPED_TRACE(testing::Message() << "capability 0x" << std::hex << c.wCap);
        CSourceHarness harness;
        harness.Open();
        const ContainerValue all = harness.Get(c.wCap, MSG_GET);
        EXPECT_EQ(c.wGetContainer, all.wConType);
        EXPECT_EQ(c.wType, all.wItemType);
        // Compared with a tolerance because FIX32 counts in steps of 1/65536: 11.7 has no exact
        // form there and comes back slightly off.
        EXPECT_NEAR(c.dDefault, harness.Current(c.wCap), 0.01);
        const ContainerValue def = harness.Get(c.wCap, MSG_GETDEFAULT);
        ASSERT_EQ(1u, def.items.size());
        EXPECT_NEAR(c.dDefault, def.items[0], 0.01);
        const ContainerValue support = harness.Get(c.wCap, MSG_QUERYSUPPORT);
        ASSERT_EQ(1u, support.items.size());
        // Set and reset go together: a capability that cannot be set reports just the three get
        // operations.
        const TW_INT32 lExpected = TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT | (c.bSettable ? TWQC_SET | TWQC_RESET : 0);
        EXPECT_EQ(lExpected, static_cast<TW_INT32>(support.items[0]));
        if (!c.bSettable) {
            // The value offered is the capability's own default, so the refusal can only be about
            // the operation. That is why TWCC_CAPBADOPERATION is expected here and not
            // TWCC_BADVALUE.
            EXPECT_EQ(TWRC_FAILURE, harness.SetOne(c.wCap, c.wType, c.dDefault));
            EXPECT_EQ(TWCC_CAPBADOPERATION, harness.Condition());
            continue;
        }
        EXPECT_EQ(TWRC_SUCCESS, harness.SetOne(c.wCap, c.wType, c.dGood));
        EXPECT_NEAR(c.dGood, harness.Current(c.wCap), 0.01);
        EXPECT_EQ(TWRC_FAILURE, harness.SetOne(c.wCap, c.wType, c.dRefused));
        EXPECT_EQ(TWCC_BADVALUE, harness.Condition());
        // A refused value must leave the one before it: for ICAP_XRESOLUTION, 1200 is refused and
        // 300 still stands.
        EXPECT_NEAR(c.dGood, harness.Current(c.wCap), 0.01);
        TW_UINT16 rc = 0;
        const ContainerValue reset = harness.Get(c.wCap, MSG_RESET, &rc);
        EXPECT_EQ(TWRC_SUCCESS, rc);
        // A reset answers with the same kind of container as MSG_GET, so an application sees the
        // choices again and not just the restored value.
        EXPECT_EQ(c.wGetContainer, reset.wConType);
        EXPECT_NEAR(c.dDefault, harness.Current(c.wCap), 0.01);
        // Negotiation ends at enabling: a set in state 5 is out of sequence.
        harness.Enable();
        // Uses dGood, which was accepted in state 4, so that nothing but the state can be the
        // reason for this refusal.
        EXPECT_EQ(TWRC_FAILURE, harness.SetOne(c.wCap, c.wType, c.dGood));
        EXPECT_EQ(TWCC_SEQERROR, harness.Condition());
    }
}

// Checks the list both ways: what the table knows must be in the list, and whatever is in the list
// must answer a get. A capability added to one side alone makes this test fail.
TEST(TwainCapabilities, SupportedCapsListsEveryCapabilityThatAnswers)
{
    CSourceHarness harness;
    harness.Open();
    const ContainerValue list = harness.Get(CAP_SUPPORTEDCAPS, MSG_GET);
    EXPECT_EQ(TWON_ARRAY, list.wConType);
    for (const CAP_CASE& c : kCaps) EXPECT_NE(list.items.end(), std::find(list.items.begin(), list.items.end(), c.wCap)) << c.wCap;
    // Looked for by itself because ICAP_FRAMES has no row in the table: its value is a frame,
    // which a double cannot hold.
    EXPECT_NE(list.items.end(), std::find(list.items.begin(), list.items.end(), ICAP_FRAMES));
    for (double dCap : list.items) {
        // TWON_DONTCARE16 leaves the choice of container to the source, which also allocates it;
        // the handle starts null, so a non-null one afterwards must have come from the call.
        TW_CAPABILITY cap{static_cast<TW_UINT16>(dCap), TWON_DONTCARE16, nullptr};
        EXPECT_EQ(TWRC_SUCCESS, harness.Call(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap)) << dCap;
        EXPECT_NE(nullptr, cap.hContainer);
        ::GlobalFree(cap.hContainer);
    }
}

// Takes the feeder, duplex, brightness, contrast and black and white away from the scripted
// device, and expects the capabilities that hang on them to vanish or shrink.
TEST(TwainCapabilities, WhatTheDeviceLacksIsNotOffered)
{
    kvtwaintest::FakeScript script = CSourceHarness::DefaultScript();
    script.description.bFeeder = script.description.bDuplex = false;
    script.description.bBrightness = script.description.bContrast = false;
    script.description.bBlackWhite = false;
    CSourceHarness harness(script);
    harness.Open();
    // CAP_CUSTOMBASE is where TWAIN's custom capability numbers begin. It stands for an identifier
    // the source does not know on any device.
    for (TW_UINT16 wCap : {CAP_FEEDERLOADED, CAP_AUTOFEED, CAP_DUPLEXENABLED, ICAP_BRIGHTNESS, ICAP_CONTRAST, CAP_CUSTOMBASE}) {
        TW_UINT16 rc = 0;
        harness.Get(wCap, MSG_GET, &rc);
        EXPECT_EQ(TWRC_FAILURE, rc);
        EXPECT_EQ(TWCC_CAPUNSUPPORTED, harness.Condition()) << wCap;
    }
    // Unlike its neighbours, CAP_FEEDERENABLED stays readable without a feeder and answers 0, so
    // an application can learn that it is on the flatbed. Turning it on is what fails.
    EXPECT_EQ(0, harness.Current(CAP_FEEDERENABLED));
    EXPECT_EQ(TWRC_FAILURE, harness.SetOne(CAP_FEEDERENABLED, TWTY_BOOL, 1));
    const ContainerValue types = harness.Get(ICAP_PIXELTYPE, MSG_GET);
    // The complete device offers black and white, grey and colour; the order of the two that
    // remain is part of the expectation.
    EXPECT_EQ((std::vector<double>{TWPT_GRAY, TWPT_RGB}), types.items);
}

// A value within reach but not on offer is taken as its nearest neighbour and answered with
// TWRC_CHECKSTATUS, which tells the application to read it back. Values beyond the limits, such as
// 1200 or 20 dpi, are refused instead, as the capability table shows.
TEST(TwainCapabilities, RoundedValuesAnswerCheckStatus)
{
    struct ROUND_CASE {
        TW_UINT16 wCap;
        double dGiven, dTaken;
    };
    // Neighbours are tried on both sides: 170 goes down to 150 and 290 up to 300, while -444 moves
    // towards zero to -440 and 15 away from it to 20.
    const ROUND_CASE kCases[] = {
        {ICAP_BRIGHTNESS, 15, 20}, {ICAP_CONTRAST, -444, -440}, {ICAP_XRESOLUTION, 170, 150}, {ICAP_YRESOLUTION, 290, 300}};
    for (const ROUND_CASE& c : kCases) {
        CSourceHarness harness;
        harness.Open();
        EXPECT_EQ(TWRC_CHECKSTATUS, harness.SetOne(c.wCap, TWTY_FIX32, c.dGiven)) << c.wCap;
        EXPECT_NEAR(c.dTaken, harness.Current(c.wCap), 0.01) << c.wCap;
    }
}

// ICAP_UNITS changes how lengths and resolutions are expressed, not what is set. One setting, 300
// dpi on the whole platen, is read in three units.
TEST(TwainCapabilities, UnitsConvertResolutionsSizesAndTheFrame)
{
    CSourceHarness harness;
    harness.Open();
    ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(ICAP_XRESOLUTION, TWTY_FIX32, 300));
    struct UNIT_CASE {
        TW_UINT16 wUnits;
        double dResolution, dWidth, dFrameRight;
    };
    // In centimetres 300 dpi becomes 300 / 2.54 = 118.11 dots and 8.5 inches become 21.59. In
    // pixels the width is 8.5 * 300 = 2550 while the resolution stays 300.
    const UNIT_CASE kCases[] = {{TWUN_INCHES, 300, 8.5, 8.5}, {TWUN_CENTIMETERS, 300 / 2.54, 8.5 * 2.54, 8.5 * 2.54}, {TWUN_PIXELS, 300, 2550, 2550}};
    for (const UNIT_CASE& c : kCases) {
        ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(ICAP_UNITS, TWTY_UINT16, c.wUnits));
        EXPECT_NEAR(c.dResolution, harness.Current(ICAP_XRESOLUTION), 0.01);
        EXPECT_NEAR(c.dWidth, harness.Current(ICAP_PHYSICALWIDTH), 0.01);
        TW_IMAGELAYOUT layout{};
        ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout));
        EXPECT_NEAR(c.dFrameRight, kvtwain::FromFix32(layout.Frame.Right), 0.01);
        // A resolution given in the units comes back the same.
        EXPECT_EQ(TWRC_SUCCESS, harness.SetOne(ICAP_XRESOLUTION, TWTY_FIX32, c.dResolution));
        // Reads Y although X was set, since setting X carries Y along. For centimetres 118.11 is
        // multiplied by 2.54 to return to 300, which also magnifies the FIX32 rounding, hence the
        // wider tolerance.
        EXPECT_NEAR(300, harness.Current(ICAP_YRESOLUTION) * (c.wUnits == TWUN_CENTIMETERS ? 2.54 : 1), 0.05);
    }
}

// Each container has one thing wrong with it. The pixel type is read back halfway and at the end,
// to show that a refusal leaves RGB, the default, in place.
TEST(TwainCapabilities, BadContainersAreRefusedAndChangeNothing)
{
    CSourceHarness harness;
    harness.Open();
    ContainerValue wrongType;
    wrongType.wConType = TWON_ONEVALUE;
    // The value is a valid pixel type; just the item type is wrong, as ICAP_PIXELTYPE is a
    // TWTY_UINT16.
    wrongType.wItemType = TWTY_UINT32;
    wrongType.items = {TWPT_GRAY};
    EXPECT_EQ(TWRC_FAILURE, harness.SetContainer(ICAP_PIXELTYPE, wrongType));
    EXPECT_EQ(TWCC_BADVALUE, harness.Condition());
    ContainerValue range;
    range.wConType = TWON_RANGE;
    range.wItemType = TWTY_UINT16;
    // The items follow TW_RANGE: minimum 0, maximum 2, step 1, default 2, current 1. The numbers
    // make sense as pixel types, so it is the container type that is refused.
    range.items = {0, 2, 1, 2, 1};
    EXPECT_EQ(TWRC_FAILURE, harness.SetContainer(ICAP_PIXELTYPE, range));
    ContainerValue array;
    array.wConType = TWON_ARRAY;
    array.wItemType = TWTY_UINT16;
    // One item with a valid value, so again nothing but the container type can be the reason.
    array.items = {1};
    EXPECT_EQ(TWRC_FAILURE, harness.SetContainer(ICAP_PIXELTYPE, array));
    EXPECT_EQ(TWPT_RGB, harness.Current(ICAP_PIXELTYPE));
    // A null handle, an unknown container type, a handle too small for its
    // count, an enumeration whose current index lies past its end.
    TW_CAPABILITY cap{ICAP_PIXELTYPE, TWON_ONEVALUE, nullptr};
    EXPECT_EQ(TWRC_FAILURE, harness.Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap));
    EXPECT_EQ(TWCC_BADVALUE, harness.Condition());
    cap.ConType = 99;
    // This one block serves the three calls below, with its contents changed in between. The test
    // owns it throughout, since a container passed to MSG_SET stays the caller's, and frees it
    // once at the end.
    cap.hContainer = ::GlobalAlloc(GHND, 64);
    EXPECT_EQ(TWRC_FAILURE, harness.Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap));
    cap.ConType = TWON_ENUMERATION;
    auto* pEnum = static_cast<TW_ENUMERATION*>(::GlobalLock(cap.hContainer));
    pEnum->ItemType = TWTY_UINT16;
    // The items alone would take 0x7FFFFFFF * 2 = 0xFFFFFFFE bytes. Adding the header in 32 bits
    // would wrap to a small number that seems to fit the 64 byte block, so the size has to be
    // checked without overflow.
    pEnum->NumItems = 0x7FFFFFFF;
    ::GlobalUnlock(cap.hContainer);
    EXPECT_EQ(TWRC_FAILURE, harness.Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap));
    pEnum = static_cast<TW_ENUMERATION*>(::GlobalLock(cap.hContainer));
    // Two items do fit, which gets the container past the size check, so that the index is what
    // remains wrong: 5 where 0 and 1 exist.
    pEnum->NumItems = 2;
    pEnum->CurrentIndex = 5;
    ::GlobalUnlock(cap.hContainer);
    EXPECT_EQ(TWRC_FAILURE, harness.Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap));
    EXPECT_EQ(TWCC_BADVALUE, harness.Condition());
    ::GlobalFree(cap.hContainer);
    EXPECT_EQ(TWPT_RGB, harness.Current(ICAP_PIXELTYPE));
}

// Follows negotiated values to the other end: first into the settings the device is started with,
// then into the image information the application reads for the waiting page.
TEST(TwainCapabilities, TheNegotiatedValuesAreWhatTheNextScanUses)
{
    CSourceHarness harness;
    harness.Open();
    ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_BW));
    // The bit depth follows the pixel type without being set: black and white has 1 bit where the
    // default colour has 24.
    EXPECT_EQ(1, harness.Current(ICAP_BITDEPTH));
    ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(ICAP_XRESOLUTION, TWTY_FIX32, 200));
    // CAP_FEEDERENABLED is not set here, and still the scan below is expected to start with the
    // duplex source.
    ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(CAP_DUPLEXENABLED, TWTY_BOOL, 1));
    ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(ICAP_BRIGHTNESS, TWTY_FIX32, -500));
    TW_IMAGELAYOUT layout{};
    // Left, top, right and bottom in inches, so the area is 2 by 2 inches with its corner at 1 and
    // 0.5.
    layout.Frame = {kvtwain::ToFix32(1), kvtwain::ToFix32(0.5), kvtwain::ToFix32(3), kvtwain::ToFix32(2.5)};
    ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout));
    harness.Enable();
    // Enabling just schedules the scan; the device is started when the scheduled work runs, so the
    // log must not be read before this.
    ASSERT_TRUE(harness.RunScheduled());
    ASSERT_EQ(1u, harness.m_log.started.size());
    const kvtwain::ScanSettings& s = harness.m_log.started[0];
    EXPECT_EQ(kvtwain::ColourMode::BlackWhite, s.mode);
    EXPECT_EQ(200u, s.uXDpi);
    EXPECT_EQ(200u, s.uYDpi);
    EXPECT_EQ(kvtwain::PaperSource::Duplex, s.source);
    // TWAIN counts brightness from -1000 to 1000 and the device settings are a tenth of that: -500
    // becomes -50.
    EXPECT_EQ(-50, s.iBrightness);
    // The device settings count in thousandths of an inch and hold a size, not the far corner:
    // width (3 - 1) * 1000 = 2000 and height (2.5 - 0.5) * 1000 = 2000.
    EXPECT_EQ((std::vector<UINT>{1000, 500, 2000, 2000}), (std::vector<UINT>{s.uLeft, s.uTop, s.uWidth, s.uHeight}));
    TW_IMAGEINFO info{};
    ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info));
    // 2 inches at 200 dpi give 400 pixels each way.
    EXPECT_EQ(400, info.ImageWidth);
    EXPECT_EQ(400, info.ImageLength);
    EXPECT_EQ(TWPT_BW, info.PixelType);
    EXPECT_EQ(1, info.BitsPerPixel);
}

// A frame that runs past the far edge is clipped and answered with TWRC_CHECKSTATUS. One that is
// turned round or starts before the edge is refused, and the last accepted frame stays.
TEST(TwainCapabilities, AFrameOutsideThePlatenIsClippedOrRefused)
{
    CSourceHarness harness;
    harness.Open();
    TW_IMAGELAYOUT layout{};
    layout.Frame = {kvtwain::ToFix32(1), kvtwain::ToFix32(1), kvtwain::ToFix32(20), kvtwain::ToFix32(5)};
    EXPECT_EQ(TWRC_CHECKSTATUS, harness.Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout));
    ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout));
    EXPECT_NEAR(8.5, kvtwain::FromFix32(layout.Frame.Right), 0.01);
    // The right edge at 2 lies left of the left edge at 3, so no area is left that could be
    // clipped to.
    layout.Frame = {kvtwain::ToFix32(3), kvtwain::ToFix32(1), kvtwain::ToFix32(2), kvtwain::ToFix32(5)};
    EXPECT_EQ(TWRC_FAILURE, harness.Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout));
    EXPECT_EQ(TWCC_BADVALUE, harness.Condition());
    layout.Frame = {kvtwain::ToFix32(-1), kvtwain::ToFix32(1), kvtwain::ToFix32(2), kvtwain::ToFix32(5)};
    EXPECT_EQ(TWRC_FAILURE, harness.Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout));
    ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout));
    // Still 1, from the clipped frame, which shows that neither refused frame was stored in part.
    EXPECT_NEAR(1, kvtwain::FromFix32(layout.Frame.Left), 0.01);
    // Choosing a paper size replaces the frame: A4 is 210 by 297 mm, and 210 / 25.4 = 8.268 and
    // 297 / 25.4 = 11.693 inches.
    ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(ICAP_SUPPORTEDSIZES, TWTY_UINT16, TWSS_A4));
    ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout));
    EXPECT_NEAR(8.268, kvtwain::FromFix32(layout.Frame.Right), 0.01);
    EXPECT_NEAR(11.693, kvtwain::FromFix32(layout.Frame.Bottom), 0.01);
}

// ---------------------------------------------------------------------------
// Transfers

namespace {

// The page the fake device gives for the harness's settings at page n.
std::vector<BYTE> ExpectedDib(const CSourceHarness& harness, UINT uPage)
{
    // The shape comes from the last scan started, so this may be called only after one has
    // started; on an empty log back() is undefined.
    const kvtwain::PageShape shape = kvtwaintest::ShapeOf(harness.m_log.started.back());
    // The expectation is laid out by MakeDib, so a mistake in its row or byte order could go
    // unnoticed in the tests that use this helper. The test with a 2 by 2 page pins that order
    // with literal bytes.
    return kvtwain::MakeDib(shape, kvtwaintest::PatternPage(uPage, shape));
}

// Sets the pixel type and a small area at the top left; the source must be in state 4. An ASSERT
// that fails in here leaves this function and not the test that called it.
void SmallArea(CSourceHarness* pHarness, TW_UINT16 wPixelType)
{
    ASSERT_EQ(TWRC_SUCCESS, pHarness->SetOne(ICAP_PIXELTYPE, TWTY_UINT16, wPixelType));
    TW_IMAGELAYOUT layout{};
    // At 150 dpi this is 151 pixels by 105 rows. The odd width is useful: rows of 453, 151 and 19
    // bytes for colour, grey and black and white all need padding to reach a multiple of 4.
    layout.Frame = {kvtwain::ToFix32(0), kvtwain::ToFix32(0), kvtwain::ToFix32(1.01), kvtwain::ToFix32(0.7)};
    ASSERT_EQ(TWRC_SUCCESS, pHarness->Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout));
}

}  // namespace

// Covers rows that need padding, in the three pixel types, and the states around a transfer: 7
// once the page is handed over, and 5 after it is ended with nothing pending.
TEST(TwainTransfers, NativeTransferIsTheDevicePageAsADib)
{
    for (TW_UINT16 wType : {TWPT_RGB, TWPT_GRAY, TWPT_BW}) {
        CSourceHarness harness;
        harness.Open();
        SmallArea(&harness, wType);
        harness.Enable();
        ASSERT_TRUE(harness.RunScheduled());
        TW_UINT16 rc = 0;
        const std::vector<BYTE> dib = harness.Native(&rc);
        EXPECT_EQ(TWRC_XFERDONE, rc);
        EXPECT_EQ(ExpectedDib(harness, 1), dib) << wType;
        const auto* pHeader = reinterpret_cast<const BITMAPINFOHEADER*>(dib.data());
        ASSERT_GE(dib.size(), sizeof(BITMAPINFOHEADER));
        EXPECT_EQ(151, pHeader->biWidth);     // 1.01 inch at 150 dpi
        EXPECT_EQ(105, pHeader->biHeight);    // bottom-up
        EXPECT_EQ(wType == TWPT_RGB ? 24 : wType == TWPT_GRAY ? 8 : 1, pHeader->biBitCount);
        EXPECT_EQ(7, harness.State());
        EXPECT_EQ(0, harness.EndXfer().Count);  // the flatbed: one page
        EXPECT_EQ(5, harness.State());
    }
}

// Rows without padding (288 pixels in every mode) take the lines straight
// into the DIB; a page that ends early ends in blank rows, and what comes
// beyond the page is dropped, as with padded rows.
TEST(TwainTransfers, NativeTransferOfUnpaddedRowsIsTheDevicePageAsADib)
{
    // A negative iExtraLines makes the device stop that many lines early, a positive one makes it
    // send more than the page holds. The page has 525 rows, so -2000 stands for a device that
    // sends no lines.
    const struct {
        TW_UINT16 wType;
        int iExtraLines;
    } kCases[] = {
        {TWPT_RGB, 0}, {TWPT_GRAY, 0}, {TWPT_BW, 0}, {TWPT_RGB, -7}, {TWPT_GRAY, -7},
        {TWPT_BW, -7}, {TWPT_RGB, 5},  {TWPT_BW, 5},  {TWPT_RGB, -2000},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << "pixel type " << c.wType << ", " << c.iExtraLines << " lines");
        kvtwaintest::FakeScript script = CSourceHarness::DefaultScript();
        script.iExtraLines = c.iExtraLines;
        CSourceHarness harness(script);
        harness.Open();
        ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(ICAP_PIXELTYPE, TWTY_UINT16, c.wType));
        TW_IMAGELAYOUT layout{};
        // 1.92 inches at 150 dpi are 288 pixels, which makes 864, 288 or 36 bytes a row. Each is a
        // multiple of 4, so none needs padding.
        layout.Frame = {kvtwain::ToFix32(0), kvtwain::ToFix32(0), kvtwain::ToFix32(1.92), kvtwain::ToFix32(3.5)};
        ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout));
        harness.Enable();
        ASSERT_TRUE(harness.RunScheduled());
        TW_UINT16 rc = 0;
        const std::vector<BYTE> dib = harness.Native(&rc);
        EXPECT_EQ(TWRC_XFERDONE, rc);
        const kvtwain::PageShape shape = kvtwaintest::ShapeOf(harness.m_log.started.back());
        ASSERT_EQ(288u, shape.uWidth);
        // Guards the premise: if the area or resolution changed so that rows needed padding, the
        // test would pass without touching the direct path it is here for.
        ASSERT_TRUE(kvtwain::LinesFitDibRows(shape));
        std::vector<BYTE> page = kvtwaintest::PatternPage(1, shape);
        // The number of bytes cut is limited to the page's size; without that, 2000 lines taken
        // from 525 would wrap the unsigned size. Extra lines need no change here, as the expected
        // page simply lacks them.
        if (c.iExtraLines < 0) page.resize(page.size() - std::min(page.size(), size_t(-c.iExtraLines) * shape.uBytesPerLine));
        EXPECT_EQ(kvtwain::MakeDib(shape, page), dib);
        EXPECT_EQ(0, harness.EndXfer().Count);
    }
}

// Pins the DIB layout with bytes written out by hand, independent of any device or transfer.
TEST(TwainTransfers, DibRowsAreTheDeviceLinesBottomUpInBlueGreenRed)
{
    kvtwain::PageShape shape;
    shape.mode = kvtwain::ColourMode::Colour;
    shape.uWidth = 2;
    shape.uHeight = 2;
    shape.uBytesPerLine = 6;
    const std::vector<BYTE> page{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<BYTE> dib = kvtwain::MakeDib(shape, page);
    // Each row has 6 bytes and is padded to 8, and two rows make 16. A 24 bit DIB has no colour
    // table, so the bits follow the header directly.
    ASSERT_EQ(sizeof(BITMAPINFOHEADER) + 16, dib.size());
    const std::vector<BYTE> bits(dib.begin() + sizeof(BITMAPINFOHEADER), dib.end());
    // The lower line, 7 to 12, comes first. Each pixel is turned from red, green, blue to blue,
    // green, red, so 7, 8, 9 becomes 9, 8, 7, and two zeros fill up each row.
    EXPECT_EQ((std::vector<BYTE>{9, 8, 7, 12, 11, 10, 0, 0, 3, 2, 1, 6, 5, 4, 0, 0}), bits);
}

// Reads a page to its end in strips, once in each pixel flavour, then leaves another page after
// its first strip, and last offers a buffer that cannot hold one row.
TEST(TwainTransfers, MemoryTransferGivesTheLinesInStripsAndCanBeCancelled)
{
    for (TW_UINT16 wFlavor : {TWPF_CHOCOLATE, TWPF_VANILLA}) {
        CSourceHarness harness;
        harness.Open();
        SmallArea(&harness, TWPT_GRAY);
        ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(ICAP_PIXELFLAVOR, TWTY_UINT16, wFlavor));
        ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY));
        harness.Enable();
        ASSERT_TRUE(harness.RunScheduled());
        TW_SETUPMEMXFER setup{};
        ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup));
        // Strips carry rows without padding, so the least buffer for 151 grey pixels is 151 bytes
        // and not the 152 of a DIB row.
        EXPECT_EQ(151u, setup.MinBufSize);
        // Room for ten rows and 17 bytes more. The source gives whole rows, so the spare bytes
        // must stay out of BytesWritten and must not shift the next strip.
        std::vector<BYTE> buffer(151 * 10 + 17), received;
        TW_IMAGEMEMXFER xfer{};
        TW_UINT16 rc = TWRC_SUCCESS;
        UINT uStrips = 0;
        // The limit of 100 strips keeps a source that never answers TWRC_XFERDONE from hanging the
        // test.
        while (rc == TWRC_SUCCESS && uStrips < 100) {
            xfer = {};
            xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, static_cast<TW_UINT32>(buffer.size()), buffer.data()};
            rc = harness.Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer);
            EXPECT_EQ(uStrips * 10, xfer.YOffset);
            EXPECT_EQ(151u, xfer.BytesPerRow);
            received.insert(received.end(), buffer.begin(), buffer.begin() + xfer.BytesWritten);
            ++uStrips;
        }
        EXPECT_EQ(TWRC_XFERDONE, rc);
        // Ten strips of 10 rows and an eleventh with the remaining 5. The last strip itself
        // carries TWRC_XFERDONE; there is no empty call after it.
        EXPECT_EQ(11u, uStrips);  // 105 rows, 10 a strip
        const kvtwain::PageShape shape = kvtwaintest::ShapeOf(harness.m_log.started.back());
        std::vector<BYTE> expected = kvtwaintest::PatternPage(1, shape);
        // In the vanilla flavour 0 is the lightest value, so each byte is the complement of the
        // chocolate one.
        if (wFlavor == TWPF_VANILLA)
            for (BYTE& b : expected) b = static_cast<BYTE>(~b);
        EXPECT_EQ(expected, received);
        // After the last strip the transfer is over.
        xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, static_cast<TW_UINT32>(buffer.size()), buffer.data()};
        EXPECT_EQ(TWRC_FAILURE, harness.Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer));
        // The state is still 7, in which the triplet is otherwise allowed, so this refusal comes
        // from the page being used up.
        EXPECT_EQ(TWCC_SEQERROR, harness.Condition());
    }
    // Cancelled after one strip: the page is ended and the batch with it.
    CSourceHarness harness;
    harness.Open();
    SmallArea(&harness, TWPT_RGB);
    // With the feeder on there are further pages, so ending this one must lead back to state 6.
    // ICAP_XFERMECH was left at native here, and the memory transfer is answered all the same.
    ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(CAP_FEEDERENABLED, TWTY_BOOL, 1));
    harness.Enable();
    ASSERT_TRUE(harness.RunScheduled());
    // Four colour rows of 151 * 3 = 453 bytes, far fewer than the 105 of the page, so the first
    // strip cannot be the last.
    std::vector<BYTE> buffer(453 * 4);
    TW_IMAGEMEMXFER xfer{};
    xfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, static_cast<TW_UINT32>(buffer.size()), buffer.data()};
    ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer));
    EXPECT_EQ(7, harness.State());
    TW_PENDINGXFERS pending = harness.EndXfer();
    // Count is unsigned in TWAIN and an unknown number of pages is 0xFFFF, which the cast turns
    // into -1.
    EXPECT_EQ(-1, static_cast<TW_INT16>(pending.Count));  // the feeder has more
    EXPECT_EQ(6, harness.State());
    ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending));
    EXPECT_EQ(0, pending.Count);
    EXPECT_EQ(5, harness.State());
    // Each scan that was started has been ended as well, including those cut short by the cancel,
    // so the device is not left busy.
    EXPECT_EQ(harness.m_log.started.size(), harness.m_log.uEnded);
    // A buffer smaller than a line is refused.
    CSourceHarness small;
    small.ToState(6);
    // The pointer still refers to the buffer above; just the stated length shrinks to 10 bytes,
    // less than one row.
    xfer.Memory.Length = 10;
    EXPECT_EQ(TWRC_FAILURE, small.Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer));
    EXPECT_EQ(TWCC_BADVALUE, small.Condition());
    // The refusal must not begin the transfer, so the source stays in 6 and does not move to 7.
    EXPECT_EQ(6, small.State());
}

// Writes one colour page as BMP and one as TIFF to the temporary folder, reads the file back and
// compares it with the page the fake device gives. A format that is not offered must fail when it
// is set up.
TEST(TwainTransfers, FileTransferWritesBmpAndTiff)
{
    wchar_t wszDir[MAX_PATH];
    ::GetTempPathW(MAX_PATH, wszDir);
    for (TW_UINT16 wFormat : {TWFF_BMP, TWFF_TIFF}) {
        CSourceHarness harness;
        harness.Open();
        SmallArea(&harness, TWPT_RGB);
        ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(ICAP_XFERMECH, TWTY_UINT16, TWSX_FILE));
        harness.Enable();
        ASSERT_TRUE(harness.RunScheduled());
        TW_SETUPFILEXFER setup{};
        char szDir[MAX_PATH];
        ::WideCharToMultiByte(CP_ACP, 0, wszDir, -1, szDir, MAX_PATH, nullptr, nullptr);
        // FileName is a char array, hence the conversion to the ANSI code page above. GetTempPathW
        // ends its answer with a backslash, so the name can follow directly.
        std::snprintf(setup.FileName, sizeof setup.FileName, "%skvtwain_page.%s", szDir, wFormat == TWFF_BMP ? "bmp" : "tif");
        setup.Format = wFormat;
        ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup));
        ASSERT_EQ(TWRC_XFERDONE, harness.Call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr));
        std::ifstream in(setup.FileName, std::ios::binary);
        // The extra parentheses round the first iterator keep the compiler from reading this line
        // as the declaration of a function.
        const std::vector<BYTE> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Closed before the deletion, because Windows does not delete a file that this stream
        // still holds open.
        in.close();
        ::DeleteFileA(setup.FileName);
        const kvtwain::PageShape shape = kvtwaintest::ShapeOf(harness.m_log.started.back());
        const std::vector<BYTE> page = kvtwaintest::PatternPage(1, shape);
        if (wFormat == TWFF_BMP) {
            const std::vector<BYTE> dib = kvtwain::MakeDib(shape, page);
            // A BMP file is the file header followed by the same DIB that a native transfer gives.
            ASSERT_EQ(sizeof(BITMAPFILEHEADER) + dib.size(), file.size());
            EXPECT_EQ('B', file[0]);
            EXPECT_TRUE(std::equal(dib.begin(), dib.end(), file.begin() + sizeof(BITMAPFILEHEADER)));
        } else {
            // The header's 8 bytes and the page do not make up the whole file, since a TIFF also
            // needs a directory that describes the image.
            ASSERT_GT(file.size(), 8 + page.size());
            // The mark of a little-endian TIFF: the letters II, then the number 42 in two bytes,
            // low byte first.
            EXPECT_EQ((std::vector<BYTE>{'I', 'I', 42, 0}), std::vector<BYTE>(file.begin(), file.begin() + 4));
            // The pixels begin right after the header, as the device gave them: top row first, in
            // red, green, blue and without padding.
            EXPECT_TRUE(std::equal(page.begin(), page.end(), file.begin() + 8));
        }
    }
    // A format the source does not write is refused.
    CSourceHarness harness;
    harness.Open();
    TW_SETUPFILEXFER setup{};
    std::strcpy(setup.FileName, "x.jpg");
    setup.Format = TWFF_JFIF;
    EXPECT_EQ(TWRC_FAILURE, harness.Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup));
    EXPECT_EQ(TWCC_BADVALUE, harness.Condition());
}

// ---------------------------------------------------------------------------
// The feeder

TEST(TwainFeeder, XferCountMinusOneScansUntilTheFeederIsEmpty)
{
    // One batch: what lies in the feeder, how many pages the application asks for, and the pending
    // count expected as each page is ended.
    struct FEEDER_CASE {
        UINT uSheets;
        int iXferCount;
        bool bDuplex;
        std::vector<TW_INT16> counts;  // after each page
    };
    // With -1 the source cannot tell how many follow and answers -1 until the last page. A limit
    // of 2 counts down 1, 0 although sheets remain. Two duplex sheets make four pages, and a limit
    // of 4 still ends after the one sheet there is.
    const FEEDER_CASE kCases[] = {
        {3, -1, false, {-1, -1, 0}},
        {5, 2, false, {1, 0}},
        {2, -1, true, {-1, -1, -1, 0}},
        {1, 4, false, {0}},
    };
    for (const FEEDER_CASE& c : kCases) {
        kvtwaintest::FakeScript script = CSourceHarness::DefaultScript();
        script.uSheets = c.uSheets;
        CSourceHarness harness(script);
        harness.Open();
        SmallArea(&harness, TWPT_GRAY);
        ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(CAP_FEEDERENABLED, TWTY_BOOL, 1));
        ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(CAP_DUPLEXENABLED, TWTY_BOOL, c.bDuplex));
        ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(CAP_XFERCOUNT, TWTY_INT16, c.iXferCount));
        harness.Enable();
        ASSERT_TRUE(harness.RunScheduled());
        EXPECT_EQ((std::vector<TW_UINT16>{MSG_XFERREADY}), harness.m_notified);
        std::vector<TW_INT16> counts;
        // Native moves the source to 7 and EndXfer back to 6 while pages remain, or to 5 at the
        // end, which ends the loop. The limit of 20 stops a batch that would never finish.
        for (UINT uPage = 1; harness.State() == 6 && uPage < 20; ++uPage) {
            TW_UINT16 rc = 0;
            EXPECT_EQ(ExpectedDib(harness, uPage), harness.Native(&rc)) << uPage;
            counts.push_back(static_cast<TW_INT16>(harness.EndXfer().Count));
        }
        EXPECT_EQ(c.counts, counts) << c.uSheets << " sheets, count " << c.iXferCount;
        EXPECT_EQ(5, harness.State());
    }
}

// MSG_STOPFEEDER is sent while the first page waits. That page can still be transferred, and no
// other is scanned after it.
TEST(TwainFeeder, StopFeederFinishesThePageAndStops)
{
    CSourceHarness harness;
    harness.Open();
    SmallArea(&harness, TWPT_GRAY);
    ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(CAP_FEEDERENABLED, TWTY_BOOL, 1));
    harness.Enable();
    ASSERT_TRUE(harness.RunScheduled());
    TW_PENDINGXFERS pending{};
    ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER, &pending));
    // No longer -1: with the feeder stopped the number is known, and it is the one page already
    // waiting.
    EXPECT_EQ(1, pending.Count);
    TW_UINT16 rc = 0;
    EXPECT_EQ(ExpectedDib(harness, 1), harness.Native(&rc));
    EXPECT_EQ(0, harness.EndXfer().Count);
    EXPECT_EQ(5, harness.State());
    // One scan in the whole test shows that the feeder was not started again, although no
    // application limit was set.
    EXPECT_EQ(1u, harness.m_log.started.size());
}

// The second page goes wrong, either as its scan starts or while its lines are read. Page 1 must
// arrive whole, and the fault must show as its own condition when page 2 is asked for.
TEST(TwainFeeder, AFaultEndsTheBatchWithItsConditionKeepingThePagesBefore)
{
    struct FAULT_CASE {
        DeviceStatus fault;
        bool bWhileReading;
        TW_UINT16 wCondition;
    };
    const FAULT_CASE kCases[] = {
        {DeviceStatus::Jammed, false, TWCC_PAPERJAM},         {DeviceStatus::Jammed, true, TWCC_PAPERJAM},
        {DeviceStatus::Offline, false, TWCC_CHECKDEVICEONLINE}, {DeviceStatus::Offline, true, TWCC_CHECKDEVICEONLINE},
        {DeviceStatus::CoverOpen, false, TWCC_INTERLOCK},
    };
    for (const FAULT_CASE& c : kCases) {
        kvtwaintest::FakeScript script = CSourceHarness::DefaultScript();
        // More sheets than the test reaches, so the batch can end only because of the fault and
        // not because the feeder ran empty.
        script.uSheets = 5;
        script.fault = c.fault;
        (c.bWhileReading ? script.uReadFaultPage : script.uFaultPage) = 2;
        CSourceHarness harness(script);
        harness.Open();
        SmallArea(&harness, TWPT_GRAY);
        ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(CAP_FEEDERENABLED, TWTY_BOOL, 1));
        harness.Enable();
        ASSERT_TRUE(harness.RunScheduled());
        TW_UINT16 rc = 0;
        EXPECT_EQ(ExpectedDib(harness, 1), harness.Native(&rc));
        // Even when page 2 fails at its start, ending page 1 still reports something pending. The
        // application learns of the fault from the next transfer, which can carry a condition.
        EXPECT_NE(0, harness.EndXfer().Count);
        EXPECT_TRUE(harness.Native(&rc).empty());
        EXPECT_EQ(TWRC_FAILURE, rc);
        EXPECT_EQ(c.wCondition, harness.Condition());
        // A failed transfer does not go on to state 7. The application still has to end it, and
        // that is what brings the count to 0 and the state to 5.
        EXPECT_EQ(6, harness.State());
        EXPECT_EQ(0, harness.EndXfer().Count);
        EXPECT_EQ(5, harness.State());
        // Page 1 and the faulty page 2; nothing was scanned after the fault.
        EXPECT_EQ(2u, harness.m_log.started.size());
    }
}

// With no first page there is nothing to announce as ready. The source asks to be closed instead,
// and waits in state 5 until the application disables it.
TEST(TwainFeeder, AnEmptyFeederAtTheStartAsksToClose)
{
    kvtwaintest::FakeScript script = CSourceHarness::DefaultScript();
    script.uSheets = 0;
    CSourceHarness harness(script);
    harness.Open();
    ASSERT_EQ(TWRC_SUCCESS, harness.SetOne(CAP_FEEDERENABLED, TWTY_BOOL, 1));
    harness.Enable();
    // The scheduled work does run, although it finds no paper; the outcome shows in the message
    // and not in this result.
    ASSERT_TRUE(harness.RunScheduled());
    EXPECT_EQ((std::vector<TW_UINT16>{MSG_CLOSEDSREQ}), harness.m_notified);
    EXPECT_EQ(5, harness.State());
    TW_USERINTERFACE ui{};
    EXPECT_EQ(TWRC_SUCCESS, harness.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui));
    EXPECT_EQ(4, harness.State());
}

// ---------------------------------------------------------------------------
// Managers of TWAIN 2 (the source called as such a manager calls it) and of 1.x

namespace {

// What the application's callback and the manager's memory functions saw. Those are plain
// functions without access to the test's locals, so the log is a global, cleared at the start of
// each pass.
struct CALLBACK_LOG {
    std::vector<TW_UINT16> messages;
    TW_UINT32 uOriginId = 0, uDestId = 0;
    int iAllocations = 0, iFrees = 0;
};
CALLBACK_LOG g_callbacks;

// Stands in for the application's callback. It records the DAT_NULL messages and lets anything
// else pass; a missing identity is recorded as Id 0, so it cannot be mistaken for a real one.
TW_UINT16 PASCAL AppCallback(pTW_IDENTITY pOrigin, pTW_IDENTITY pDest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF)
{
    if (dg == DG_CONTROL && dat == DAT_NULL) {
        g_callbacks.messages.push_back(msg);
        g_callbacks.uOriginId = pOrigin ? pOrigin->Id : 0;
        g_callbacks.uDestId = pDest ? pDest->Id : 0;
    }
    return TWRC_SUCCESS;
}
// The source needs an entry address to accept the structure. Answering failure means that any
// message sent this way, and not through the callback, would not count as delivered.
TW_UINT16 PASCAL ManagerEntry(pTW_IDENTITY, pTW_IDENTITY, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF) { return TWRC_FAILURE; }
TW_HANDLE PASCAL MemAllocate(TW_UINT32 cb)
{
    ++g_callbacks.iAllocations;
    // GHND gives movable, zeroed memory, so the handle is not a pointer and the source has to go
    // through MemLock to write to it.
    return ::GlobalAlloc(GHND, cb);
}
void PASCAL MemFree(TW_HANDLE h)
{
    ++g_callbacks.iFrees;
    ::GlobalFree(h);
}
TW_MEMREF PASCAL MemLock(TW_HANDLE h) { return ::GlobalLock(h); }
void PASCAL MemUnlock(TW_HANDLE h) { ::GlobalUnlock(h); }

}  // namespace

// Runs the same session with each of the two ways to register a callback. Memory that goes to the
// application must come from the manager's functions, and messages must reach the callback.
TEST(TwainManagers, ATwainTwoManagerGivesMemoryFunctionsAndTheCallbackGetsTheMessages)
{
    for (bool bCallback2 : {false, true}) {
        g_callbacks = {};
        CSourceHarness harness;
        TW_ENTRYPOINT entry{sizeof(TW_ENTRYPOINT), &ManagerEntry, &MemAllocate, &MemFree, &MemLock, &MemUnlock};
        // Sent in state 3, before the source is opened, so the memory functions are in place ahead
        // of the first container.
        ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &entry));
        harness.Open();
        if (bCallback2) {
            KV_TW_CALLBACK2 callback{reinterpret_cast<TW_MEMREF>(&AppCallback), 0, 0};
            ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_CONTROL, DAT_CALLBACK2, MSG_REGISTER_CALLBACK, &callback));
        } else {
            KV_TW_CALLBACK callback{reinterpret_cast<TW_MEMREF>(&AppCallback), 0, 0};
            ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, &callback));
        }
        TW_CAPABILITY cap{ICAP_PIXELTYPE, TWON_DONTCARE16, nullptr};
        ASSERT_EQ(TWRC_SUCCESS, harness.Call(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap));
        // Exactly one allocation for one container. The test may release it with GlobalFree
        // because MemAllocate is GlobalAlloc underneath.
        EXPECT_EQ(1, g_callbacks.iAllocations);
        ::GlobalFree(cap.hContainer);
        harness.Enable();
        EXPECT_TRUE(g_callbacks.messages.empty());  // not from inside the call that enabled it
        ASSERT_TRUE(harness.RunScheduled());
        EXPECT_EQ((std::vector<TW_UINT16>{MSG_XFERREADY}), g_callbacks.messages);
        // The message runs from the source to the application, so the source's identity is the
        // origin and the application's the destination, the reverse of an ordinary call.
        EXPECT_EQ(9u, g_callbacks.uOriginId);
        EXPECT_EQ(7u, g_callbacks.uDestId);
        // With a callback registered the older way of notifying stays unused; otherwise the
        // application would hear of the same page twice.
        EXPECT_TRUE(harness.m_notified.empty());
        TW_UINT16 rc = 0;
        EXPECT_FALSE(harness.Native(&rc).empty());
        EXPECT_EQ(2, g_callbacks.iAllocations);  // the DIB too
    }
    // A short or empty entry point is refused.
    CSourceHarness harness;
    // Size says 4 bytes, less than the structure has, and the memory functions are null. Accepting
    // it would leave the source to call null pointers at its first allocation.
    TW_ENTRYPOINT entry{4, &ManagerEntry, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(TWRC_FAILURE, harness.Call(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &entry));
    EXPECT_EQ(TWCC_BADVALUE, harness.Condition());
}

TEST(TwainManagers, ATwainOneApplicationGetsXferReadyOnceWhoeverDeliversIt)
{
    // A manager that takes DAT_NULL delivers the message itself; one that
    // refuses it leaves it to the source's answer to DAT_EVENT.
    for (bool bManagerTakes : {true, false}) {
        CSourceHarness harness;
        harness.m_bManagerTakesMessages = bManagerTakes;
        harness.ToState(6);
        // The source offers the message to the manager in both passes, and the harness records the
        // offer even when the manager refuses it.
        EXPECT_EQ((std::vector<TW_UINT16>{MSG_XFERREADY}), harness.m_notified);
        MSG msg{};
        TW_EVENT event{&msg, MSG_NULL};
        std::vector<TW_UINT16> fromEvents;
        // Three events and not one, to show that the message is handed out a single time and that
        // later events are answered as not the source's.
        for (int i = 0; i < 3; ++i) {
            const TW_UINT16 rc = harness.Call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
            if (rc == TWRC_DSEVENT) fromEvents.push_back(event.TWMessage);
            else
                EXPECT_EQ(TWRC_NOTDSEVENT, rc);
        }
        // If the manager took the message, the events must yield nothing; if it refused, they
        // yield MSG_XFERREADY once.
        EXPECT_EQ(bManagerTakes ? std::vector<TW_UINT16>{} : std::vector<TW_UINT16>{MSG_XFERREADY}, fromEvents);
    }
}

// ---------------------------------------------------------------------------
// The source's dialog, as the module shows it (here a stand-in that records)

TEST(TwainDialog, ScanAndCancelFromTheDialogAndTheSettingsItChanges)
{
    CSourceHarness harness;
    harness.m_bUiAvailable = true;
    harness.Open();
    harness.Enable(true);
    EXPECT_EQ(1, harness.m_iUiShown);
    EXPECT_FALSE(harness.m_bScheduled);  // nothing scans until the dialog says so
    EXPECT_EQ(5, harness.State());
    double dCurrent = 0;
    EXPECT_EQ((std::vector<double>{TWPT_BW, TWPT_GRAY, TWPT_RGB}), harness.m_pSource->Choices(ICAP_PIXELTYPE, &dCurrent));
    EXPECT_EQ(TWPT_RGB, dCurrent);
    // The dialog changes settings in state 5, where MSG_SET from the application is out of
    // sequence, so Choose must not go through the application's state check. It still checks the
    // value and whether the capability can be set, as the next two lines show.
    EXPECT_TRUE(harness.m_pSource->Choose(ICAP_PIXELTYPE, TWPT_GRAY));
    EXPECT_FALSE(harness.m_pSource->Choose(ICAP_PIXELTYPE, 7));
    EXPECT_FALSE(harness.m_pSource->Choose(ICAP_PHYSICALWIDTH, 2));  // not settable
    harness.m_pSource->ScanFromUi();
    ASSERT_TRUE(harness.RunScheduled());
    EXPECT_EQ((std::vector<TW_UINT16>{MSG_XFERREADY}), harness.m_notified);
    // The choice made in the dialog has reached the device's settings, just as a negotiated one
    // would.
    EXPECT_EQ(kvtwain::ColourMode::Grey, harness.m_log.started.back().mode);
    TW_UINT16 rc = 0;
    EXPECT_FALSE(harness.Native(&rc).empty());
    EXPECT_EQ(0, harness.EndXfer().Count);
    // State 5 is where an enabled source waits; with a dialog the user may start another scan from
    // here.
    EXPECT_EQ(5, harness.State());
    EXPECT_EQ(0, harness.m_iUiHidden);  // back to the dialog
    harness.m_pSource->CancelFromUi();
    // Cancelling merely asks. The source stays enabled and the dialog stays up until the
    // application answers with MSG_DISABLEDS, which is what hides it below.
    EXPECT_EQ((std::vector<TW_UINT16>{MSG_XFERREADY, MSG_CLOSEDSREQ}), harness.m_notified);
    TW_USERINTERFACE ui{};
    EXPECT_EQ(TWRC_SUCCESS, harness.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui));
    EXPECT_EQ(1, harness.m_iUiHidden);
    EXPECT_FALSE(harness.m_pSource->Choose(ICAP_PIXELTYPE, TWPT_RGB));  // only while enabled
}

// Without a dialog, MSG_ENABLEDS can still do its main work and scan, but MSG_ENABLEDSUIONLY has
// nothing left to do and fails. The second half shows the settings-only mode with a dialog
// present.
TEST(TwainDialog, WithoutADialogShowUiScansAtOnceAndSettingsOnlyIsRefused)
{
    CSourceHarness harness;
    harness.Open();
    // ShowUI is TRUE, ModalUI is FALSE and there is no parent window.
    TW_USERINTERFACE ui{TRUE, FALSE, nullptr};
    EXPECT_EQ(TWRC_FAILURE, harness.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, &ui));
    EXPECT_EQ(TWCC_OPERATIONERROR, harness.Condition());
    EXPECT_EQ(4, harness.State());
    // The source is enabled, but not as asked: TWRC_CHECKSTATUS tells the application that no
    // dialog was shown.
    EXPECT_EQ(TWRC_CHECKSTATUS, harness.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui));
    EXPECT_TRUE(harness.RunScheduled());
    EXPECT_EQ(6, harness.State());

    CSourceHarness withDialog;
    withDialog.m_bUiAvailable = true;
    withDialog.Open();
    EXPECT_EQ(TWRC_SUCCESS, withDialog.Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, &ui));
    EXPECT_TRUE(withDialog.m_bUiOnlyAsked);
    withDialog.m_pSource->ScanFromUi();  // the dialog's OK: the settings are kept, nothing scans
    EXPECT_FALSE(withDialog.m_bScheduled);
    // MSG_CLOSEDSOK tells the application that the settings were confirmed, where a cancelled
    // dialog sends MSG_CLOSEDSREQ.
    EXPECT_EQ((std::vector<TW_UINT16>{MSG_CLOSEDSOK}), withDialog.m_notified);
    EXPECT_TRUE(withDialog.m_log.started.empty());
}
