#pragma once
// Resource and control identifiers of the scanner selection dialog, shared by
// the resource script and the code.

#define IDD_SELECT_SCANNER 201
#define IDC_SCANNER_LIST 201
