// SHA-256 of a file, streamed in fixed chunks so any file is hashed in constant memory.
#pragma once

// Any thread; blocking I/O. Writes 64 lower-case hex digits and a NUL into out_hex.
// 0 on success; -1 when path or out_hex is missing, the file cannot be opened or a read fails
// (out_hex untouched).
int nv_sha256_file_hex(const char* path, char out_hex[65]);
