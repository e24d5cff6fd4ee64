// Facts about the guest that hosts ask for: the operating system, host name,
// time zone, logged-in users, file systems and disks, network interfaces,
// vCPUs, load and CPU and disk statistics.
//
// Every reader takes the root folder the facts live under ("/" on a running
// system) so tests can hand a fixture tree. Nothing here resolves names or
// touches a network file system: hosts give each command a few seconds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "agent/util/error.h"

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
// uname(2) and etc/os-release (usr/lib/os-release when that is missing).
OsInfo ReadOsInfo(const std::string& root);

std::expected<std::string, agent::Error> HostName();

struct TimeZone {
  std::optional<std::string> zone;  // in effect: "UTC", "CEST"; on Windows "W. Europe Daylight Time"
  int64_t offset = 0;               // seconds east of UTC, daylight saving included
};
TimeZone LocalTimeZone();

struct LoggedInUser {
  std::string user;
  double loginTime = 0;  // seconds since the epoch; the earliest of the user's sessions
};
// One entry per user from var/run/utmp (run/utmp); none when the file is missing.
std::expected<std::vector<LoggedInUser>, agent::Error> LoggedInUsers(const std::string& root);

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
// proc/self/mountinfo under the root; an unreadable table is an error.
std::expected<std::vector<Mount>, agent::Error> ReadMounts(const std::string& root);
// The block device ("major:minor") of a local file system; nullopt for
// network, cluster, FUSE and pseudo file systems.
std::optional<std::string> LocalBlockDevice(const std::string& root, const Mount& mount);

struct FsInfo {
  std::string name;  // kernel device name ("vda1", "dm-0")
  std::string mountPoint;
  std::string type;
  std::optional<uint64_t> usedBytes, totalBytes, totalBytesPrivileged;
  std::vector<DiskAddress> disks;  // the physical disks the volume lies on
};
std::expected<std::vector<FsInfo>, agent::Error> ReadFsInfo(const std::string& root);

struct DiskInfo {
  std::string name;  // "/dev/vda"
  bool partition = false;
  std::vector<std::string> dependencies;
  std::optional<DiskAddress> address;
  std::optional<std::string> alias;  // device-mapper name
};
std::expected<std::vector<DiskInfo>, agent::Error> ReadDisks(const std::string& root);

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
// The interfaces with their counters, hardware address and addresses: on the
// running system ("/") from the kernel, in its order, names it reports
// addresses for but no link of (alias labels) added at the end; under any
// other root from proc/net/dev, in its order, with the hardware address of
// sys/class/net (and no addresses).
std::expected<std::vector<NetInterface>, agent::Error> ReadNetInterfaces(const std::string& root);

struct LogicalCpu {
  int64_t id = 0;
  bool online = true;
  bool canOffline = false;
};
// sys/devices/system/cpu/cpuN, in id order.
std::expected<std::vector<LogicalCpu>, agent::Error> ReadVcpus(const std::string& root);
// Brings one CPU on or off line; nothing is written when it already is.
agent::Error SetVcpuOnline(const std::string& root, int64_t id, bool online);

struct LoadAverage {
  double load1m = 0, load5m = 0, load15m = 0;
};
std::expected<LoadAverage, agent::Error> ReadLoad(const std::string& root);

struct CpuStats {
  int64_t cpu = 0;
  // Milliseconds; the optional ones are missing on old kernels.
  uint64_t user = 0, nice = 0, system = 0, idle = 0;
  std::optional<uint64_t> iowait, irq, softirq, steal, guest, guestnice;
};
std::expected<std::vector<CpuStats>, agent::Error> ReadCpuStats(const std::string& root);

struct DiskStats {
  std::string name;
  uint64_t major = 0, minor = 0;
  // The counters of proc/diskstats in their order, as many as the kernel has.
  std::vector<uint64_t> counters;
};
std::expected<std::vector<DiskStats>, agent::Error> ReadDiskStats(const std::string& root);

}  // namespace platform
