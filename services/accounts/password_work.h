#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace deskwave::accounts {

// Which queue a piece of password work waits in. Sign-ups are the one kind an
// anonymous client can send in bulk, so they wait apart from the work of
// existing accounts (sign-in, password change and reset) and never take every
// worker.
enum class PasswordLane { account, signUp };

// Runs the slow password hashing away from the thread that serves requests.
class PasswordWork {
 public:
  virtual ~PasswordWork() = default;
  // Queues `work` (which must touch nothing but what it captured); once it has
  // run, `done` runs on the serving thread. False, with nothing queued, when
  // the lane's queue is full.
  virtual bool submit(PasswordLane lane, std::function<void()> work, std::function<void()> done) = 0;
};

// A few worker threads with a bounded queue per lane. Account work is taken
// first, and sign-ups run on at most all workers but one (when there are two or
// more). Completions go to `post`, which hands them to the serving thread.
// The destructor drops queued work and waits for running work to end.
class PasswordWorkerPool final : public PasswordWork {
 public:
  using Post = std::function<void(std::function<void()>)>;

  PasswordWorkerPool(std::size_t threads, std::size_t maxQueuedPerLane, Post post);
  ~PasswordWorkerPool() override;
  PasswordWorkerPool(const PasswordWorkerPool&) = delete;
  PasswordWorkerPool& operator=(const PasswordWorkerPool&) = delete;

  bool submit(PasswordLane lane, std::function<void()> work, std::function<void()> done) override;
  // Work waiting for a worker (not yet running), per lane.
  std::size_t waiting(PasswordLane lane) const;

 private:
  struct Job {
    std::function<void()> work;
    std::function<void()> done;
  };
  void run();
  std::deque<Job>& queue(PasswordLane lane) { return lane == PasswordLane::account ? account_ : signUp_; }

  const std::size_t maxQueued_;
  const std::size_t maxSignUpWorkers_;
  const Post post_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> account_;
  std::deque<Job> signUp_;
  std::size_t signUpsRunning_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace deskwave::accounts
