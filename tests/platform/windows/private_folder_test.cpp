// The agent's own folders on Windows carry an access list of their own:
// protected from the parent's, full control for LocalSystem and
// Administrators, read for Users, passed on to what is made inside.
//
// Wine 8 keeps no descriptor of a file or folder: it answers one made from
// the Unix mode bits, which it sets from the descriptor given at creation
// (no Everyone entry there, so no access for others). So the folders are
// compared with a reference folder created with the agent's descriptor by
// hand: on Windows both read back as that descriptor, under Wine both as
// Wine's rendering of it, and a folder made without it differs from both.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/fileutil/fileutil.h"
#include "agent/log/rolling_file_sink.h"
#include "platform/file_system.h"
#include "platform/windows/win_util.h"
#include "support/win_temp.h"

namespace {

using testsupport::WinTempDir;

constexpr char kSystem[] = "S-1-5-18";
constexpr char kAdministrators[] = "S-1-5-32-544";
constexpr char kUsers[] = "S-1-5-32-545";
constexpr DWORD kReadAndExecute = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;  // 0x1200a9
constexpr BYTE kInheritable = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

struct Ace {
  BYTE type = 0;
  BYTE flags = 0;
  std::string sid;
  DWORD mask = 0;
  bool operator==(const Ace&) const = default;
};

void PrintTo(const Ace& a, std::ostream* os) {
  *os << "{type " << int{a.type} << ", flags 0x" << std::hex << int{a.flags} << ", " << a.sid << ", mask 0x" << a.mask
      << std::dec << "}";
}

struct Dacl {
  bool isProtected = false;
  std::vector<Ace> aces;
  bool operator==(const Dacl&) const = default;
};

Dacl DaclOf(PSECURITY_DESCRIPTOR sd) {
  Dacl out;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted) || !present) acl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(sd, &control, &revision)) out.isProtected = control & SE_DACL_PROTECTED;
  for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(acl, i, &raw)) break;
    auto* header = static_cast<ACE_HEADER*>(raw);
    Ace ace{header->AceType, header->AceFlags, "", 0};
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Both types share this layout.
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      ace.mask = allowed->Mask;
      wchar_t* text = nullptr;
      if (::ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &text)) {
        ace.sid = platform::win::Narrow(text);
        ::LocalFree(text);
      }
    }
    out.aces.push_back(ace);
  }
  return out;
}

std::optional<Dacl> ReadDacl(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  auto wide = platform::win::Widen(path);
  if (!wide || ::GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                       nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return std::nullopt;
  Dacl out = DaclOf(sd);
  ::LocalFree(sd);
  return out;
}

void PrintTo(const Dacl& d, std::ostream* os) {
  *os << (d.isProtected ? "protected " : "") << testing::PrintToString(d.aces);
}

TEST(PrivateFolder, TheDescriptorShutsOutTheParentAndOthers) {
  auto sd = platform::win::PrivateFolderSecurity();
  ASSERT_TRUE(sd) << sd.error();
  Dacl dacl = DaclOf(*sd);
  EXPECT_TRUE(dacl.isProtected);
  // Exactly these: no Everyone, Authenticated Users or CREATOR OWNER, and
  // Users may read and traverse but not add. OI and CI pass each entry on to
  // the files and folders made inside.
  EXPECT_EQ(dacl.aces, (std::vector<Ace>{{ACCESS_ALLOWED_ACE_TYPE, kInheritable, kSystem, FILE_ALL_ACCESS},
                                         {ACCESS_ALLOWED_ACE_TYPE, kInheritable, kAdministrators, FILE_ALL_ACCESS},
                                         {ACCESS_ALLOWED_ACE_TYPE, kInheritable, kUsers, kReadAndExecute}}));
  // Owner and group are left to the creator's token.
  PSID owner = nullptr, group = nullptr;
  BOOL defaulted = FALSE;
  ASSERT_TRUE(::GetSecurityDescriptorOwner(*sd, &owner, &defaulted));
  ASSERT_TRUE(::GetSecurityDescriptorGroup(*sd, &group, &defaulted));
  EXPECT_EQ(owner, nullptr);
  EXPECT_EQ(group, nullptr);
}

// Folders beside each other in a fresh temp folder: one made with the agent's
// descriptor by hand, one made without.
class PrivateFolderOnDisk : public testing::Test {
 protected:
  void SetUp() override {
    auto sd = platform::win::PrivateFolderSecurity();
    ASSERT_TRUE(sd);
    SECURITY_ATTRIBUTES sa{sizeof sa, *sd, FALSE};
    ASSERT_TRUE(::CreateDirectoryW(platform::win::Widen(dir / "reference")->c_str(), &sa));
    ASSERT_TRUE(::CreateDirectoryW(platform::win::Widen(dir / "plain")->c_str(), nullptr));
    auto r = ReadDacl(dir / "reference");
    auto p = ReadDacl(dir / "plain");
    ASSERT_TRUE(r && p);
    reference = *r;
    ASSERT_NE(*p, reference) << "this system shows no difference to test";
  }

  void ExpectAgentFolder(const std::string& path) {
    auto dacl = ReadDacl(path);
    ASSERT_TRUE(dacl) << path;
    EXPECT_EQ(*dacl, reference) << path;
  }

  testsupport::WinTempDir dir;
  Dacl reference;
};

TEST_F(PrivateFolderOnDisk, EveryFolderItCreatesGetsItAndExistingOnesKeepTheirs) {
  auto before = ReadDacl(dir.path());
  ASSERT_TRUE(before);
  ASSERT_FALSE(platform::OsFS().MkdirAllPrivate(dir / "Norvane\\Agent\\Logs"));
  for (const char* made : {"Norvane", "Norvane\\Agent", "Norvane\\Agent\\Logs"}) ExpectAgentFolder(dir / made);
  EXPECT_EQ(ReadDacl(dir.path()), before);

  // Below a folder of other rules: that one is not rewritten.
  auto plain = ReadDacl(dir / "plain");
  ASSERT_FALSE(platform::OsFS().MkdirAllPrivate(dir / "plain\\store"));
  ExpectAgentFolder(dir / "plain\\store");
  EXPECT_EQ(ReadDacl(dir / "plain"), plain);
  EXPECT_FALSE(platform::OsFS().MkdirAllPrivate(dir / "plain\\store"));

  // A plain MkdirAll keeps what the parent passes on.
  ASSERT_FALSE(platform::OsFS().MkdirAll(dir / "plain2", 0700));
  EXPECT_NE(ReadDacl(dir / "plain2"), reference);

  // A file in the way is still an error.
  ASSERT_FALSE(platform::IoU().WriteFile(dir / "file", "x", 0600));
  EXPECT_TRUE(platform::OsFS().MkdirAllPrivate(dir / "file\\below"));
}

TEST_F(PrivateFolderOnDisk, TheAgentsFoldersAreMadeThisWay) {
  // fileutil's MakeDirs serves the datastore and plugin folders.
  ASSERT_FALSE(agent::fileutil::MakeDirs(dir / "Plugins"));
  ExpectAgentFolder(dir / "Plugins");

  // The log folder, made by the log file itself; the agent's paths use
  // forward slashes on Windows too.
  std::string logs = dir.path() + "/Logs";
  for (char& c : logs)
    if (c == '\\') c = '/';
  {
    agent::log::RollingFileSink sink(logs + "/core.log", 0, 1);
    sink.AppendFormatted("line\n");
    sink.flush();
  }
  ExpectAgentFolder(dir / "Logs");
}

}  // namespace
