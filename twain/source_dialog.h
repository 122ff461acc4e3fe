#pragma once
// The data source's own dialog (ShowUI true): the present scanners by the
// manager's names, changing the current one; source, mode, resolution, paper
// size; Scan and Cancel; the pages' progress while they come.

#include "twain/data_source.h"

namespace kvtwain {

/// Shows the dialog, modeless, owned by hParent; null when it cannot.
HWND ShowSourceDialog(HMODULE hModule, CDataSource* pSource, HWND hParent, bool bUiOnly);
void CloseSourceDialog();
/// The dialog's window, for the application's messages (IsDialogMessage).
HWND SourceDialog();
void ShowSourceProgress(UINT uPage, UINT uPercent);

}  // namespace kvtwain
