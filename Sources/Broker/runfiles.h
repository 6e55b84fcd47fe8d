// The broker's operations on the active file, in the order start-up uses them: make sure the run
// directory exists, read the previous run's file (to remove a crashed run's rings), publish the new
// rings' names, and remove the file at an orderly exit. Paths are resolved under the system root;
// log lines show the system path.
#pragma once

#include <cstddef>
#include <cstdint>

// Creates /private/var/run/nuvro (mode 0755; missing parent folders too). An existing directory is
// success; anything else at that path, or any other failure, logs "mkdir <path>: <error>" at error
// level and returns -1. Start-up thread only.
int runfiles_ensure_dir();

// Writes the record to active.json.tmp (mode 0644) and renames it onto active.json, so a reader
// sees either the whole previous file or the whole new one. 0, or -1 after logging the failed step
// at error level (the temporary file is removed). Start-up thread, or the events queue when a
// take-over renews the rings.
int runfiles_publish(uint32_t ring_abi, const char* cap_shm, const char* out_shm);

// Reads at most 511 bytes of the active file and parses them into the two buffers. -1 when the file
// is missing, empty or does not parse; logs nothing. Start-up thread only.
int runfiles_read_prior(char* cap_shm, size_t cap_size, char* out_shm, size_t out_size);

// Deletes the active file; the result is ignored. Any thread (it runs on the way out).
void runfiles_remove();
