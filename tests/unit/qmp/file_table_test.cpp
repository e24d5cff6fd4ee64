// The open-file table and the parts of guest-file-open and
// guest-file-close that a host cannot bring about.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/jsonutil/jsonutil.h"
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/file_table.h"
#include "agent/qmp/command_state.h"
#include "support/memory_logger.h"
#include "support/temp_dir.h"

namespace agent::qmp {
namespace {

// The order of the members matters: logger_ goes into state_, and ctx_ is a reference into state_,
// so each must be declared after the one it uses.
class FileTable : public ::testing::Test {
 protected:
  std::shared_ptr<testsupport::MemoryLogger> logger_ = std::make_shared<testsupport::MemoryLogger>();
  agent::qmp::CommandState state_{logger_};
  CommandContext& ctx_ = state_.ctx;
  testsupport::TempDir dir_;

  platform::File OpenDevNull() {
    auto f = platform::OpenFile("/dev/null", platform::OpenFlag::ReadOnly);
    EXPECT_TRUE(f);
    return std::move(*f);
  }
};

TEST_F(FileTable, ModesAddNonBlockingAndNoControllingTerminal) {
  using platform::OpenFlag;
  // The count guards the loop below, which would pass without checking anything if the table were
  // empty.
  ASSERT_EQ(OpenFileOpenModes().size(), 6u);
  for (const auto& [mode, flags] : OpenFileOpenModes())
    EXPECT_EQ(FindOpenFlag(mode), flags | OpenFlag::NonBlock | OpenFlag::NoCtty) << mode;
  // "a+" is spelled out flag by flag, so a wrong entry in the mode table itself is caught as well.
  EXPECT_EQ(*FindOpenFlag("a+"),
            OpenFlag::ReadWrite | OpenFlag::Create | OpenFlag::Append | OpenFlag::NonBlock | OpenFlag::NoCtty);
  for (const char* bad : {"rb", "r+b", "W", "", "x"})
    EXPECT_EQ(FindOpenFlag(bad).error(), base::Errorf("invalid open file mode %v", bad)) << bad;
}

TEST_F(FileTable, PushLookUpPop) {
  EXPECT_EQ(PushOpenFile(ctx_, platform::File()).error(), base::Error("invalid input arg"));

  auto h = PushOpenFile(ctx_, OpenDevNull());
  ASSERT_EQ(h, 1000);  // a refused file took no number
  auto entry = LookUpOpenFile(ctx_, 1000);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)->FileDes, 1000);
  EXPECT_EQ((*entry)->FileState, 1);
  // Taking a number by itself uses it up: 1001 goes here, and the next file gets 1002.
  EXPECT_EQ(GetFileDes(ctx_), 1001);
  EXPECT_EQ(PushOpenFile(ctx_, OpenDevNull()), 1002);

  // No file was pushed under 1001, so both calls fail, each with its own wording.
  EXPECT_EQ(LookUpOpenFile(ctx_, 1001).error(), base::Error("handle '1001' has not been found"));
  EXPECT_EQ(PopOpenFile(ctx_, 1001).error(), base::Error("OpenFile not found"));
  auto popped = PopOpenFile(ctx_, 1000);
  ASSERT_TRUE(popped);
  // Popping hands the file over still open, and closing it passes to the receiver. The one entry
  // left is 1002.
  EXPECT_TRUE(popped->FileObj.valid());
  EXPECT_EQ(state_.files.size(), 1u);
}

TEST_F(FileTable, FailedRegistrationDeletesOnlyAFileThisRequestCreated) {
  std::string created = dir_ / "created", existing = dir_ / "existing";
  testsupport::WriteFile(created, "");
  testsupport::WriteFile(existing, "keep");
  // An invalid File makes registration fail. The last argument says whether this request created
  // the path: with true the file is removed again, with false it stays with its content.
  EXPECT_EQ(RegisterOpenedFile(ctx_, platform::File(), created, true).error(), base::Error("invalid input arg"));
  EXPECT_NE(::access(created.c_str(), F_OK), 0);
  EXPECT_EQ(RegisterOpenedFile(ctx_, platform::File(), existing, false).error(), base::Error("invalid input arg"));
  EXPECT_EQ(testsupport::ReadFile(existing), "keep");
  EXPECT_EQ(state_.files.size(), 0u);
}

// The entry is put straight into the table under handle 1000, with descriptor 1 << 20 = 1048576.
TEST_F(FileTable, AFailedCloseStillRetiresTheHandle) {
  // A descriptor number that cannot be open: close reports an error.
  state_.files.PutForTest(OpenFile{platform::File(1 << 20, "/gone"), 1000, 3});
  auto req = json::Parse("{\"execute\":\"guest-file-close\",\"arguments\":{\"handle\":1000}}");
  ASSERT_TRUE(req);
  CmdResult r = guestFileClose(ctx_, *req);
  EXPECT_EQ(r.reply,
            "{\"error\":{\"class\":\"GenericError\",\"desc\":\"Cmd executes failed close /gone: Bad file "
            "descriptor\"}}\n");
  EXPECT_EQ(r.err, base::Error("close /gone: Bad file descriptor"));
  // The entry is gone although the reply was an error, so the same handle cannot be closed a
  // second time.
  EXPECT_EQ(state_.files.size(), 0u);
}

}  // namespace
}  // namespace agent::qmp
