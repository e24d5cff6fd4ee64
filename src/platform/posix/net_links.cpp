/*
 * Reads links, addresses and counters from the kernel over rtnetlink and joins them into one
 * interface list. Get works under mu_ with two sockets: watch_ receives change notifications,
 * query_ carries the dumps. After a notification, or when the kept tables are not known to be
 * current, Refresh dumps links and then addresses into links_ and addresses_; otherwise ReadStats
 * renews just the counters. Answer builds the result from those two tables. Changed and Dump both
 * receive into buf_, so a message must be used up before the next receive.
 */
#include "platform/posix/net_links.h"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/file.h"

namespace platform {
namespace {

// Dump replies come in parts of at most 32 KiB.
constexpr size_t kReceiveBuffer = 32 * 1024;

// Gives an invalid File when the socket cannot be made or bound, and Get then builds its error
// from errno. groups is the mask of multicast groups to join; 0 joins none.
File RouteSocket(int flags, uint32_t groups) {
  File sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | flags, NETLINK_ROUTE), "rtnetlink");
  if (!sock.valid()) return sock;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return File();
  return sock;
}

// Header and body lie back to back, as the kernel expects, so the whole object is sent as it is:
// with an ifaddrmsg that is 16 + 8 = 24 bytes.
template <class Body>
struct DumpRequest {
  nlmsghdr header;
  Body body;
};

// One dump: the request, then every reply message of it handed to each.
// interrupted says whether the kernel saw the table change while dumping.
// 0, or the error number of the failure.
template <class Body, class Each>
int Dump(int fd, uint16_t type, const Body& body, uint32_t seq, std::vector<char>& buf, bool& interrupted,
         Each&& each) {
  DumpRequest<Body> req{};
  req.header.nlmsg_len = sizeof req;
  req.header.nlmsg_type = type;
  req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.header.nlmsg_seq = seq;
  req.body = body;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) >= 0) break;
    if (errno != EINTR) return errno;
  }
  for (;;) {
    // MSG_TRUNC makes recv return the full length of a message that did not fit, so a cut-off part
    // fails below instead of being parsed by halves.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (static_cast<size_t>(n) > buf.size()) return EMSGSIZE;
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != seq) continue;  // left over from an earlier request
      if (h->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      // The end of the dump may carry a negative error number: -22 comes back as 22.
      if (h->nlmsg_type == NLMSG_DONE) {
        int err = 0;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof err)) std::memcpy(&err, NLMSG_DATA(h), sizeof err);
        return err < 0 ? -err : 0;
      }
      // Error number 0 is an acknowledgement, not a failure, so the dump goes on.
      if (h->nlmsg_type == NLMSG_ERROR) {
        nlmsgerr e{};
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof e)) std::memcpy(&e, NLMSG_DATA(h), sizeof e);
        if (e.error != 0) return -e.error;
        continue;
      }
      // h points into buf, which the next recv overwrites: each has to copy what it keeps.
      each(h);
    }
  }
}

// Walks the attributes that follow a message's fixed part.
template <class Each>
void ForEachAttribute(const nlmsghdr* h, size_t fixed, Each&& each) {
  // Without this test the unsigned len below would wrap round on a message shorter than its fixed
  // part.
  if (h->nlmsg_len < NLMSG_LENGTH(fixed)) return;
  auto* rta = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(NLMSG_DATA(h)) + NLMSG_ALIGN(fixed));
  unsigned len = h->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(fixed));
  for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) each(rta->rta_type, RTA_DATA(rta), RTA_PAYLOAD(rta));
}

// Stops at the first NUL or at len, so a name is read correctly with or without its terminator.
std::string AttributeText(const void* data, size_t len) {
  const char* s = static_cast<const char*>(data);
  return std::string(s, strnlen(s, len));
}

// The columns /proc/net/dev shows, from the kernel's 64-bit counters (its
// receive drops count the missed packets too).
InterfaceStats StatsOf(const void* data, size_t len) {
  rtnl_link_stats64 s{};
  // Copies what both sides have: a shorter structure from an older kernel leaves the later
  // counters at 0, and extra fields of a newer one are cut off.
  std::memcpy(&s, data, std::min(len, sizeof s));
  return InterfaceStats{s.rx_bytes, s.rx_packets, s.rx_errors, s.rx_dropped + s.rx_missed_errors,
                        s.tx_bytes, s.tx_packets, s.tx_errors, s.tx_dropped};
}

