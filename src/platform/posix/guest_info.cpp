/*
 * Collects facts about a Linux guest from /proc, /sys and /etc, for the running system or for a
 * copy of those trees under another root. The readers build a path with Under, load it through
 * ReadFact with a size limit, and split it with ForEachLine, Fields and ParseNumber. Mount table,
 * disk sides and disk serials outlive a call, each behind its own mutex. ReadFsInfo joins them: a
 * mount's position and the table's generation select its disk side, which is otherwise worked out
 * by following sysfs links down to the physical disks.
 */
#include "platform/guest_info.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "agent/util/format.h"
#include "agent/util/strings.h"
#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/posix/net_links.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Mount tables of busy hosts run to a few hundred KiB.
constexpr size_t kMaxFactFile = 8 << 20;

// path is expected to start with a slash, as none is added: "/fix/" and "/proc/stat" give
// "/fix/proc/stat".
std::string Under(const std::string& root, std::string_view path) {
  if (root.empty() || root == "/") return std::string(path);
  std::string out = root;
  if (out.back() == '/') out.pop_back();
  out += path;
  return out;
}

std::expected<std::string, agent::Error> ReadFact(const std::string& path) {
  return ReadRegularFile(path, kMaxFactFile);
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The trimmed first line of a small attribute file; nullopt when unreadable.
std::optional<std::string> ReadAttr(const std::string& path) {
  auto text = ReadFact(path);
  if (!text) return std::nullopt;
  std::string_view v(*text);
  // Without a newline find gives npos, and substr then keeps the whole text.
  v = v.substr(0, v.find('\n'));
  return Trim(v);
}

// The whole text has to be the number: "12 ", "+12", "12x" and an empty string give nullopt, and
// so does a value too large for N. Callers rely on this to tell names such as "cpu7" from
// "cpufreq". base has no effect for floating point types.
template <class N>
std::optional<N> ParseNumber(std::string_view s, int base = 10) {
  N n{};
  std::from_chars_result r;
  if constexpr (std::is_floating_point_v<N>) r = std::from_chars(s.data(), s.data() + s.size(), n);
  else r = std::from_chars(s.data(), s.data() + s.size(), n, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

using agent::Fields;

template <class F>
void ForEachLine(std::string_view text, F&& f) {
  // "a\nb\n" yields a and b with no empty line after the last newline, while an empty line in the
  // middle is passed on. The views point into text and live no longer than it does.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Names in a folder, sorted; none when it cannot be listed.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms keep a folder that vanishes during the walk from throwing; the names read
  // up to then are returned.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  // The kernel returns names in no fixed order, so sorting keeps the answers the same from call to
  // call.
  std::sort(out.begin(), out.end());
  return out;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Where a sysfs link points, worked out from the one link: the folders
// above it are plain folders, so one readlink does what canonical's walk of
// every component would (the commands are answered within a few round trips).
std::optional<std::string> Canonical(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    // EINVAL is how readlink reports a path that exists without being a link.
    if (errno == EINVAL && Exists(path)) return fs::path(path).lexically_normal().string();  // not a link
    return std::nullopt;
  }
  fs::path target(std::string(buf, static_cast<size_t>(n)));
  // A relative target counts from the folder that holds the link: /sys/block/sda pointing to
  // ../devices/x/sda becomes /sys/devices/x/sda once the ".." is folded.
  if (target.is_relative()) target = fs::path(path).parent_path() / target;
  return target.lexically_normal().string();
}

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

// os-release(5): KEY=value, the value bare or in single or double quotes,
// backslash escapes inside double quotes.
std::map<std::string, std::string> ParseOsRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  ForEachLine(text, [&](std::string_view raw) {
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') return;
    size_t eq = line.find('=');
    // A line without "=" or with nothing before it defines no key and is skipped.
    if (eq == std::string::npos || eq == 0) return;
    std::string key = Trim(std::string_view(line).substr(0, eq));
    std::string_view v = std::string_view(line).substr(eq + 1);
    std::string value;
    if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
      char quote = v[0];
      size_t i = 1;
      for (; i < v.size() && v[i] != quote; ++i) {
        // Steps over the backslash so that the character after it is taken as it is: an escaped
        // double quote becomes part of the value and does not end it.
        if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
      if (i >= v.size()) return;  // unterminated: not a value
    } else {
      value = std::string(v);
    }
    // When a key occurs twice, the later line wins.
    out[key] = value;
  });
  return out;
}

// Treats a key with an empty value like a missing one, so callers see a single kind of "not
// given".
std::optional<std::string> NonEmpty(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// \ooo escapes of mountinfo paths.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs three octal digits after the backslash: "my\040disk" becomes "my disk", as
    // octal 040 is 32, a space. Anything else, such as \777, which is over 255, keeps its
    // backslash as plain text.
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto code = ParseNumber<unsigned>(s.substr(i + 1, 3), 8);
      if (code && *code < 256) {
        out += static_cast<char>(*code);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Compares whole options between commas, so "rw,errors=remount-ro" does not count as having "ro".
bool HasOption(std::string_view options, std::string_view opt) {
  while (!options.empty()) {
    size_t c = options.find(',');
    if (options.substr(0, c) == opt) return true;
    if (c == std::string_view::npos) break;
    options.remove_prefix(c + 1);
  }
  return false;
}

bool IsSkippedFsType(std::string_view type) {
  static const std::set<std::string_view> kSkipped = {
      // pseudo and memory file systems
      "proc", "sysfs", "tmpfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "overlay", "securityfs", "debugfs",
      "tracefs", "pstore", "bpf", "mqueue", "hugetlbfs", "configfs", "fusectl", "autofs", "rpc_pipefs",
      "binfmt_misc", "efivarfs", "nsfs", "ramfs", "selinuxfs", "nfsd", "aufs",
      // network and cluster file systems
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "glusterfs", "lustre", "gfs2", "ocfs2", "afs",
      "virtiofs", "sshfs", "davfs", "ncpfs", "coda", "beegfs", "gpfs"};
  // The set is matched exactly; the prefixes add subtypes such as "fuse.sshfs", and "fuseblk" with
  // them.
  return kSkipped.contains(type) || type.starts_with("fuse") || type.starts_with("nfs");
}

// The block device a mount sits on: its own number, or for file systems that
// show an anonymous device (btrfs) the number of its source device node.
std::optional<std::pair<unsigned, unsigned>> BlockDevice(const std::string& root, const Mount& m) {
  // Major number 0 marks an anonymous device, one that no disk stands behind.
  if (m.major != 0) return std::pair{m.major, m.minor};
  if (!m.source.starts_with("/dev/")) return std::nullopt;
  struct stat st{};
  if (::stat(Under(root, m.source).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return std::pair{major(st.st_rdev), minor(st.st_rdev)};
}

std::optional<std::string> SysBlockDir(const std::string& root, std::pair<unsigned, unsigned> dev) {
  // /sys/dev/block holds one link per device number, so 8:2 leads straight to the partition's
  // folder in the device tree.
  return Canonical(Under(root, "/sys/dev/block/" + std::to_string(dev.first) + ":" + std::to_string(dev.second)));
}

bool IsPciAddress(std::string_view c) {
  // DDDD:BB:SS.F in hexadecimal
  if (c.size() != 12 || c[4] != ':' || c[7] != ':' || c[10] != '.') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11})
    if (!std::isxdigit(static_cast<unsigned char>(c[i]))) return false;
  return true;
}

// H:C:T:L of a SCSI device.
std::optional<std::vector<int64_t>> ScsiAddress(std::string_view c) {
  // "2:0:1:3" gives 2, 0, 1, 3. A component such as "target2:0:1" fails at its first part, and one
  // with more or fewer than four numbers is turned down at the end.
  std::vector<int64_t> parts;
  while (true) {
    size_t colon = c.find(':');
    auto n = ParseNumber<int64_t>(c.substr(0, colon));
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (colon == std::string_view::npos) break;
    c.remove_prefix(colon + 1);
  }
  if (parts.size() != 4) return std::nullopt;
  return parts;
}

// A disk's serial. Reading it asks the device itself (virtio-blk queues the
// request behind the disk's I/O), so it is kept per disk folder; a disk
// removed and added again under the same name has a new folder inode.
std::optional<std::string> DiskSerial(const std::string& diskDir) {
  static std::mutex mu;
  static std::map<std::string, std::pair<ino_t, std::optional<std::string>>> known;
  struct stat st{};
  // The inode read here tells a disk folder from a later one of the same name. It is checked on
  // each call, so a replaced disk never gets the old serial while its folder's inode differs.
  if (::stat(diskDir.c_str(), &st) != 0) return std::nullopt;
  // Held while the device is asked, so two callers do not send the same slow request; callers for
  // other disks wait as well.
  std::lock_guard lock(mu);
  if (auto it = known.find(diskDir); it != known.end() && it->second.first == st.st_ino) return it->second.second;
  std::optional<std::string> serial;
  // The first file with any text in it wins, so the order matters.
  for (const char* f : {"/serial", "/device/serial", "/wwid"}) {
    if (auto text = ReadAttr(diskDir + f); text && !text->empty()) {
      serial = *text;
      break;
    }
  }
  // A disk without a serial is remembered too, which saves asking it again.
  known[diskDir] = {st.st_ino, serial};
  return serial;
}

// The address of a physical disk from where its device sits in the tree.
std::optional<DiskAddress> AddressOf(const std::string& diskDir) {
  auto device = Canonical(diskDir + "/device");
  if (!device) return std::nullopt;  // virtual: loop, dm, md, ram, nbd
  DiskAddress a;
  bool virtio = false, ata = false, usb = false, nvme = false, mmc = false, scsi = false;
  // Goes through the path from the root of the tree down to the device. Each PCI address
  // overwrites the one before, so behind a bridge the controller nearest to the disk remains.
  for (const auto& part : fs::path(*device)) {
    std::string c = part.string();
    if (IsPciAddress(c)) {
      auto hex = [&](size_t at, size_t len) { return ParseNumber<int64_t>(std::string_view(c).substr(at, len), 16).value_or(-1); };
      // For 0000:00:1f.2 the four numbers are 0, 0, 31 and 2.
      a.pciController = PciAddress{hex(0, 4), hex(5, 2), hex(8, 2), hex(11, 1)};
    } else if (auto s = ScsiAddress(c)) {
      // The first of the four numbers, the host, is not kept.
      scsi = true;
      a.bus = (*s)[1];
      a.target = (*s)[2];
      a.unit = (*s)[3];
    } else if (c.starts_with("virtio")) {
      virtio = true;
    } else if (c.starts_with("ata")) {
      ata = true;
    } else if (c.starts_with("usb")) {
      usb = true;
    } else if (c.starts_with("nvme")) {
      nvme = true;
    } else if (c.starts_with("mmc")) {
      mmc = true;
    }
  }
  // One path can set several flags, so the more telling one is tested first. USB and ATA disks
  // also carry a SCSI address, and a disk on a virtio SCSI controller is "scsi" rather than
  // "virtio".
  if (usb) a.busType = "usb";
  else if (ata) a.busType = "sata";
  else if (scsi) a.busType = "scsi";
  else if (nvme) a.busType = "nvme";
  else if (mmc) a.busType = "mmc";
  else if (virtio) a.busType = "virtio";
  a.serial = DiskSerial(diskDir);
  a.dev = "/dev/" + BaseName(diskDir);
  return a;
}

// The whole disks under a block device: a partition's disk, the slaves of a
// device-mapper or RAID device, followed down.
// layered tells whether any device on the way has slaves.
void PhysicalDisks(const std::string& dir, std::vector<std::string>& out, bool& layered, int depth = 0) {
  // Ends the recursion even if the links should lead in a circle.
  if (depth > 16) return;
  // Slaves are looked at before the partition test, so a stacked device is replaced by what it is
  // built on and is never listed itself.
  auto slaves = ListDir(dir + "/slaves");
  if (!slaves.empty()) {
    layered = true;
    for (const auto& s : slaves)
      if (auto d = Canonical(dir + "/slaves/" + s)) PhysicalDisks(*d, out, layered, depth + 1);
    return;
  }
  if (Exists(dir + "/partition")) {
    // A partition's folder lies inside its disk's folder. The parent is examined in turn, since
    // that disk may be a RAID device with slaves of its own.
    PhysicalDisks(fs::path(dir).parent_path().string(), out, layered, depth + 1);
    return;
  }
  // A volume over sda2 and sda3 reaches sda twice, and it is listed once.
  if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
}

std::optional<uint64_t> U64(std::string_view s) { return ParseNumber<uint64_t>(s); }

std::string MacText(const std::string& raw) {
  std::string mac = raw;
  for (char& ch : mac) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return mac;
}

}  // namespace

bool Serves(GuestFacility) { return true; }

// The kernel fields come from uname and so describe the running kernel whatever root is. Without
// an os-release file they are all that is filled in, and that is no error.
OsInfo ReadOsInfo(const std::string& root) {
  OsInfo info;
  struct utsname u{};
  if (::uname(&u) == 0) {
    info.kernelRelease = u.release;
    info.kernelVersion = u.version;
    info.machine = u.machine;
  }
  // os-release(5): the second place is read only when the first is missing.
  auto text = ReadFact(Under(root, "/etc/os-release"));
  if (!text) text = ReadFact(Under(root, "/usr/lib/os-release"));
  if (!text) return info;
  auto m = ParseOsRelease(*text);
  info.id = NonEmpty(m, "ID");
  info.name = NonEmpty(m, "NAME");
  info.prettyName = NonEmpty(m, "PRETTY_NAME");
  info.version = NonEmpty(m, "VERSION");
  info.versionId = NonEmpty(m, "VERSION_ID");
  info.variant = NonEmpty(m, "VARIANT");
  info.variantId = NonEmpty(m, "VARIANT_ID");
  return info;
}

std::expected<std::string, agent::Error> HostName() {
  // Zeroed and filled to one byte less than its size, so the text is terminated even if the name
  // was cut off.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::unexpected(SysError("gethostname", errno));
  return std::string(buf);
}

// tzset runs first because localtime_r need not look at the time zone settings again. The offset
// counts seconds east of UTC, 3600 for UTC+1, and includes daylight saving time if it is in force
// now.
TimeZone LocalTimeZone() {
  ::tzset();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  TimeZone tz;
  if (!::localtime_r(&now, &tm)) return tz;
  tz.offset = tm.tm_gmtoff;
  if (tm.tm_zone && *tm.tm_zone) tz.zone = tm.tm_zone;
  return tz;
}

std::expected<std::vector<LoggedInUser>, agent::Error> LoggedInUsers(const std::string& root) {
  std::vector<LoggedInUser> users;
  auto text = ReadFact(Under(root, "/var/run/utmp"));
  if (!text) text = ReadFact(Under(root, "/run/utmp"));
  if (!text) return users;  // no login records kept here
  // The file is a plain row of fixed-size records; an incomplete one at the end is ignored.
  for (size_t at = 0; at + sizeof(utmpx) <= text->size(); at += sizeof(utmpx)) {
    utmpx rec;
    // Copied out because the bytes in a string need not be aligned for the struct.
    std::memcpy(&rec, text->data() + at, sizeof rec);
    if (rec.ut_type != USER_PROCESS) continue;
    // A name that fills the whole field has no terminating NUL, hence the bounded length.
    std::string name(rec.ut_user, ::strnlen(rec.ut_user, sizeof rec.ut_user));
    if (name.empty()) continue;
    double t = static_cast<double>(rec.ut_tv.tv_sec) + static_cast<double>(rec.ut_tv.tv_usec) / 1e6;
    // A user with several sessions appears once, with the earliest login. Entries stay in the
    // order in which the names first occur.
    auto it = std::find_if(users.begin(), users.end(), [&](const LoggedInUser& u) { return u.user == name; });
    if (it == users.end()) users.push_back({name, t});
    else it->loginTime = std::min(it->loginTime, t);
  }
  return users;
}

namespace {

std::vector<Mount> ParseMountInfo(std::string_view text) {
  std::vector<Mount> mounts;
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    auto sep = std::find(f.begin(), f.end(), std::string_view("-"));
    // There must be six fields before the lone "-" and at least type and source after it. The
    // number of optional fields in front of the "-" varies, so what follows is addressed from sep
    // and not by a fixed index.
    if (f.size() < 6 || sep == f.end() || f.end() - sep < 3 || sep - f.begin() < 6) return;
    Mount m;
    size_t colon = f[2].find(':');
    auto maj = ParseNumber<unsigned>(f[2].substr(0, colon));
    auto min = colon == std::string_view::npos ? std::nullopt : ParseNumber<unsigned>(f[2].substr(colon + 1));
    // In "29 1 8:2 / /home rw shared:1 - ext4 /dev/sda2 rw" the third field gives major 8 and
    // minor 2. A line whose numbers do not parse is dropped.
    if (!maj || !min) return;
    m.major = *maj;
    m.minor = *min;
    m.mountPoint = Unescape(f[4]);
    m.fsType = Unescape(sep[1]);
    m.source = Unescape(sep[2]);
    // Read-only can be set for this mount alone or for the file system under it; either one
    // counts.
    m.readOnly = HasOption(f[5], "ro") || (f.end() - sep > 3 && HasOption(sep[3], "ro"));
    mounts.push_back(std::move(m));
  });
  return mounts;
}

// The running system's mount table, parsed again only after the kernel says
// it changed (POLLPRI on the open table): the kernel builds the text afresh
// on every read, which costs more than the rest of guest-get-fsinfo.
class RunningMountTable {
 public:
  // generation, when given, tells which parse of the table the answer is.
  std::expected<std::vector<Mount>, agent::Error> Get(uint64_t* generation = nullptr) {
    std::lock_guard lock(mu_);
    // Set for the case where the kept table is still good; a new parse below overwrites it. The
    // count starts at 0 and the first parse makes it 1.
    if (generation) *generation = generation_;
    if (fd_ >= 0) {
      pollfd p{fd_, POLLPRI, 0};
      // A timeout of 0 only asks. No event means that the table is unchanged, and the caller gets
      // a copy that it can keep after the lock is released.
      if (::poll(&p, 1, 0) == 0) return mounts_;
    } else {
      fd_ = ::open(kPath, O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return std::unexpected(PathError("open", kPath, errno));
    }
    std::string text;
    char buf[65536];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        // Saved before close can change errno. With fd_ back at -1 the next call opens and reads
        // the table afresh, and does not poll and return the old mounts.
        int err = errno;
        ::close(std::exchange(fd_, -1));
        return std::unexpected(PathError("read", kPath, err));
      }
      text.append(buf, static_cast<size_t>(n));
    }
    mounts_ = ParseMountInfo(text);
    if (generation) *generation = ++generation_;
    return mounts_;
  }

 private:
  static constexpr const char* kPath = "/proc/self/mountinfo";
  std::mutex mu_;
  int fd_ = -1;
  std::vector<Mount> mounts_;
  uint64_t generation_ = 0;
};

RunningMountTable& RunningMounts() {
  static RunningMountTable table;
  return table;
}

bool IsRunningRoot(const std::string& root) { return root.empty() || root == "/"; }

// The block device side of a mount: its sysfs name and the disks under it.
struct DiskSide {
  std::string name;
  std::vector<DiskAddress> disks;
  bool layered = false;  // on device-mapper or RAID, whose slaves can change while mounted
};

// Leads from the mount to its device number, on to the sysfs folder and down to the physical
// disks. nullopt means that no block device was found; an existing device whose disks are all
// virtual gives a side with an empty disk list.
std::optional<DiskSide> DiskSideOf(const std::string& root, const Mount& m) {
  auto dev = BlockDevice(root, m);
  if (!dev) return std::nullopt;
  auto dir = SysBlockDir(root, *dev);
  if (!dir) return std::nullopt;
  DiskSide side;
  side.name = BaseName(*dir);
  std::vector<std::string> disks;
  PhysicalDisks(*dir, disks, side.layered);
  for (const auto& d : disks)
    if (auto a = AddressOf(d)) side.disks.push_back(std::move(*a));
  return side;
}

// The disk side of each mount of the running table, kept until the table
// changes: a mounted device stays the device it is, on the same disks, unless
// it is layered (those are looked at again on every request).
class DiskSides {
 public:
  std::optional<DiskSide> Get(uint64_t generation, size_t index, const Mount& m) {
    {
      std::lock_guard lock(mu_);
      // Entries are keyed by position in the table, and positions shift when a mount comes or
      // goes. One parse's entries must therefore not answer for another.
      if (generation != generation_) {
        generation_ = generation;
        known_.clear();
      }
      // The stored value may itself be nullopt: that a mount has no block device is remembered as
      // well.
      if (auto it = known_.find(index); it != known_.end()) return it->second;
    }
    // Worked out without the lock, as it reads sysfs and perhaps the disk itself. Two callers may
    // do the same work at once and then store equal results.
    auto side = DiskSideOf("/", m);
    if (side && side->layered) return side;
    std::lock_guard lock(mu_);
    // Another caller may have moved on to a different generation meanwhile; this result would then
    // be filed under a wrong position, so it is only returned.
    if (generation == generation_) known_[index] = side;
    return side;
  }

 private:
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::map<size_t, std::optional<DiskSide>> known_;
};

}  // namespace

