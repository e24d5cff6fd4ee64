// The record of one program started by guest-exec.
#pragma once

namespace agent::qmp {

struct GuestExecInfo {};

}  // namespace agent::qmp
