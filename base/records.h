/*
 * Stops the build when a record's size or a checked member offset differs from the binary layout
 * that other binaries rely on. The numbers do not depend on the target, so 32-bit and 64-bit
 * builds must both produce them. The three device records repeat the same leading members at the
 * same offsets, and the two prefix constants give the number of bytes that can be taken over from
 * one record to the next. A member that moves must be put back in the IDL; changing the number
 * here would only hide the break.
 */
#pragma once
// The published records, as generated from the IDL, with their binary
// layout pinned down: these sizes and offsets are shared with clients and
// driver classes built elsewhere.

#include "kvdevmgr.h"

#include <cstddef>

// The 16-byte CLSID runs from 1028 to 1044, and the last 32 bytes complete the 1076.
static_assert(sizeof(SCAN_DEV_INFO) == 1076);
static_assert(offsetof(SCAN_DEV_INFO, wszFriendlyName) == 0);
static_assert(offsetof(SCAN_DEV_INFO, wszDevName) == 512);
static_assert(offsetof(SCAN_DEV_INFO, wIOType) == 1024);
static_assert(offsetof(SCAN_DEV_INFO, clsidVornic) == 1028);
static_assert(offsetof(SCAN_DEV_INFO, wszModelNumber) == 1044);

static_assert(sizeof(SCAN_DEV_INFO_EX) == 1088);
static_assert(offsetof(SCAN_DEV_INFO_EX, wszFriendlyName) == 0);
static_assert(offsetof(SCAN_DEV_INFO_EX, wszDevName) == 512);
static_assert(offsetof(SCAN_DEV_INFO_EX, wIOType) == 1024);
static_assert(offsetof(SCAN_DEV_INFO_EX, clsidVornic) == 1028);
static_assert(offsetof(SCAN_DEV_INFO_EX, wszModelNumber) == 1044);
// The extension starts at 1076, exactly where the version-1 record ends, so the whole of that
// record is a prefix of this one.
static_assert(offsetof(SCAN_DEV_INFO_EX, wszDevIndex) == 1076);

static_assert(sizeof(KVMX_DEV_INFO) == 1104);
static_assert(offsetof(KVMX_DEV_INFO, wszFriendlyName) == 0);
static_assert(offsetof(KVMX_DEV_INFO, wszDevName) == 512);
static_assert(offsetof(KVMX_DEV_INFO, wIOType) == 1024);
static_assert(offsetof(KVMX_DEV_INFO, clsidVornic) == 1028);
static_assert(offsetof(KVMX_DEV_INFO, wszModelNumber) == 1044);
static_assert(offsetof(KVMX_DEV_INFO, wszDevIndex) == 1076);
// The second CLSID needs 4-byte alignment and fills the record to its end: 1088 + 16 = 1104.
static_assert(offsetof(KVMX_DEV_INFO, clsidMarnix) == 1088);

/// Bytes that the version-1 record shares with the extended one.
constexpr size_t kScanDevInfoPrefix = sizeof(SCAN_DEV_INFO);
/// Bytes that the extended record shares with the companion record.
constexpr size_t kScanDevInfoExPrefix = offsetof(SCAN_DEV_INFO_EX, wszDevIndex) + sizeof(SCAN_DEV_INFO_EX::wszDevIndex);
// The index text takes 10 bytes, 1076 + 10 = 1086. The extended record's size is 1088 because of 2
// bytes of tail padding, so its sizeof is not the length of the shared part.
static_assert(kScanDevInfoExPrefix == 1086);