std::expected<std::vector<Mount>, agent::Error> ReadMounts(const std::string& root) {
  if (IsRunningRoot(root)) return RunningMounts().Get();
  auto text = ReadFact(Under(root, "/proc/self/mountinfo"));
  if (!text) return std::unexpected(text.error());
  return ParseMountInfo(*text);
}

// Gives "major:minor", such as "8:2", for a mount on a block device that sysfs knows, and nullopt
// for the rest.
std::optional<std::string> LocalBlockDevice(const std::string& root, const Mount& mount) {
  if (IsSkippedFsType(mount.fsType)) return std::nullopt;
  auto dev = BlockDevice(root, mount);
  if (!dev || !SysBlockDir(root, *dev)) return std::nullopt;
  return std::to_string(dev->first) + ":" + std::to_string(dev->second);
}

std::expected<std::vector<FsInfo>, agent::Error> ReadFsInfo(const std::string& root) {
  const bool running = IsRunningRoot(root);
  uint64_t generation = 0;
  auto mounts = running ? RunningMounts().Get(&generation) : ReadMounts(root);
  if (!mounts) return std::unexpected(mounts.error());
  // Shared by all calls but used for the running system only, since its entries are worked out
  // under "/".
  static DiskSides sides;
  std::vector<FsInfo> out;
  for (size_t i = 0; i < mounts->size(); ++i) {
    const Mount& m = (*mounts)[i];
    if (IsSkippedFsType(m.fsType)) continue;
    auto side = running ? sides.Get(generation, i, m) : DiskSideOf(root, m);
    if (!side) continue;
    FsInfo info;
    info.name = std::move(side->name);
    info.mountPoint = m.mountPoint;
    info.type = m.fsType;
    struct statvfs sv{};
    if (::statvfs(m.mountPoint.c_str(), &sv) == 0) {
      // With 1000 blocks of 4096 bytes, 300 free and 250 of those open to ordinary users, used is
      // 700 blocks, totalBytes 950 and totalBytesPrivileged 1000. The totals differ by the blocks
      // kept for root.
      uint64_t used = (static_cast<uint64_t>(sv.f_blocks) - sv.f_bfree) * sv.f_frsize;
      info.usedBytes = used;
      info.totalBytes = used + static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
      info.totalBytesPrivileged = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
    }
    info.disks = std::move(side->disks);
    out.push_back(std::move(info));
  }
  return out;
}

