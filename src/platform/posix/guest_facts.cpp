/*
 * Constructs GuestFacts with its root and fresh caches, and reports each GuestFacility as served.
 */
#include "platform/posix/guest_facts_caches.h"

#include <utility>

namespace platform {

bool Serves(GuestFacility) { return true; }

GuestFacts::GuestFacts(std::string root) : root_(std::move(root)), caches_(std::make_unique<Caches>()) {}
GuestFacts::~GuestFacts() = default;

}  // namespace platform
