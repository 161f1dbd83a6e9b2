// zlib's gzip file functions, one call per virtual operation, so the unpacking can run against
// a fake.
#pragma once

#include <string>

#include <zelgzip.h>

class ZlibWrapper {
public:
    virtual ~ZlibWrapper() = default;
    virtual gzFile GzOpen(const std::u16string& path, const char* mode);
    virtual int GzRead(gzFile file, void* buffer, unsigned length);
    virtual int GzWrite(gzFile file, const void* buffer, unsigned length);
    // -2 (Z_STREAM_ERROR) for a null file.
    virtual int GzClose(gzFile file);
    // The text and number of the file's last error.
    virtual const char* GzError(gzFile file, int* number);
};
