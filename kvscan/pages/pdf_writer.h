#pragma once
// PDF output: one image per page, each page the scanned size.

#include "kvscan/pages/page_writer.h"

#include <memory>
#include <string>

/// A writer of one PDF at path holding every page of a scan.
std::unique_ptr<CPageWriter> CreatePdfWriter(const std::wstring& path);
