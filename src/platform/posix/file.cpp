#include "platform/file.h"

#include <unistd.h>

namespace platform {

void File::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
