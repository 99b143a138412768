// The request log as journal entries: when standard error is the journal's
// stream (JOURNAL_STREAM names its device and inode), each request's log
// line goes to the journal's native socket as one entry with the request's
// fields, so that `journalctl KORVELIN_RESULT=20022` finds them.
//
// Fields: MESSAGE (the log line), PRIORITY, SYSLOG_IDENTIFIER, KORVELIN_UID,
// KORVELIN_KIND, KORVELIN_SERIAL, KORVELIN_MODEL, KORVELIN_OP (the last three
// only when the request could be read), KORVELIN_RESULT, KORVELIN_CAUSE
// (only for a failure), KORVELIN_RULE (only for a refusal of the access
// policy: FILE:LINE of the rule, empty when no rule matched), KORVELIN_US.
// No password, data or key material.
//
// Threading: InitJournalLog runs once at start-up before other threads
// exist; JournalRequest may run on any thread (one send per entry, never
// waiting).
#pragma once

#include <cstdint>
#include <string>

#include "key/viviro.h"

namespace korvelin {

// True when JOURNAL_STREAM names the file that standard error is; then a
// non-blocking socket to the journal is opened.
bool InitJournalLog();

// Whether entries go to the journal.
bool JournalLogOn();

// The entry for one request in the native protocol ("NAME=value" lines).
std::string JournalEntry(const std::string& line, const ServiceDatagram& dg, int32_t kind,
                         const DispatchReport* report, int stage, int64_t elapsed_us);

// Sends the entry; 0, or -1 when it is off or the journal did not take the
// entry at once (the caller then writes the line to standard error).
int JournalRequest(const std::string& line, const ServiceDatagram& dg, int32_t kind,
                   const DispatchReport* report, int stage, int64_t elapsed_us);

// Whether the JOURNAL_STREAM value `stream` ("device:inode") names the open
// file `fd`.
bool StreamNamesFd(const char* stream, int fd);

}  // namespace korvelin