// Each whole disk comes directly before its partitions, and a device that disappears meanwhile is
// left out.
std::expected<std::vector<DiskInfo>, agent::Error> ReadDisks(const std::string& root) {
  std::string sysBlock = Under(root, "/sys/block");
  if (!Exists(sysBlock)) return std::unexpected(PathError("open", sysBlock, ENOENT));
  std::vector<DiskInfo> out;
  for (const auto& name : ListDir(sysBlock)) {
    auto dir = Canonical(sysBlock + "/" + name);
    if (!dir) continue;
    auto size = ReadAttr(*dir + "/size");
    // A device of size 0 has nothing behind it, like a loop device without a file; a size that
    // does not parse is treated the same.
    if (!size || U64(*size).value_or(0) == 0) continue;
    DiskInfo disk;
    disk.name = "/dev/" + name;
    for (const auto& s : ListDir(*dir + "/slaves")) disk.dependencies.push_back("/dev/" + s);
    if (auto alias = ReadAttr(*dir + "/dm/name"); alias && !alias->empty()) disk.alias = *alias;
    disk.address = AddressOf(*dir);
    std::vector<DiskInfo> parts;
    for (const auto& p : ListDir(*dir))
      if (Exists(*dir + "/" + p + "/partition"))
        parts.push_back(DiskInfo{"/dev/" + p, true, {disk.name}, std::nullopt, std::nullopt});
    out.push_back(std::move(disk));
    for (auto& p : parts) out.push_back(std::move(p));
  }
  return out;
}

