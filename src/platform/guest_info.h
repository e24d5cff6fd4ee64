// Facts about the guest that hosts ask for: the operating system, host name,
// time zone, logged-in users, file systems and disks, network interfaces,
// vCPUs, load and CPU and disk statistics.
//
// The facts are read under a root folder ("/" on a running system) so tests
// can hand a fixture tree. Nothing here resolves names or touches a network
// file system: hosts give each command a few seconds.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// What this platform can serve; a command whose facility is missing is not
// registered, so hosts see it as not found.
enum class GuestFacility {
  OsInfo,
  HostName,
  TimeZone,
  Users,
  FileSystems,
  Disks,
  NetInterfaces,
  Vcpus,        // the list of vCPUs
  VcpuControl,  // bringing vCPUs on and off line
  FsFreeze,
  FsTrim,
  KernelStats,  // load, CPU and disk counters
};
bool Serves(GuestFacility facility);

struct OsInfo {
  // Absent members are not known on this system.
  std::optional<std::string> kernelRelease, kernelVersion, machine;
  std::optional<std::string> id, name, prettyName, version, versionId, variant, variantId;
};

struct TimeZone {
  std::optional<std::string> zone;  // in effect: "UTC", "CEST"; on Windows "W. Europe Daylight Time"
  int64_t offset = 0;               // seconds east of UTC, daylight saving included
};

struct LoggedInUser {
  std::string user;
  double loginTime = 0;  // seconds since the epoch; the earliest of the user's sessions
};

struct PciAddress {
  int64_t domain = -1, bus = -1, slot = -1, function = -1;  // -1: unknown
};

struct DiskAddress {
  PciAddress pciController;
  std::string busType = "unknown";
  int64_t bus = 0, target = 0, unit = 0;
  std::optional<std::string> serial;
  std::optional<std::string> dev;  // "/dev/vda"
};

// One mounted file system, in mount order.
struct Mount {
  unsigned major = 0, minor = 0;
  std::string mountPoint;  // unescaped
  std::string fsType;
  std::string source;
  bool readOnly = false;
};

struct FsInfo {
  std::string name;  // kernel device name ("vda1", "dm-0")
  std::string mountPoint;
  std::string type;
  std::optional<uint64_t> usedBytes, totalBytes, totalBytesPrivileged;
  std::vector<DiskAddress> disks;  // the physical disks the volume lies on
};

struct DiskInfo {
  std::string name;  // "/dev/vda"
  bool partition = false;
  std::vector<std::string> dependencies;
  std::optional<DiskAddress> address;
  std::optional<std::string> alias;  // device-mapper name
};

struct IpAddress {
  std::string address;
  bool ipv6 = false;
  int prefix = 0;
};
struct InterfaceStats {
  uint64_t rxBytes = 0, rxPackets = 0, rxErrs = 0, rxDropped = 0;
  uint64_t txBytes = 0, txPackets = 0, txErrs = 0, txDropped = 0;
};
struct NetInterface {
  std::string name;
  std::optional<std::string> hardwareAddress;  // lower-case "52:54:00:12:34:56"
  std::vector<IpAddress> addresses;
  std::optional<InterfaceStats> stats;
};

struct LogicalCpu {
  int64_t id = 0;
  bool online = true;
  bool canOffline = false;
};

struct LoadAverage {
  double load1m = 0, load5m = 0, load15m = 0;
};

struct CpuStats {
  int64_t cpu = 0;
  // Milliseconds; the optional ones are missing on old kernels.
  uint64_t user = 0, nice = 0, system = 0, idle = 0;
  std::optional<uint64_t> iowait, irq, softirq, steal, guest, guestnice;
};

struct DiskStats {
  std::string name;
  uint64_t major = 0, minor = 0;
  // The counters of proc/diskstats in their order, as many as the kernel has.
  std::vector<uint64_t> counters;
};

// The guest's facts under one root. What costs much to read again is kept
// here between calls (on a running system: the mount table until the kernel
// says it changed, the disks under each mount, disk serials, the kernel's
// interfaces), so whoever answers hosts makes one and keeps it, and a test
// makes a fresh one that knows nothing an earlier one read. The caches take
// their own locks.
class GuestFacts {
 public:
  explicit GuestFacts(std::string root = "/");
  ~GuestFacts();
  GuestFacts(const GuestFacts&) = delete;
  GuestFacts& operator=(const GuestFacts&) = delete;

  const std::string& Root() const { return root_; }

  // uname(2) and etc/os-release (usr/lib/os-release when that is missing).
  OsInfo ReadOsInfo();
  std::expected<std::string, base::Error> HostName();
  TimeZone LocalTimeZone();

  // One entry per user from var/run/utmp (run/utmp); none when the file is missing.
  std::expected<std::vector<LoggedInUser>, base::Error> LoggedInUsers();

  // proc/self/mountinfo under the root; an unreadable table is an error.
  std::expected<std::vector<Mount>, base::Error> ReadMounts();
  // The block device ("major:minor") of a local file system; nullopt for
  // network, cluster, FUSE and pseudo file systems.
  std::optional<std::string> LocalBlockDevice(const Mount& mount);
  std::expected<std::vector<FsInfo>, base::Error> ReadFsInfo();
  std::expected<std::vector<DiskInfo>, base::Error> ReadDisks();

  // The interfaces with their counters, hardware address and addresses: on
  // the running system ("/") from the kernel, in its order, names it reports
  // addresses for but no link of (alias labels) added at the end; under any
  // other root from proc/net/dev, in its order, with the hardware address of
  // sys/class/net (and no addresses).
  std::expected<std::vector<NetInterface>, base::Error> ReadNetInterfaces();

  // sys/devices/system/cpu/cpuN, in id order.
  std::expected<std::vector<LogicalCpu>, base::Error> ReadVcpus();
  // Brings one CPU on or off line; nothing is written when it already is.
  base::Error SetVcpuOnline(int64_t id, bool online);

  std::expected<LoadAverage, base::Error> ReadLoad();
  std::expected<std::vector<CpuStats>, base::Error> ReadCpuStats();
  std::expected<std::vector<DiskStats>, base::Error> ReadDiskStats();

 private:
  struct Caches;  // each platform's own
  std::string root_;
  std::unique_ptr<Caches> caches_;
};

}  // namespace platform
