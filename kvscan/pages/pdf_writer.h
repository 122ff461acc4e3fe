#pragma once
// PDF output: one image per page, each page the scanned size.

#include "kvscan/pages/page_writer.h"

#include <memory>
#include <string>

/// A writer of one PDF at path holding every page of a scan, a whole PDF
/// after every page.
std::unique_ptr<CPageWriter> CreatePdfWriter(const std::wstring& path, const WRITE_OPTIONS& options);