std::expected<std::vector<NetInterface>, agent::Error> ReadNetInterfaces(const std::string& root) {
  // The kernel's own view belongs to the running system only.
  if (IsRunningRoot(root)) return ReadRunningNetInterfaces();
  // Every interface with its 64-bit counters in one read, in the kernel's order.
  auto dev = ReadFact(Under(root, "/proc/net/dev"));
  if (!dev) return std::unexpected(dev.error());
  std::vector<NetInterface> out;
  ForEachLine(*dev, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two heading lines
    auto f = Fields(line.substr(colon + 1));
    NetInterface nic;
    nic.name = Trim(line.substr(0, colon));
    // receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes packets errs drop ...
    static constexpr size_t kColumns[] = {0, 1, 2, 3, 8, 9, 10, 11};
    uint64_t v[8];
    // Twelve fields reach up to column 11, the last one used. v is read only if all eight numbers
    // parsed; otherwise the interface is listed without counters.
    bool all = f.size() >= 12;
    for (size_t i = 0; i < 8 && all; ++i) {
      auto n = U64(f[kColumns[i]]);
      all = n.has_value();
      if (n) v[i] = *n;
    }
    if (all) nic.stats = InterfaceStats{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    if (auto mac = ReadAttr(Under(root, "/sys/class/net/" + nic.name + "/address")); mac && !mac->empty())
      nic.hardwareAddress = MacText(*mac);
    out.push_back(std::move(nic));
  });
  return out;
}

