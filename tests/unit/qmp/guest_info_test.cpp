// Guest facts: the readers on fixture trees (a root the test gives), the
// replies' shapes through the loop, and the facts of this machine.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "agent/jsonutil/jsonutil.h"
#include "agent/qmp/dispatch.h"
#include "platform/guest_info.h"
#include "agent/qmp/command_state.h"
#include "support/memory_logger.h"
#include "support/temp_dir.h"

namespace agent::qmp {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// ASSERT_TRUE needs a function returning void and leaves only this helper, not the calling test.
// Callers name files in folders that do not exist yet and count on WriteFile to make them.
void Write(const std::string& path, const std::string& text) { ASSERT_TRUE(testsupport::WriteFile(path, text)) << path; }

// A symbolic link at `at` to `target`, relative to the link's folder as sysfs makes them.
void Link(const std::string& root, const std::string& at, const std::string& target) {
  // Joined as strings on purpose: `at` begins with a slash, and the path operator / would drop the
  // root before an absolute path.
  fs::path link = root + at;
  fs::create_directories(link.parent_path());
  // A relative link stays inside the fixture, where an absolute one would lead to the real /sys.
  // For 252:0 under /sys/dev/block the link begins ../../devices/pci0000:00.
  fs::create_symlink(fs::relative(root + target, link.parent_path()), link);
}

// A block device in the fixture's sysfs: its folder, its number link, and
// for whole disks its sys/block and sys/class/block links.
void BlockDev(const std::string& root, const std::string& dir, const std::string& number, bool whole,
              const std::string& size = "2048") {
  // The last part of the folder's path is the device name, so .../block/vda/vda1 gives vda1.
  std::string name = fs::path(dir).filename();
  Write(root + dir + "/size", size + "\n");
  Write(root + dir + "/dev", number + "\n");
  // This file is what sets a partition apart from a whole disk in the fixture.
  if (!whole) Write(root + dir + "/partition", "1\n");
  // A mount table line carries only major:minor, such as 252:1; this link leads from that number
  // to the device's folder.
  Link(root, "/sys/dev/block/" + number, dir);
  Link(root, "/sys/class/block/" + name, dir);
  if (whole) Link(root, "/sys/block/" + name, dir);
}

// A guest with a virtio disk (vda, partition vda1 on / and bound again on
// /srv/bind), a device-mapper volume dm-0 over a SCSI disk and an NVMe
// partition on "/data with space", a loop device, and pseudo and network
// mounts that must be left out.
struct StorageFixture {
  // Must come before root, whose initializer reads its path. The tree lasts as long as the fixture
  // object, so a test has to keep that alive while it reads.
  TempDir dir;
  std::string root = dir.path();
  StorageFixture() {
    const std::string pci = "/sys/devices/pci0000:00";
    BlockDev(root, pci + "/0000:00:05.0/virtio2/block/vda", "252:0", true);
    // The link's target carries the PCI address in its path: 0000:00:05.0 is what the tests expect
    // back as domain 0, bus 0, slot 5, function 0.
    Link(root, pci + "/0000:00:05.0/virtio2/block/vda/device", pci + "/0000:00:05.0/virtio2");
    Write(root + pci + "/0000:00:05.0/virtio2/block/vda/serial", "disk-0\n");
    BlockDev(root, pci + "/0000:00:05.0/virtio2/block/vda/vda1", "252:1", false);

    // The last part, 2:0:1:3, is host, channel, target and unit, which the replies give as bus 0,
    // target 1, unit 3.
    const std::string scsi = pci + "/0000:00:04.0/virtio1/host2/target2:0:1/2:0:1:3";
    BlockDev(root, scsi + "/block/sdb", "8:16", true);
    Link(root, scsi + "/block/sdb/device", scsi);
    // Two PCI addresses lie on this path, a bridge and the controller behind it. The last one
    // counts, so the tests expect bus 1, slot 0.
    const std::string nvme = pci + "/0000:00:06.0/0000:01:00.0/nvme/nvme0";
    BlockDev(root, nvme + "/nvme0n1", "259:0", true);
    Link(root, nvme + "/nvme0n1/device", nvme);
    // The NVMe serial sits in the controller's folder, not the disk's as for virtio, and is padded
    // with spaces that must be trimmed: "NV123".
    Write(root + nvme + "/serial", "NV123   \n");
    BlockDev(root, nvme + "/nvme0n1/nvme0n1p1", "259:1", false);

    BlockDev(root, "/sys/devices/virtual/block/dm-0", "253:0", true);
    Write(root + "/sys/devices/virtual/block/dm-0/dm/name", "vg-data\n");
    Link(root, "/sys/devices/virtual/block/dm-0/slaves/sdb", scsi + "/block/sdb");
    // A partition as slave, next to the whole disk sdb, makes the reader climb from nvme0n1p1 to
    // nvme0n1 when it looks for the disk.
    Link(root, "/sys/devices/virtual/block/dm-0/slaves/nvme0n1p1", nvme + "/nvme0n1/nvme0n1p1");
    BlockDev(root, "/sys/devices/virtual/block/loop0", "7:0", true);
    // Size 0, as a loop device without a backing file has; the disk list has to leave it out.
    BlockDev(root, "/sys/devices/virtual/block/loop1", "7:1", true, "0");

    // Only the first line has an optional field, shared:1, before the dash, so the type cannot be
    // found by counting columns. \040 is how the kernel writes a space in a mount point.
    Write(root + "/proc/self/mountinfo",
          "22 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
          "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
          "24 22 0:5 / /dev rw - devtmpfs udev rw\n"
          "25 22 0:25 / /run rw - tmpfs tmpfs rw\n"
          "30 22 253:0 / /data\\040with\\040space rw - xfs /dev/mapper/vg-data rw\n"
          "31 22 252:1 /srv /srv/bind rw - ext4 /dev/vda1 rw\n"
          "32 22 7:0 / /snap/core ro,nodev - squashfs /dev/loop0 ro\n"
          "40 22 0:50 / /mnt/nfs rw - nfs4 server:/export rw\n"
          "41 22 0:51 / /mnt/sshfs rw - fuse.sshfs me@host: rw\n");
  }
};


// All readers take their files below `root`. A test that gives no logger gets a memory logger, so
// the state has one either way.
std::unique_ptr<CommandState> CommandsAt(const std::string& root, log::Ptr logger = nullptr,
                                         platform::FsControl* control = nullptr) {
  CommandOptions o;
  o.guestRoot = root;
  return std::make_unique<CommandState>(logger ? logger : std::make_shared<testsupport::MemoryLogger>(), o, control);
}

// The reply of one request, parsed; fails the test on a reply that is not JSON.
json::Value Call(CommandState& s, const std::string& request) {
  // The handler takes one request per line, so the newline is added here, and each reply must end
  // in one as well. Unparsable replies fail the test but give an empty value, letting it go on to
  // its other checks.
  std::string reply = HandleLine(s.ctx, request + "\n");
  EXPECT_TRUE(reply.ends_with("\n")) << reply;
  auto v = json::Parse(reply);
  EXPECT_TRUE(v) << reply;
  return v ? *v : json::Value();
}
// For commands that take no arguments. An error reply fails the test and shows its text; the
// caller then gets an empty value.
json::Value Return(CommandState& s, const std::string& command) {
  json::Value v = Call(s, "{\"execute\":\"" + command + "\"}");
  EXPECT_TRUE(v.Find("return")) << json::Marshal(v);
  return v.Find("return") ? *v.Find("return") : json::Value();
}
// Comparing marshalled text pins the order of the members and the form of the numbers, not just
// the values.
std::string Text(const json::Value& v) { return json::Marshal(v); }

TEST(GuestOsInfo, OsReleaseValues) {
  // An empty value, like VARIANT_ID= in the first case, leaves its member out of the reply. The
  // two places are not merged: with both present, NAME from the second must not appear.
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // relative path → content
    std::string want;  // the os-release members of the reply
  } cases[] = {
      {"quoted, escaped and bare values; comments and blanks skipped",
       {{"/etc/os-release",
         "# a comment\nNAME=\"Debian \\\"GNU\\\"/Linux\"\nID=debian\nPRETTY_NAME='Debian 12 (bookworm)'\n\n"
         "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nVARIANT_ID=\nBROKEN=\"no end\n"}},
       R"j({"id":"debian","name":"Debian \"GNU\"/Linux","pretty-name":"Debian 12 (bookworm)","version":"12 (bookworm)","version-id":"12"})j"},
      {"the second place is read only when the first is missing",
       {{"/usr/lib/os-release", "ID=fedora\nVARIANT=\"Server Edition\"\nVARIANT_ID=server\n"}},
       R"({"id":"fedora","variant":"Server Edition","variant-id":"server"})"},
      {"both present: the first wins", {{"/etc/os-release", "ID=a\n"}, {"/usr/lib/os-release", "ID=b\nNAME=B\n"}},
       R"({"id":"a"})"},
      {"absent file: kernel facts only", {}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [rel, text] : c.files) Write(dir.path() + rel, text);
    json::Value got = Return(*CommandsAt(dir.path()), "guest-get-osinfo");
    // The kernel's release, version and machine differ between test machines, so they are checked
    // for being strings and set apart; the table compares the remainder.
    json::Value kernel = json::Value::Object();
    for (const char* k : {"kernel-release", "kernel-version", "machine"}) {
      ASSERT_TRUE(got.Find(k) && got.Find(k)->IsString()) << k;
      kernel.Set(k, *got.Find(k));
    }
    // Copies each other member in the reply's order, so an unexpected extra member fails the
    // comparison too.
    json::Value rest = json::Value::Object();
    for (size_t i = 0; i < got.keys().size(); ++i)
      if (!kernel.Find(got.keys()[i])) rest.Set(got.keys()[i], got.items()[i]);
    EXPECT_EQ(Text(rest), c.want);
  }
}

