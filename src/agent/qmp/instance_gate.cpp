#include "agent/qmp/server.h"

namespace agent::qmp {

// Until the metadata client lands every instance may be served.
Error PassInstanceGate(log::T&) { return Error(); }

}  // namespace agent::qmp
