// What a code file hashes to, remembered by the file's identity, so that a service checking the
// same peer again and again (the broker and the audio server every half second) hashes its
// executable once. The identity is device, inode, size, change time and modification time:
// any write to the file moves its change time, which no user can set back.
//
// A file is remembered only when its change time lies clearly before the hash began: the
// kernel's file clock is coarse, so a write in the same tick as the hash could otherwise keep
// the identity of the bytes that were hashed.
//
// Any thread (one lock around a small table).
#pragma once

#include <sys/stat.h>

#include "Platform/CodeSign/signature.h"

namespace nv::codesign {

// The SHA-256 and size of the open file `fd`, from the table when its identity is known, else
// hashed (and remembered when it may be). false when it cannot be read or stat'ed.
bool cachedDigest(int fd, CodeDirectory* out);

// Forgets every remembered file (tests).
void clearDigestCache();

}  // namespace nv::codesign
