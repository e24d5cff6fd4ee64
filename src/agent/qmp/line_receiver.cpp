/*
 * Turns reads of any size into whole lines. Next first hands out lines already buffered and only
 * then reads the port, joining the unfinished rest in pending_ with the new bytes. End-of-file and
 * read errors are waited out and retried, so only a stop ends the wait without a line.
 */
#include "agent/qmp/line_receiver.h"

#include <cstring>

namespace agent::qmp {

LineReceiver::LineReceiver() : readBuf_(kMaxLine) { pending_.reserve(kMaxLine); }

bool LineReceiver::TakeBuffered(std::string& line) {
  size_t nl = pending_.find('\n', head_);
  if (nl == std::string::npos) {
    // Keep the unfinished rest at the front so the buffer never creeps.
    if (head_ > 0) {
      pending_.erase(0, head_);
      head_ = 0;
    }
    return false;
  }
  line.assign(pending_, head_, nl + 1 - head_);
  // Only the offset moves, so many short lines from one read are handed out without shifting the
  // buffer each time.
  head_ = nl + 1;
  if (head_ == pending_.size()) {
    pending_.clear();
    head_ = 0;
  }
  return true;
}

void LineReceiver::LogEof(log::T& logger, const base::Error& err, const ReceiveDelays& delays, base::Clock& clock) {
  auto now = clock.Now();
  // The run lasts until Next receives bytes. With the default delays a summary covers at most
  // about 600 repeats: 60 s of 100 ms pauses.
  ++eofRun_;
  if (eofRun_ == 1) {
    logger.Errorf("error read %v", err);
    lastEofLog_ = now;
    eofSinceSummary_ = 0;
    return;
  }
  ++eofSinceSummary_;
  if (now - lastEofLog_ >= delays.eofSummary) {
    logger.Errorf("error read %v (repeated %d times since the last report)", err, eofSinceSummary_);
    lastEofLog_ = now;
    eofSinceSummary_ = 0;
  }
}

std::optional<std::string> LineReceiver::Next(platform::Port& port, log::T& logger, const ReceiveDelays& delays,
                                              base::Clock& clock, base::StopSignal& stop) {
  std::string line;
  if (TakeBuffered(line)) return line;
  for (;;) {
    if (stop.Requested()) return std::nullopt;
    auto got = port.Read(readBuf_.data(), readBuf_.size(), stop.WakeFd());
    if (!got && got.error().code() == base::Errc::Closed) {
      if (!clock.SleepFor(delays.eofRetry, stop)) return std::nullopt;
      LogEof(logger, got.error(), delays, clock);
      continue;
    }
    if (!got) {
      if (!clock.SleepFor(delays.readError, stop)) return std::nullopt;
      logger.Errorf("error read: %v", got.error());
      continue;
    }
    const size_t n = got->n;
    // An empty read is not worth a line: without a host there would be ten a second.
    if (got->woken || n == 0) continue;
    logger.Debug(n);
    eofRun_ = 0;
    const char* data = readBuf_.data();
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', n));
    // TakeBuffered has just failed, so pending_ holds no newline and the first one in the new
    // bytes ends the line.
    size_t pendingLen = pending_.size() - head_;  // head_ is 0 here
    if (!nl) {
      if (pendingLen + n > kMaxLine) {
        pending_.clear();
        head_ = 0;
      } else {
        pending_.append(data, n);
      }
      continue;
    }
    size_t a = static_cast<size_t>(nl - data);
    // With 409590 bytes pending, a newline at index 9 makes exactly 409600 and passes; at index 10
    // the line is dropped.
    if (pendingLen + a + 1 > kMaxLine) {
      // The over-long line and everything that came with its end are dropped.
      pending_.clear();
      head_ = 0;
      continue;
    }
    line.assign(pending_, head_, pendingLen);
    line.append(data, a + 1);
    // May hold further whole lines, which the next call takes before it reads the port.
    pending_.assign(data + a + 1, n - a - 1);
    head_ = 0;
    return line;
  }
}

}  // namespace agent::qmp
