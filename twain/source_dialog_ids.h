#pragma once
// Resource and control identifiers of the data source's dialog, shared by the
// resource script, the code and the tests.

#define IDD_TWAIN_SOURCE 301
#define IDC_TW_SCANNER 302
#define IDC_TW_SOURCE 303
#define IDC_TW_MODE 304
#define IDC_TW_RESOLUTION 305
#define IDC_TW_PAPER 306
#define IDC_TW_PROGRESS 307
#define IDC_TW_STATUS 308

// Texts of the lists and the progress line.
#define IDS_TW_FLATBED 310
#define IDS_TW_FEEDER 311
#define IDS_TW_DUPLEX 312
#define IDS_TW_COLOUR 313
#define IDS_TW_GREY 314
#define IDS_TW_BLACK_WHITE 315
#define IDS_TW_WHOLE_PLATEN 316
#define IDS_TW_PAGE 317
#define IDS_TW_NO_SCANNER 318
