// The users logged in, from the login records.
#include <utmpx.h>

#include <algorithm>
#include <cstring>

#include "platform/guest_info.h"
#include "platform/posix/fact_files.h"

namespace platform {

using facts::ReadFact;
using facts::Under;

// Gives one entry per user name, with the earliest login time among that user's records. Failing
// to read both places gives an empty list, not an error.
std::expected<std::vector<LoggedInUser>, base::Error> GuestFacts::LoggedInUsers() {
  std::vector<LoggedInUser> users;
  auto text = ReadFact(Under(root_, "/var/run/utmp"));
  if (!text) text = ReadFact(Under(root_, "/run/utmp"));
  if (!text) return users;  // no login records kept here
  for (size_t at = 0; at + sizeof(utmpx) <= text->size(); at += sizeof(utmpx)) {
    utmpx rec;
    // Copied out because the text buffer need not be aligned for utmpx.
    std::memcpy(&rec, text->data() + at, sizeof rec);
    if (rec.ut_type != USER_PROCESS) continue;
    // A name that fills ut_user has no terminating null, so the field's size bounds the length.
    std::string name(rec.ut_user, ::strnlen(rec.ut_user, sizeof rec.ut_user));
    if (name.empty()) continue;
    double t = static_cast<double>(rec.ut_tv.tv_sec) + static_cast<double>(rec.ut_tv.tv_usec) / 1e6;
    auto it = std::find_if(users.begin(), users.end(), [&](const LoggedInUser& u) { return u.user == name; });
    if (it == users.end()) users.push_back({name, t});
    else it->loginTime = std::min(it->loginTime, t);
  }
  return users;
}

}  // namespace platform