TEST(GuestUsers, UtmpSessionsOnePerUserWithTheEarliestLogin) {
  TempDir dir;
  auto rec = [](short type, const char* user, int sec, int usec) {
    // Zeroed first, so that shorter names are terminated and the unused fields have known
    // contents. The file is a plain run of such records, and the lambda returns the raw bytes of
    // one.
    utmpx u{};
    u.ut_type = type;
    std::strncpy(u.ut_user, user, sizeof u.ut_user);  // a full-width name has no terminator
    u.ut_tv.tv_sec = sec;
    u.ut_tv.tv_usec = usec;
    return std::string(reinterpret_cast<const char*>(&u), sizeof u);
  };
  // Exactly as long as the field, so the stored name has no terminator. A reader that treated it
  // as a C string would run on into the next field.
  std::string wide(sizeof(utmpx{}.ut_user), 'w');
  // alice logs in at 1700000500 and, later in the file, at 1700000200.5: the earlier time wins,
  // but she keeps the place of her first record. The login prompt and the dead session are not
  // users.
  Write(dir / "var/run/utmp", rec(USER_PROCESS, "alice", 1700000500, 0) + rec(LOGIN_PROCESS, "LOGIN", 1, 0) +
                                  rec(USER_PROCESS, "bob", 1700000100, 250000) +
                                  rec(USER_PROCESS, "alice", 1700000200, 500000) + rec(DEAD_PROCESS, "carol", 5, 0) +
                                  rec(USER_PROCESS, wide.c_str(), 1700000300, 0));
  auto server = CommandsAt(dir.path());
  EXPECT_EQ(Text(Return(*server, "guest-get-users")),
            R"([{"user":"alice","login-time":1700000200.5},{"user":"bob","login-time":1700000100.25},{"user":")" + wide +
                R"(","login-time":1700000300}])");

  TempDir empty;
  // No utmp file means nobody is logged in: an empty list and not an error.
  EXPECT_EQ(Text(Return(*CommandsAt(empty.path()), "guest-get-users")), "[]");
}

