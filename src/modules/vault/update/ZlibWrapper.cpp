/*
 * Forwards each gzip file operation straight to zlib, opening by a UTF-16 path through gzopen_w;
 * only GzClose adds a check, answering Z_STREAM_ERROR for a null file instead of calling gzclose.
 */
#include "modules/vault/update/ZlibWrapper.h"

gzFile ZlibWrapper::GzOpen(const std::u16string& path, const char* mode) {
    return gzopen_w(path.c_str(), mode);
}

int ZlibWrapper::GzRead(gzFile file, void* buffer, unsigned length) {
    return gzread(file, buffer, length);
}

int ZlibWrapper::GzWrite(gzFile file, const void* buffer, unsigned length) {
    return gzwrite(file, buffer, length);
}

int ZlibWrapper::GzClose(gzFile file) {
    return file == nullptr ? Z_STREAM_ERROR : gzclose(file);
}

const char* ZlibWrapper::GzError(gzFile file, int* number) {
    return gzerror(file, number);
}
