// No freeze or trim on Windows yet (that needs a volume shadow copy design):
// the commands are not registered, and this answers any call that comes.
#include "platform/fs_control.h"

#include "platform/errors.h"
#include "platform/windows/win.h"

namespace platform {
namespace {

class NoFsControl final : public FsControl {
 public:
  base::Error Freeze(const std::string& mountPoint) override {
    return PathError("freeze", mountPoint, ERROR_NOT_SUPPORTED);
  }
  base::Error Thaw(const std::string& mountPoint) override {
    return PathError("thaw", mountPoint, ERROR_NOT_SUPPORTED);
  }
  std::expected<Trimmed, base::Error> Trim(const std::string& mountPoint, uint64_t) override {
    return std::unexpected(PathError("trim", mountPoint, ERROR_NOT_SUPPORTED));
  }
};

}  // namespace

FsControl& SystemFsControl() {
  static NoFsControl control;
  return control;
}

}  // namespace platform
