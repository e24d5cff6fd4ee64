// No freeze or trim on Windows yet (that needs a volume shadow copy design):
// the commands are not registered, and this answers any call that comes.
#include "platform/fs_control.h"

#include <cerrno>

namespace platform {
namespace {

class NoFsControl final : public FsControl {
 public:
  int Freeze(const std::string&) override { return ENOSYS; }
  int Thaw(const std::string&) override { return ENOSYS; }
  TrimResult Trim(const std::string&, uint64_t) override { return {.err = ENOSYS}; }
};

}  // namespace

FsControl& SystemFsControl() {
  static NoFsControl control;
  return control;
}

}  // namespace platform