std::expected<std::vector<LogicalCpu>, agent::Error> ReadVcpus(const std::string& root) {
  std::string base = Under(root, "/sys/devices/system/cpu");
  if (!Exists(base)) return std::unexpected(PathError("open", base, ENOENT));
  std::vector<LogicalCpu> cpus;
  for (const auto& name : ListDir(base)) {
    if (!name.starts_with("cpu")) continue;
    // Also sorts out neighbours such as cpufreq and cpuidle, whose rest is no number.
    auto id = ParseNumber<int64_t>(std::string_view(name).substr(3));
    if (!id) continue;
    LogicalCpu cpu{*id, true, false};
    // A CPU without the file (cpu0, mostly) cannot be taken off line.
    if (auto online = ReadAttr(base + "/" + name + "/online")) {
      cpu.online = *online != "0";
      cpu.canOffline = true;
    }
    cpus.push_back(cpu);
  }
  // By name cpu10 comes before cpu2, so the list is put into numeric order.
  std::sort(cpus.begin(), cpus.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return cpus;
}

// Asking for the state a CPU is already in succeeds without a write. One that has no "online" file
// is always on, so only taking it offline is an error.
agent::Error SetVcpuOnline(const std::string& root, int64_t id, bool online) {
  std::string dir = Under(root, "/sys/devices/system/cpu/cpu" + std::to_string(id));
  if (id < 0 || !Exists(dir)) return agent::Errorf("logical-id %v is not a CPU of this guest", id);
  std::string file = dir + "/online";
  auto now = ReadAttr(file);
  if (!now) {
    if (online) return agent::Error();
    return agent::Errorf("logical-id %v cannot be taken offline", id);
  }
  if ((*now != "0") == online) return agent::Error();
  return IoU().WriteFile(file, online ? "1" : "0", 0644).AsError();
}

std::expected<LoadAverage, agent::Error> ReadLoad(const std::string& root) {
  auto text = ReadFact(Under(root, "/proc/loadavg"));
  if (!text) return std::unexpected(text.error());
  auto f = Fields(*text);
  LoadAverage load;
  double* dest[] = {&load.load1m, &load.load5m, &load.load15m};
  for (size_t i = 0; i < 3; ++i) {
    auto v = i < f.size() ? ParseNumber<double>(f[i]) : std::nullopt;
    // Unlike the table readers, this one fails on bad text, since a partial load average would be
    // of no use. Fields after the third are ignored.
    if (!v) return std::unexpected(agent::Error("unexpected contents of /proc/loadavg"));
    *dest[i] = *v;
  }
  return load;
}

std::expected<std::vector<CpuStats>, agent::Error> ReadCpuStats(const std::string& root) {
  auto text = ReadFact(Under(root, "/proc/stat"));
  if (!text) return std::unexpected(text.error());
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  // Splits off whole seconds first, because ticks * 1000 could overflow. At 100 ticks a second,
  // 12345 ticks give 123 * 1000 + 45 * 1000 / 100 = 123450 ms.
  auto ms = [hz](uint64_t ticks) { return ticks / static_cast<uint64_t>(hz) * 1000 + ticks % static_cast<uint64_t>(hz) * 1000 / static_cast<uint64_t>(hz); };
  std::vector<CpuStats> out;
  ForEachLine(*text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 5 || !f[0].starts_with("cpu")) return;
    auto id = ParseNumber<int64_t>(f[0].substr(3));
    if (!id) return;  // the "cpu" total line
    std::vector<uint64_t> v;
    for (size_t i = 1; i < f.size(); ++i) {
      auto n = U64(f[i]);
      if (!n) break;
      v.push_back(ms(*n));
    }
    if (v.size() < 4) return;
    CpuStats s{*id, v[0], v[1], v[2], v[3]};
    std::optional<uint64_t>* opt[] = {&s.iowait, &s.irq, &s.softirq, &s.steal, &s.guest, &s.guestnice};
    // The columns after the first four were added to the kernel over time. Those present are
    // filled in order, the others stay empty, and any beyond the sixth are ignored.
    for (size_t i = 4; i < v.size() && i - 4 < std::size(opt); ++i) *opt[i - 4] = v[i];
    out.push_back(s);
  });
  return out;
}

std::expected<std::vector<DiskStats>, agent::Error> ReadDiskStats(const std::string& root) {
  auto text = ReadFact(Under(root, "/proc/diskstats"));
  if (!text) return std::unexpected(text.error());
  std::vector<DiskStats> out;
  ForEachLine(*text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 4) return;
    auto maj = U64(f[0]), min = U64(f[1]);
    if (!maj || !min) return;
    DiskStats d{std::string(f[2]), *maj, *min, {}};
    // The number of counters depends on the kernel, so as many as the line holds are taken, up to
    // the first that is no number.
    for (size_t i = 3; i < f.size(); ++i) {
      auto n = U64(f[i]);
      if (!n) break;
      d.counters.push_back(*n);
    }
    out.push_back(std::move(d));
  });
  return out;
}

}  // namespace platform