// Lower-case bytes joined by colons; at most 8 bytes, as a link-layer
// address of the socket interface holds.
std::string MacOf(const void* data, size_t len) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string mac;
  for (size_t i = 0; i < len && i < 8; ++i) {
    // Room for a colon, two digits and the NUL. The bytes 0x52 0x54 0x00 add "52", ":54" and
    // ":00".
    char hex[4];
    std::snprintf(hex, sizeof hex, i ? ":%02x" : "%02x", bytes[i]);
    mac += hex;
  }
  return mac;
}

}  // namespace

std::expected<std::vector<NetInterface>, base::Error> KernelInterfaces::Get() {
  std::lock_guard lock(mu_);
  if (buf_.empty()) buf_.resize(kReceiveBuffer);
  // Subscribed before the first dump, so no change after it goes unseen.
  if (!watch_.valid()) {
    watch_ = RouteSocket(SOCK_NONBLOCK, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
    if (!watch_.valid()) return std::unexpected(SysError("rtnetlink socket", errno));
    fresh_ = false;
  }
  if (!query_.valid()) {
    query_ = RouteSocket(0, 0);
    if (!query_.valid()) return std::unexpected(SysError("rtnetlink socket", errno));
    // The kernel answers a dump at once; this only bounds a broken one.
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(query_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  bool refreshed = false;
  // Changed stands first so that it drains the socket even when a refresh is due anyway;
  // notifications left there would force another refresh on the next call.
  if (Changed() || !fresh_ || !statsDump_) {
    if (base::Error e = Refresh()) return Failed(e);
    refreshed = true;
  }
  if (!refreshed) {
    if (base::Error e = ReadStats()) {
      if (statsDump_) return Failed(e);
      // A kernel without the statistics dump: the link dump carries them.
      if (base::Error e2 = Refresh()) return Failed(e2);
    }
  }
  return Answer();
}

std::expected<std::vector<NetInterface>, base::Error> KernelInterfaces::Failed(const base::Error& e) {
  // A dump cut short leaves parts in the socket: start afresh next time.
  query_.Reset();
  // Refresh empties the tables before it dumps, so after a failure they may be half filled.
  fresh_ = false;
  return std::unexpected(e);
}

// Drains the change notifications; true when there was any.
bool KernelInterfaces::Changed() {
  bool changed = false;
  for (;;) {
    ssize_t n = ::recv(watch_.fd(), buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (n > 0) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
    // ENOBUFS: notifications were lost; anything else: the socket is no good.
    if (!(n < 0 && errno == ENOBUFS)) watch_.Reset();
    // What was lost is unknown, so it counts as a change. After a Reset the next Get subscribes
    // anew and dumps again.
    return true;
  }
}

// Links are dumped first, because an address without a label takes its name from links_. If the
// kernel reports a change during either dump, both are repeated, up to three rounds in all. After
// the third the tables are used as they are, but fresh_ stays false, so the next Get dumps again.
base::Error KernelInterfaces::Refresh() {
  for (int attempt = 0;; ++attempt) {
    bool interrupted = false;
    links_.clear();
    addresses_.clear();
    ifinfomsg linkReq{};
    linkReq.ifi_family = AF_UNSPEC;
    int e = Dump(query_.fd(), RTM_GETLINK, linkReq, ++seq_, buf_, interrupted, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
      Link link;
      link.index = static_cast<const ifinfomsg*>(NLMSG_DATA(h))->ifi_index;
      ForEachAttribute(h, sizeof(ifinfomsg), [&](unsigned short type, const void* data, size_t len) {
        if (type == IFLA_IFNAME)
          link.name = AttributeText(data, len);
        else if (type == IFLA_ADDRESS && len > 0)
          link.mac = MacOf(data, len);
        else if (type == IFLA_STATS64)
          link.stats = StatsOf(data, len);
      });
      if (!link.name.empty()) links_.push_back(std::move(link));
    });
    if (e) return SysError("rtnetlink link dump", e);
    ifaddrmsg addrReq{};
    addrReq.ifa_family = AF_UNSPEC;
    e = Dump(query_.fd(), RTM_GETADDR, addrReq, ++seq_, buf_, interrupted, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
      const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return;
      const void *address = nullptr, *local = nullptr;
      std::string label;
      // The number of bytes inet_ntop reads for the family. Shorter attributes are ignored, so it
      // cannot read past their end.
      size_t want = ifa->ifa_family == AF_INET ? 4 : 16;
      ForEachAttribute(h, sizeof(ifaddrmsg), [&](unsigned short type, const void* data, size_t len) {
        if (type == IFA_ADDRESS && len >= want)
          address = data;
        else if (type == IFA_LOCAL && len >= want)
          local = data;
        else if (type == IFA_LABEL && ifa->ifa_family == AF_INET)
          label = AttributeText(data, len);
      });
      // On a point-to-point link IFA_ADDRESS is the peer; ours is IFA_LOCAL.
      const void* ours = local ? local : address;
      char text[INET6_ADDRSTRLEN] = {};
      if (!ours || !::inet_ntop(ifa->ifa_family, ours, text, sizeof text)) return;
      if (label.empty()) {
        auto link = std::find_if(links_.begin(), links_.end(),
                                 [&](const Link& l) { return l.index == static_cast<int>(ifa->ifa_index); });
        if (link == links_.end()) return;
        label = link->name;
      }
      IpAddress ip;
      ip.ipv6 = ifa->ifa_family == AF_INET6;
      ip.address = text;
      ip.prefix = std::min<int>(ifa->ifa_prefixlen, ip.ipv6 ? 128 : 32);
      addresses_.emplace_back(std::move(label), std::move(ip));
    });
    if (e) return SysError("rtnetlink address dump", e);
    fresh_ = !interrupted;
    if (fresh_ || attempt == 2) return {};
  }
}

// Renews the counters in links_, matched by interface index. They are cleared first, so a link
// missing from the reply has no counters rather than old ones.
base::Error KernelInterfaces::ReadStats() {
  if_stats_msg req{};
  req.family = AF_UNSPEC;
  req.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
  bool interrupted = false;
  for (Link& l : links_) l.stats.reset();
  int e = Dump(query_.fd(), RTM_GETSTATS, req, ++seq_, buf_, interrupted, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWSTATS || h->nlmsg_len < NLMSG_LENGTH(sizeof(if_stats_msg))) return;
    int index = static_cast<int>(static_cast<const if_stats_msg*>(NLMSG_DATA(h))->ifindex);
    auto link = std::find_if(links_.begin(), links_.end(), [&](const Link& l) { return l.index == index; });
    if (link == links_.end()) return;
    ForEachAttribute(h, sizeof(if_stats_msg), [&](unsigned short type, const void* data, size_t len) {
      if (type == IFLA_STATS_LINK_64) link->stats = StatsOf(data, len);
    });
  });
  // Either error is taken to mean that the kernel lacks this dump. The flag is not set again, so
  // from now on Get refreshes on every call.
  if (e == EOPNOTSUPP || e == EINVAL) statsDump_ = false;
  return e ? SysError("rtnetlink statistics dump", e) : base::Error();
}

// Joins by name. With a link eth0 and addresses under "eth0" and "eth0:1", the first address goes
// to the existing entry and the second appends a new one, which later addresses with that label
// reuse.
std::vector<NetInterface> KernelInterfaces::Answer() const {
  std::vector<NetInterface> out;
  out.reserve(links_.size());
  for (const Link& l : links_) out.push_back(NetInterface{l.name, l.mac, {}, l.stats});
  for (const auto& [name, ip] : addresses_) {
    auto it = std::find_if(out.begin(), out.end(), [&](const NetInterface& n) { return n.name == name; });
    if (it == out.end()) it = out.insert(out.end(), NetInterface{name, std::nullopt, {}, std::nullopt});
    it->addresses.push_back(ip);
  }
  return out;
}

}  // namespace platform
