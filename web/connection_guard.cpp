// SPDX-License-Identifier: Apache-2.0
#include "web/connection_guard.h"

#include <sys/socket.h>

using Clock = std::chrono::steady_clock;

// Keeps one heap record per open connection in a set and counts them per address block, all under
// one mutex shared with a watchdog thread. The server calls admit before accepting, opened once
// the connection exists, enter as it moves from head to body to answer, and closed at its end,
// which frees the record. About every 250 ms the watchdog shuts down any connection not yet being
// answered whose current phase has outlasted the deadline. Shed connections are only marked and
// shut down; the library closes them.
struct ConnectionGuard::Tracked {
  int fd = -1;
  std::string block;
  Phase phase = Phase::kHead;
  Clock::time_point since = Clock::now();
  bool shed = false;  // shut down here, closing
};

ConnectionGuard::ConnectionGuard(int connectionLimit, int perAddressLimit, int timeoutSeconds)
    : connectionLimit_(connectionLimit), perAddressLimit_(perAddressLimit), deadline_(timeoutSeconds) {
  watchdog_ = std::thread([this] { watch(); });
}

void ConnectionGuard::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

ConnectionGuard::~ConnectionGuard() {
  stop();
  // The watchdog has been joined, so nothing else reads open_ now.
  for (Tracked* t : open_) delete t;
}

void ConnectionGuard::shed(Tracked& t) {
  t.shed = true;
  shutdown(t.fd, SHUT_RDWR);  // the library sees the end and closes it
}

void ConnectionGuard::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::milliseconds(250));
    const Clock::time_point now = Clock::now();
    for (Tracked* t : open_) {
      // enter resets since, so each phase gets its own full deadline.
      if (!t->shed && t->phase != Phase::kAnswer && now - t->since > deadline_) shed(*t);
    }
  }
}

bool ConnectionGuard::admit(const std::string& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = perBlock_.find(block);
  // perBlock_ still counts shed connections until closed, so a block at its limit is refused.
  if (it != perBlock_.end() && it->second >= perAddressLimit_) return false;
  int live = 0;
  Tracked* oldest = nullptr;
  for (Tracked* t : open_) {
    if (t->shed) continue;
    ++live;
    if (t->phase == Phase::kAnswer) continue;
    const int holds = perBlock_[t->block], oldestHolds = oldest ? perBlock_[oldest->block] : 0;
    // The block holding most connections loses its oldest. Example: limit 3, A holds 2, B holds 1,
    // all sending: A's older one is shed.
    if (oldest == nullptr || holds > oldestHolds || (holds == oldestHolds && t->since < oldest->since)) oldest = t;
  }
  if (live < connectionLimit_) return true;
  // Every live connection is being answered.
  if (oldest == nullptr) return false;
  shed(*oldest);
  return true;
}

void ConnectionGuard::opened(void** context, int fd, const std::string& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto* t = new Tracked;
  t->fd = fd;
  t->block = block;
  ++perBlock_[block];
  open_.insert(t);
  *context = t;
}

void ConnectionGuard::closed(void** context) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto* t = static_cast<Tracked*>(*context);
  if (t == nullptr) return;
  open_.erase(t);
  if (--perBlock_[t->block] <= 0) perBlock_.erase(t->block);
  delete t;
  *context = nullptr;
}

void ConnectionGuard::enter(void* context, Phase phase) {
  if (context == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto* t = static_cast<Tracked*>(context);
  t->phase = phase;
  t->since = Clock::now();
}
