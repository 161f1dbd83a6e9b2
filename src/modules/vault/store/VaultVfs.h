// The file layer every vault connection opens through: the machine's own, except that it never
// opens a write-ahead log. A vault is never written in that mode (the publishing tool, the
// update and the migration all write with a rollback journal or none), yet a file whose header
// asks for it makes the library create "<file>-wal" and "<file>-shm" beside it before it reads
// anything else, and a connection that cannot write or finds no database (a file that is no
// vault, where one in 256 keys decrypts that header byte to the mode) leaves both behind when it
// closes. Through this layer such a file fails to open (4313 from the open's checks) and leaves
// nothing beside it, and a log an earlier open left beside a vault is never read.
#pragma once

namespace vault {

// The layer's name for sqlite3_open_v2, registered (not as the default) on first use. Were it
// not registered, an open through it fails (no such layer) rather than fall back.
const char* VaultVfsName();

}  // namespace vault