TEST(GuestFsInfo, LocalBlockFileSystemsWithTheirDisks) {
  StorageFixture f;
  json::Value got = Return(*CommandsAt(f.root), "guest-get-fsinfo");
  ASSERT_TRUE(got.IsArray());
  // The mount points are compared as a list, so this also checks that the reply keeps the order of
  // the mount table.
  std::vector<std::string> points;
  for (const auto& e : got.items()) points.push_back(e.Find("mountpoint")->text());
  // The bind mount is listed under each of its mount points; pseudo,
  // network and FUSE file systems are not.
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/data with space", "/srv/bind", "/snap/core"}));

  // The device is the partition vda1, while the disk reported below is the whole vda that holds
  // it.
  const json::Value& rootFs = got.items()[0];
  EXPECT_EQ(rootFs.Find("name")->text(), "vda1");
  EXPECT_EQ(rootFs.Find("type")->text(), "ext4");
  // The sizes depend on the machine running the test, so only their presence is checked.
  EXPECT_TRUE(rootFs.Find("used-bytes") && rootFs.Find("total-bytes") && rootFs.Find("total-bytes-privileged"));
  EXPECT_EQ(Text(*rootFs.Find("disk")),
            R"([{"pci-controller":{"domain":0,"bus":0,"slot":5,"function":0},"bus-type":"virtio","bus":0,"target":0,"unit":0,"serial":"disk-0","dev":"/dev/vda"}])");

  // A device-mapper volume lies on the disks under its slaves, a partition on its disk.
  const json::Value& data = got.items()[1];
  // The name comes from the kernel's device, dm-0, and not from the source /dev/mapper/vg-data in
  // the mount table.
  EXPECT_EQ(data.Find("name")->text(), "dm-0");
  EXPECT_FALSE(data.Find("used-bytes")) << "no such folder here: sizes left out, not null";
  // Both slaves are followed to whole disks, nvme0n1 ahead of sdb although sdb's link was made
  // first. sdb has no serial file, so that member is left out rather than given empty.
  EXPECT_EQ(Text(*data.Find("disk")),
            R"([{"pci-controller":{"domain":0,"bus":1,"slot":0,"function":0},"bus-type":"nvme","bus":0,"target":0,"unit":0,"serial":"NV123","dev":"/dev/nvme0n1"},)"
            R"({"pci-controller":{"domain":0,"bus":0,"slot":4,"function":0},"bus-type":"scsi","bus":0,"target":1,"unit":3,"dev":"/dev/sdb"}])");
  // A virtual device has no address to give.
  EXPECT_EQ(Text(*got.items()[3].Find("disk")), "[]");
}

