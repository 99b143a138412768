// Journal entries of the request log: which stream counts as the journal's,
// and the fields of an entry.

#include "daemon/journal_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "key/failure_causes.h"
#include "key/wire.h"

namespace korvelin {
namespace {

// The device and inode come from a real temporary file, so the match does not depend on the test's
// own standard error.
TEST(JournalLog, StreamMustNameTheFile) {
  // The pid in the name keeps concurrent runs from sharing one file.
  const std::string path = ::testing::TempDir() + "journal-" + std::to_string(getpid());
  const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  const std::string dev = std::to_string(info.st_dev), ino = std::to_string(info.st_ino);
  EXPECT_TRUE(StreamNamesFd((dev + ":" + ino).c_str(), fd));
  // Rejected in turn: the next inode, device alone, inode alone, trailing text, and the empty
  // string.
  for (const std::string& other : {dev + ":" + std::to_string(info.st_ino + 1), dev, ino,
                                   dev + ":" + ino + "x", std::string("")})
    EXPECT_FALSE(StreamNamesFd(other.c_str(), fd)) << other;
  // nullptr is what getenv gives when JOURNAL_STREAM is unset.
  EXPECT_FALSE(StreamNamesFd(nullptr, fd));
  close(fd);
  unlink(path.c_str());
}

// Whole entries are compared, so the order of fields and their absence are checked as well.
TEST(JournalLog, EntryCarriesTheRequestFields) {
  ServiceDatagram dg{};
  dg.sender_cred.uid = 1000;
  // The result goes in the first four body bytes; the entry shows it as 20022.
  StoreLe32(dg.body, static_cast<uint32_t>(kResultNoKey));
  DispatchReport report;
  report.decoded = true;
  report.serial = 900001;
  report.model = 3;
  report.op_code = 2;
  // No KORVELIN_RULE here, since denied is still false.
  EXPECT_EQ(JournalEntry("the line", dg, 16, &report, kStageNoKey, 77),
            "MESSAGE=the line\nPRIORITY=6\nSYSLOG_IDENTIFIER=ziravudoz\nKORVELIN_UID=1000\n"
            "KORVELIN_KIND=16\nKORVELIN_SERIAL=900001\nKORVELIN_MODEL=3\nKORVELIN_OP=2\n"
            "KORVELIN_RESULT=20022\nKORVELIN_CAUSE=no-key\nKORVELIN_US=77\n");
  // A refusal of the access policy names its rule.
  report.denied = true;
  // With denied set, the rule comes after the cause and before the elapsed time.
  report.denied_by = "/etc/korvelin/access.conf:3";
  EXPECT_EQ(JournalEntry("the line", dg, 16, &report, kStageDenied, 9),
            "MESSAGE=the line\nPRIORITY=6\nSYSLOG_IDENTIFIER=ziravudoz\nKORVELIN_UID=1000\n"
            "KORVELIN_KIND=16\nKORVELIN_SERIAL=900001\nKORVELIN_MODEL=3\nKORVELIN_OP=2\n"
            "KORVELIN_RESULT=20022\nKORVELIN_CAUSE=denied\n"
            "KORVELIN_RULE=/etc/korvelin/access.conf:3\nKORVELIN_US=9\n");
  StoreLe32(dg.body, static_cast<uint32_t>(kResultUnknownKind));
  // A null report drops serial, model and operation, kStageNone drops the cause, and the result
  // reads as -1.
  EXPECT_EQ(JournalEntry("l", dg, 99, nullptr, kStageNone, 5),
            "MESSAGE=l\nPRIORITY=6\nSYSLOG_IDENTIFIER=ziravudoz\nKORVELIN_UID=1000\n"
            "KORVELIN_KIND=99\nKORVELIN_RESULT=-1\nKORVELIN_US=5\n");
}

}  // namespace
}  // namespace korvelin
