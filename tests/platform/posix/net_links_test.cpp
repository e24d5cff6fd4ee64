#include "platform/posix/net_links.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const platform::NetInterface* Find(const std::vector<platform::NetInterface>& list, const std::string& name) {
  for (const auto& n : list)
    if (n.name == name) return &n;
  return nullptr;
}

// lo's receive and transmit bytes and packets as /proc/net/dev shows them to this thread.
std::vector<uint64_t> ProcCounters() {
  std::ifstream dev("/proc/thread-self/net/dev");
  for (std::string line; std::getline(dev, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::vector<uint64_t> v(16);
    for (auto& x : v) fields >> x;
    return {v[0], v[1], v[8], v[9]};
  }
  return {};
}

// In a network namespace of this thread's own, so nothing of the machine
// changes: the cached names and addresses follow the kernel's change
// announcements, and the counters are read afresh on every call.
TEST(KernelInterfaces, FollowAddressChangesAndReadCountersAfresh) {
  std::thread([] {
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace here: " << std::strerror(errno);
    platform::KernelInterfaces kernel;

    auto down = kernel.Get();
    ASSERT_TRUE(down) << down.error().message();
    const auto* lo = Find(*down, "lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->hardwareAddress, "00:00:00:00:00:00");
    EXPECT_TRUE(lo->addresses.empty());

    // Up, the kernel gives lo its addresses.
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    ifreq req{};
    std::strcpy(req.ifr_name, "lo");
    ASSERT_EQ(::ioctl(sock, SIOCGIFFLAGS, &req), 0);
    req.ifr_flags |= IFF_UP;
    ASSERT_EQ(::ioctl(sock, SIOCSIFFLAGS, &req), 0);
    auto up = kernel.Get();
    ASSERT_TRUE(up) << up.error().message();
    lo = Find(*up, "lo");
    ASSERT_NE(lo, nullptr);
    ASSERT_FALSE(lo->addresses.empty());
    const size_t addresses = lo->addresses.size();
    EXPECT_EQ(lo->addresses[0].address, "127.0.0.1");
    EXPECT_FALSE(lo->addresses[0].ipv6);
    EXPECT_EQ(lo->addresses[0].prefix, 8);

    // One datagram to a socket that takes it (no ICMP answer comes later):
    // both directions count it, as /proc/net/dev shows.
    int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof to;
    ASSERT_EQ(::bind(receiver, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &len), 0);
    ASSERT_EQ(::sendto(sock, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    char got;
    ASSERT_EQ(::recv(receiver, &got, 1, 0), 1);
    ::close(receiver);
    ::close(sock);
    auto counted = kernel.Get();
    ASSERT_TRUE(counted) << counted.error().message();
    lo = Find(*counted, "lo");
    ASSERT_TRUE(lo && lo->stats);
    EXPECT_GE(lo->stats->txPackets, 1u);
    EXPECT_EQ((std::vector<uint64_t>{lo->stats->rxBytes, lo->stats->rxPackets, lo->stats->txBytes,
                                     lo->stats->txPackets}),
              ProcCounters());
    EXPECT_EQ(lo->addresses.size(), addresses);
  }).join();
}

}  // namespace