TEST(GuestFsInfo, MissingMountTableIsAnError) {
  TempDir dir;
  // Unlike a missing utmp or os-release file, a missing mount table must not pass for an empty
  // result: the host would take it for a guest without file systems.
  json::Value v = Call(*CommandsAt(dir.path()), R"({"execute":"guest-get-fsinfo"})");
  ASSERT_TRUE(v.Find("error"));
  EXPECT_EQ(v.Find("error")->Find("class")->text(), "GenericError");
  EXPECT_TRUE(v.Find("error")->Find("desc")->text().starts_with("Cmd executes failed")) << Text(v);
}

TEST(GuestDisks, WholeDisksPartitionsAndDependencies) {
  StorageFixture f;
  json::Value got = Return(*CommandsAt(f.root), "guest-get-disks");
  // Keyed by name because the order of the reply is not what is tested here. Looking up a missing
  // name gives an empty string, so the comparison fails instead of crashing.
  std::map<std::string, std::string> byName;
  for (const auto& d : got.items()) byName[d.Find("name")->text()] = Text(d);
  // loop1 has no size: left out.
  EXPECT_EQ(byName.size(), 7u) << Text(got);
  // Seven remain: vda, vda1, sdb, nvme0n1, nvme0n1p1, dm-0 and loop0. Dependencies name the direct
  // slave, here the partition nvme0n1p1, where guest-get-fsinfo goes on to the whole disk.
  EXPECT_EQ(byName["/dev/dm-0"],
            R"({"name":"/dev/dm-0","partition":false,"dependencies":["/dev/nvme0n1p1","/dev/sdb"],"alias":"vg-data"})");
  EXPECT_EQ(byName["/dev/vda1"], R"({"name":"/dev/vda1","partition":true,"dependencies":["/dev/vda"]})");
  EXPECT_EQ(byName["/dev/loop0"], R"({"name":"/dev/loop0","partition":false})");
  // Only the start of the address is looked for, up to the bus type; the rest of it is checked
  // through guest-get-fsinfo.
  EXPECT_TRUE(byName["/dev/sdb"].find(R"("address":{"pci-controller":{"domain":0,"bus":0,"slot":4,"function":0},"bus-type":"scsi")") !=
              std::string::npos)
      << byName["/dev/sdb"];
}