static_assert(sizeof(SCANNER_CAPABILITIES) == 124);
static_assert(offsetof(SCANNER_CAPABILITIES, byModelNumber) == 0);
static_assert(offsetof(SCANNER_CAPABILITIES, wLampWarmupTime) == 16);
static_assert(offsetof(SCANNER_CAPABILITIES, wMinimumResolution) == 24);
static_assert(offsetof(SCANNER_CAPABILITIES, dwMaximumWidth) == 28);
static_assert(offsetof(SCANNER_CAPABILITIES, wRawPixelOrder) == 44);
static_assert(offsetof(SCANNER_CAPABILITIES, dwScanModesSupported) == 48);
static_assert(offsetof(SCANNER_CAPABILITIES, wGreyChannelsSupported) == 56);
static_assert(offsetof(SCANNER_CAPABILITIES, wGammaTableSize) == 60);
static_assert(offsetof(SCANNER_CAPABILITIES, byColorBitsPerChannel) == 62);
static_assert(offsetof(SCANNER_CAPABILITIES, byGreyBitsPerChannel) == 70);
static_assert(offsetof(SCANNER_CAPABILITIES, dwGammaEntriesPerChannel) == 80);
static_assert(offsetof(SCANNER_CAPABILITIES, dwGammaMaxEntryValue) == 84);
// Despite its dw prefix this member has at most 2 bytes, since the next one starts at 90.
static_assert(offsetof(SCANNER_CAPABILITIES, dwGammaBytesPerEntry) == 88);
static_assert(offsetof(SCANNER_CAPABILITIES, wMaxGreyCCDResolution) == 90);
static_assert(offsetof(SCANNER_CAPABILITIES, dwMaxRotationBytes) == 92);
static_assert(offsetof(SCANNER_CAPABILITIES, byCanSharpen) == 96);
static_assert(offsetof(SCANNER_CAPABILITIES, cSharpSmoothDefault) == 98);
static_assert(offsetof(SCANNER_CAPABILITIES, byACDsensitivityLevelsBW) == 104);
// The filler covers 106 and 107, which brings the next member to the 4-byte boundary at 108.
static_assert(offsetof(SCANNER_CAPABILITIES, wFiller) == 106);
static_assert(offsetof(SCANNER_CAPABILITIES, dwAutoOrientSupportedLanguages) == 108);
static_assert(offsetof(SCANNER_CAPABILITIES, wReserved) == 112);

// The alignment of 2 matters as much as the size: SCANNER_PARAMETERS holds this record at offset
// 42, which is not a multiple of 4. With an alignment of 4 it would move to 44 and push the later
// members along.
static_assert(sizeof(TONEMAP_PARAMETERS) == 8 && alignof(TONEMAP_PARAMETERS) == 2);
static_assert(offsetof(TONEMAP_PARAMETERS, byBrightness) == 2);
static_assert(offsetof(TONEMAP_PARAMETERS, wHighlight) == 4);
static_assert(offsetof(TONEMAP_PARAMETERS, wShadow) == 6);

static_assert(sizeof(SCANNER_PARAMETERS) == 84);
// The members in the first 20 bytes are checked only through this offset; a swap among them that
// keeps their total size would still compile.
static_assert(offsetof(SCANNER_PARAMETERS, dwScanOptions) == 20);
static_assert(offsetof(SCANNER_PARAMETERS, byBitsPerChannel) == 24);
static_assert(offsetof(SCANNER_PARAMETERS, wXResolution) == 26);
static_assert(offsetof(SCANNER_PARAMETERS, wScanMethod) == 32);
static_assert(offsetof(SCANNER_PARAMETERS, dwBWThreshold) == 36);
static_assert(offsetof(SCANNER_PARAMETERS, wFeedEdge) == 40);
static_assert(offsetof(SCANNER_PARAMETERS, tonemap) == 42);
// Follows the embedded record directly: 42 + 8 = 50.
static_assert(offsetof(SCANNER_PARAMETERS, cSharpSmoothLevel) == 50);
static_assert(offsetof(SCANNER_PARAMETERS, byFillColor) == 55);
static_assert(offsetof(SCANNER_PARAMETERS, dwPageWidth) == 56);
static_assert(offsetof(SCANNER_PARAMETERS, dwPageHeight) == 60);
static_assert(offsetof(SCANNER_PARAMETERS, byAutoCropType) == 64);
static_assert(offsetof(SCANNER_PARAMETERS, byAutoXclusionBottom) == 75);
static_assert(offsetof(SCANNER_PARAMETERS, wReserved) == 76);

static_assert(sizeof(BUFFER_INFO) == 52);
static_assert(offsetof(BUFFER_INFO, dwBytesPerLine) == 8);
// Everything from offset 12 to the end, 40 bytes, belongs to the reserved part.
static_assert(offsetof(BUFFER_INFO, dwReserved) == 12);
