#pragma once
// How much work the scans of a JPEG may ask for, counted scan by scan as
// libjpeg reads their headers, so that a file is refused before the scan that
// takes it past its bound is decoded.

#include <cstdint>
#include <cstdio>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace trovix {

class JpegScanCount {
public:
    // For the scan whose header libjpeg has just read into `info` (nothing
    // between scans): nullptr while the file stays within its bound, else why
    // it does not.
    const char* beyond_bound(const jpeg_decompress_struct& info);

private:
    const char* sequential(const jpeg_decompress_struct& info);
    int counted_scan_ = 0;       // the last scan whose work is in `work_`
    std::uint64_t work_ = 0;     // see scan_overhead in jpeg_scans.cpp
    std::uint64_t work_limit_ = 0;
    unsigned components_sent_ = 0;  // of a sequential file, one bit per component index
};

}  // namespace trovix