// A serial is read from the device once per disk folder: again by the same
// facts only when a new folder stands under the name, and afresh by new facts.
TEST(GuestDisks, SerialIsReadOncePerDiskFolder) {
  StorageFixture f;
  const std::string pci = f.root + "/sys/devices/pci0000:00/0000:00:05.0/virtio2";
  // Every outcome becomes a text of its own, so a failed comparison shows whether the read failed,
  // the disk was missing or it merely had no serial.
  auto serialOfVda = [](platform::GuestFacts& facts) -> std::string {
    auto disks = facts.ReadDisks();
    if (!disks) return "error: " + disks.error().message();
    for (const auto& d : *disks)
      if (d.name == "/dev/vda") return d.address && d.address->serial ? *d.address->serial : "none";
    return "missing";
  };
  platform::GuestFacts facts(f.root);
  EXPECT_EQ(serialOfVda(facts), "disk-0");
  // Rewriting the file leaves the disk's folder the same, so the object that has already read it
  // goes on answering disk-0, while a new object has nothing remembered and reads disk-1.
  Write(pci + "/block/vda/serial", "disk-1\n");
  EXPECT_EQ(serialOfVda(facts), "disk-0");
  platform::GuestFacts fresh(f.root);
  EXPECT_EQ(serialOfVda(fresh), "disk-1");

  // The disk removed and added again; the old folder stays until the new one
  // exists, so the new one has another inode.
  fs::rename(pci + "/block/vda", pci + "/block/vda.old");
  // Creates the folder anew under the old name. The links in /sys/block and /sys/class/block point
  // at the path, so they lead to the new folder without being made again.
  Write(pci + "/block/vda/size", "2048\n");
  Write(pci + "/block/vda/serial", "disk-2\n");
  // The device link lived inside the renamed folder and moved away with it. The new folder needs
  // its own for the disk to have an address, which is where the serial is reported.
  Link(f.root, "/sys/devices/pci0000:00/0000:00:05.0/virtio2/block/vda/device",
       "/sys/devices/pci0000:00/0000:00:05.0/virtio2");
  EXPECT_EQ(serialOfVda(facts), "disk-2");
}

