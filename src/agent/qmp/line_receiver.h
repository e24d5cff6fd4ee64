// Cuts the port's byte stream into request lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/log/log.h"
#include "base/clock.h"
#include "platform/port.h"

namespace agent::qmp {

inline constexpr size_t kMaxLine = 409600;  // bytes, newline included

struct ReceiveDelays {
  std::chrono::milliseconds eofRetry{100};
  std::chrono::milliseconds readError{10000};
  std::chrono::seconds eofSummary{60};  // repeated end-of-file lines are summarised this often
};

class LineReceiver {
 public:
  LineReceiver();

  // The next line, newline included. Waits as long as it takes, on the port
  // and the clock; nullopt once the stop is requested.
  std::optional<std::string> Next(platform::Port& port, log::T& logger, const ReceiveDelays& delays, base::Clock& clock,
                                  base::StopSignal& stop);

  size_t PendingForTest() const { return pending_.size() - head_; }

 private:
  bool TakeBuffered(std::string& line);
  void LogEof(log::T& logger, const base::Error& err, const ReceiveDelays& delays, base::Clock& clock);

  std::string pending_;  // bytes after the last line handed out start at head_
  size_t head_ = 0;
  std::vector<char> readBuf_;
  // End-of-file runs while no host is attached are logged once, then summarised.
  size_t eofRun_ = 0;
  size_t eofSinceSummary_ = 0;
  base::Clock::time_point lastEofLog_{};
};

}  // namespace agent::qmp
