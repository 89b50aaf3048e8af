#pragma once
// Lets callbacks that an object posted or armed find out whether the object is still there (or still
// in the same run) before they touch it.
#include <memory>

namespace rt {

// A token handed to a callback; alive() tells whether its Liveness still stands for the same life.
class LivenessToken {
 public:
  // A token of no life: never alive.
  LivenessToken() = default;
  bool alive() const { return !life_.expired(); }

 private:
  friend class Liveness;
  explicit LivenessToken(std::weak_ptr<const int> life) : life_(std::move(life)) {}
  std::weak_ptr<const int> life_;
};

// Owned by the object whose life the tokens follow. The owner and the callbacks that check tokens run
// on one thread; tokens themselves may be copied anywhere.
class Liveness {
 public:
  Liveness() = default;
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  LivenessToken token() const { return LivenessToken(life_); }
  // Every token handed out so far reports dead; new tokens follow a new life.
  void renew() { life_ = std::make_shared<const int>(0); }
  // Every token reports dead from now on, until renew().
  void end() { life_.reset(); }

 private:
  std::shared_ptr<const int> life_ = std::make_shared<const int>(0);
};

}  // namespace rt