TEST(GuestNetwork, InterfacesWithCountersAndHardwareAddresses) {
  TempDir dir;
  // Eight receive columns come first, then eight transmit ones, and the reply uses the first four
  // of each. The 9s in eth0's line would show a wrong column, and 18446744073709551615 (2^64 - 1)
  // a counter that is signed or passed through a double.
  Write(dir / "proc/net/dev",
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
        "    lo:  1 2 3 4 0 0 0 0  5 6 7 8 0 0 0 0\n"
        "  eth0: 18446744073709551615 2 3 4 9 9 9 9 5 6 7 8 9 9 9 9\n"
        "  tun0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
  Write(dir / "sys/class/net/lo/address", "00:00:00:00:00:00\n");
  Write(dir / "sys/class/net/eth0/address", "52:54:00:AB:cd:56\n");
  Write(dir / "sys/class/net/tun0/address", "\n");  // no hardware address, and no IP addresses either
  // The reply writes hardware addresses in lower case, AB as ab, and leaves the member out when
  // the file is empty. The address list stays in the reply even when empty.
  EXPECT_EQ(Text(Return(*CommandsAt(dir.path()), "guest-network-get-interfaces")),
            R"([{"name":"lo","hardware-address":"00:00:00:00:00:00","ip-addresses":[],)"
            R"("statistics":{"rx-bytes":1,"rx-packets":2,"rx-errs":3,"rx-dropped":4,"tx-bytes":5,"tx-packets":6,"tx-errs":7,"tx-dropped":8}},)"
            R"({"name":"eth0","hardware-address":"52:54:00:ab:cd:56","ip-addresses":[],)"
            R"("statistics":{"rx-bytes":18446744073709551615,"rx-packets":2,"rx-errs":3,"rx-dropped":4,"tx-bytes":5,"tx-packets":6,"tx-errs":7,"tx-dropped":8}},)"
            R"({"name":"tun0","ip-addresses":[],)"
            R"("statistics":{"rx-bytes":0,"rx-packets":0,"rx-errs":0,"rx-dropped":0,"tx-bytes":0,"tx-packets":0,"tx-errs":0,"tx-dropped":0}}])");
}

// Three CPUs, one of each kind: fixed on line, on line and off line. Tests change these files, so
// each case builds a new fixture.
struct CpuFixture {
  TempDir dir;
  std::string base = dir / "sys/devices/system/cpu";
  CpuFixture() {
    Write(base + "/cpu0/topology/core_id", "0\n");  // no online file: cannot go off line
    Write(base + "/cpu1/online", "1\n");
    Write(base + "/cpu2/online", "0\n");
    // This folder's name begins with cpu and the file below is called online, yet neither is a
    // CPU; the list must take only cpu followed by a number.
    Write(base + "/cpufreq/boost", "1\n");
    Write(base + "/online", "0-1\n");
  }
  // Returned with any newline, on purpose: the fixture writes "1\n" and the command writes "1", so
  // the text shows whether the file was written at all.
  std::string Online(int id) { return testsupport::ReadFile(base + "/cpu" + std::to_string(id) + "/online"); }
};

TEST(GuestVcpus, ListAlwaysSaysWhetherEachCanGoOffline) {
  CpuFixture f;
  // cpu0 has no online file and counts as on line but fixed. cpu2 is off line and still listed, as
  // the host has to know it to switch it on.
  EXPECT_EQ(Text(Return(*CommandsAt(f.dir.path()), "guest-get-vcpus")),
            R"([{"logical-id":0,"online":true,"can-offline":false},{"logical-id":1,"online":true,"can-offline":true},)"
            R"({"logical-id":2,"online":false,"can-offline":true}])");
}

TEST(GuestVcpus, SetProcessesInOrderAndCountsWhatSucceeded) {
  struct Case {
    const char* name;
    std::string vcpus;
    std::string want;  // the reply's return, or the error's description
    // A value with a newline is the fixture's own and means untouched; one without was written by
    // the command.
    std::string cpu1, cpu2;  // online files afterwards
  } cases[] = {
      {"all done", R"([{"logical-id":2,"online":true},{"logical-id":1,"online":false,"can-offline":true}])", "2", "0", "1"},
      {"already in that state: nothing written", R"([{"logical-id":1,"online":true},{"logical-id":0,"online":true}])",
       "2", "1\n", "0\n"},
      {"a later failure stops there", R"([{"logical-id":1,"online":false},{"logical-id":0,"online":false},{"logical-id":2,"online":true}])",
       "1", "0", "0\n"},
      {"a first failure is an error", R"([{"logical-id":7,"online":true}])",
       "Cmd executes failed logical-id 7 is not a CPU of this guest", "1\n", "0\n"},
      {"a bad element changes nothing", R"([{"logical-id":2,"online":true},{"logical-id":"1","online":false}])",
       "Invalid input arguments each element of 'vcpus' needs a number 'logical-id' and a boolean 'online'", "1\n", "0\n"},
      {"empty list", "[]", "0", "1\n", "0\n"},
      {"not a list", R"({"logical-id":1})", "type of key 'vcpus' need to be 'Array'", "1\n", "0\n"},
  };
  // In the third case cpu1 is switched off, cpu0 fails for lack of an online file and cpu2 is not
  // reached, so the count is 1. The bad element case names a valid CPU first and still changes
  // nothing: the whole list is checked before the first write.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CpuFixture f;
    json::Value v = Call(*CommandsAt(f.dir.path()), R"({"execute":"guest-set-vcpus","arguments":{"vcpus":)" + c.vcpus + "}}");
    // A count and an error description share the `want` column, and the kind of reply decides
    // which member is compared.
    if (v.Find("return")) EXPECT_EQ(Text(*v.Find("return")), c.want);
    else EXPECT_EQ(v.Find("error")->Find("desc")->text(), c.want);
    EXPECT_EQ(f.Online(1), c.cpu1);
    EXPECT_EQ(f.Online(2), c.cpu2);
  }
}

TEST(GuestKernelStats, LoadCpuAndDiskCounters) {
  TempDir dir;
  Write(dir / "proc/loadavg", "0.52 0.61 0.48 2/187 4242\n");
  // The kernel counts CPU time in ticks whose length the system sets, and the reply is in
  // milliseconds, so the fixture is built from this machine's rate.
  long hz = sysconf(_SC_CLK_TCK);
  // At 100 ticks a second 1200 ms becomes 120 ticks, which the command must turn back into 1200.
  // The times used are multiples of 10 ms, so nothing is lost at that rate.
  auto ticks = [hz](int ms) { return std::to_string(ms * hz / 1000); };
  // The first line sums all CPUs and must not be listed as one. cpu1 has only four columns, and
  // the reply then gives four members instead of filling the others with zeros.
  Write(dir / "proc/stat", "cpu  1 2 3 4 5 6 7 8 9 10\n"
                           "cpu0 " + ticks(1200) + " 0 " + ticks(300) + " " + ticks(90000) + " " + ticks(10) +
                               " 0 " + ticks(50) + " 0 0 0\n"
                               "cpu1 " + ticks(10) + " " + ticks(20) + " " + ticks(30) + " " + ticks(40) + "\n"
                               "intr 1 2 3\n");
  // sda has 11 counters and dm-0 has 17: the discard and flush members appear only for a line that
  // carries them.
  Write(dir / "proc/diskstats",
        "   8       0 sda 1 2 3 4 5 6 7 8 9 10 11\n"
        " 253       0 dm-0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n");
  auto server = CommandsAt(dir.path());
  EXPECT_EQ(Text(Return(*server, "guest-get-load")), R"({"load1m":0.52,"load5m":0.61,"load15m":0.48})");
  EXPECT_EQ(Text(Return(*server, "guest-get-cpustats")),
            R"([{"type":"linux","cpu":0,"user":1200,"nice":0,"system":300,"idle":90000,"iowait":10,"irq":0,"softirq":50,"steal":0,"guest":0,"guestnice":0},)"
            R"({"type":"linux","cpu":1,"user":10,"nice":20,"system":30,"idle":40}])");
  EXPECT_EQ(Text(Return(*server, "guest-get-diskstats")),
            R"([{"name":"sda","major":8,"minor":0,"stats":{"read-ios":1,"read-merges":2,"read-sectors":3,"read-ticks":4,"write-ios":5,"write-merges":6,"write-sectors":7,"write-ticks":8,"ios-pgr":9,"total-ticks":10,"weight-ticks":11}},)"
            R"({"name":"dm-0","major":253,"minor":0,"stats":{"read-ios":1,"read-merges":2,"read-sectors":3,"read-ticks":4,"write-ios":5,"write-merges":6,"write-sectors":7,"write-ticks":8,"ios-pgr":9,"total-ticks":10,"weight-ticks":11,"discard-ios":12,"discard-merges":13,"discard-sectors":14,"discard-ticks":15,"flush-ios":16,"flush-ticks":17}}])");
}

// The facts of this machine, read the way the running agent reads them.
TEST(GuestFactsOfThisMachine, AgreeWithTheSystem) {
  // With "/" as the root the readers see the real system, so the expected values below are worked
  // out separately through system calls.
  auto server = CommandsAt("/");
  char host[256] = {};
  // One byte less than the buffer, which is zeroed, so the name is terminated even if it is cut.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(Text(Return(*server, "guest-get-host-name")), Text(json::Value::Object({{"host-name", host}})));

  json::Value tz = Return(*server, "guest-get-timezone");
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Seconds east of UTC, worked out from the two broken-down times.
  std::tm asUtc = local;
  // timegm reads the local clock time as if it were UTC, so the difference is the offset. Two
  // hours east of UTC the local time reads 7200 s ahead, giving 7200; west of it the result is
  // negative.
  int64_t east = static_cast<int64_t>(timegm(&asUtc)) - now;
  EXPECT_EQ(tz.Find("offset")->text(), std::to_string(east));

  // Every listed file system is in the kernel's table with that type, and its
  // capacity is what statvfs says.
  std::multimap<std::string, std::string> mounts;
  std::ifstream proc("/proc/mounts");
  // Takes the first three fields and lets getline swallow the rest, so that the next round starts
  // on a new line.
  for (std::string dev, point, type, rest; proc >> dev >> point >> type && std::getline(proc, rest);) {
    // The kernel writes a space in a mount point as \040, while the reply gives the plain
    // character.
    for (size_t at; (at = point.find("\\040")) != std::string::npos;) point.replace(at, 4, " ");
    mounts.emplace(point, type);
  }
  const auto fsinfo = Return(*server, "guest-get-fsinfo");  // a temporary's items would not outlive the loop's start
  for (const auto& f : fsinfo.items()) {
    std::string point = f.Find("mountpoint")->text(), type = f.Find("type")->text();
    SCOPED_TRACE(point);
    // Several file systems can be mounted on one point, each with its own line, so it is enough
    // that one of them has the reported type.
    auto [b, e] = mounts.equal_range(point);
    EXPECT_TRUE(std::any_of(b, e, [&](const auto& m) { return m.second == type; }));
    struct statvfs sv{};
    ASSERT_EQ(statvfs(point.c_str(), &sv), 0);
    // Total capacity is compared because it holds still while the test runs, unlike the used
    // bytes. The cast makes the product 64 bits wide.
    EXPECT_EQ(f.Find("total-bytes-privileged")->text(), std::to_string(uint64_t(sv.f_blocks) * sv.f_frsize));
    EXPECT_TRUE(f.Find("disk") && f.Find("disk")->IsArray());
  }

  // The kernel's interfaces, each once; addresses carry a prefix.
  std::set<std::string> kernel;
  // The array ends with an entry whose index is 0 and has to be given back with if_freenameindex.
  // If the call fails, the set stays empty and the comparison at the end checks nothing.
  if (auto* names = if_nameindex()) {
    for (auto* n = names; n->if_index; ++n) kernel.insert(n->if_name);
    if_freenameindex(names);
  }
  std::set<std::string> listed;
  json::Value interfaces = Return(*server, "guest-network-get-interfaces");
  for (const auto& n : interfaces.items()) {
    // insert reports false for a name already in the set, which is how a duplicate is caught.
    EXPECT_TRUE(listed.insert(n.Find("name")->text()).second) << n.Find("name")->text();
    for (const auto& a : n.Find("ip-addresses")->items()) {
      EXPECT_TRUE(a.Find("ip-address-type")->text() == "ipv4" || a.Find("ip-address-type")->text() == "ipv6");
      EXPECT_TRUE(a.Find("prefix")->IsNumber());
    }
  }
  // Checked in one direction only: every interface the kernel named must be in the reply, while
  // additional ones in the reply are let pass.
  for (const auto& k : kernel) EXPECT_TRUE(listed.contains(k)) << k << " missing from " << Text(interfaces);

  json::Value cpus = Return(*server, "guest-get-vcpus");
  // The count of configured processors includes those off line, as the list does; the count of
  // CPUs on line would be too small on a machine with some switched off.
  EXPECT_EQ(static_cast<long>(cpus.size()), sysconf(_SC_NPROCESSORS_CONF));
}

}  // namespace
}  // namespace agent::qmp
