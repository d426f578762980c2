/*
 * Runs queued password jobs on a fixed set of worker threads. Each worker loops in run: it waits
 * on one condition variable, takes account work before sign-up work, runs the job, then hands its
 * done callback to post_. submit, waiting and the workers share one mutex over both queues and the
 * running sign-up count. The destructor sets stopping_, drops what still waits and joins the
 * threads.
 */
#include "password_work.h"

#include <algorithm>

namespace deskwave::accounts {

PasswordWorkerPool::PasswordWorkerPool(std::size_t threads, std::size_t maxQueuedPerLane, Post post)
    : maxQueued_(maxQueuedPerLane), maxSignUpWorkers_(threads > 1 ? threads - 1 : 1), post_(std::move(post)) {
  // Even zero threads start one worker.
  threads = std::max<std::size_t>(1, threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

PasswordWorkerPool::~PasswordWorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    account_.clear();
    signUp_.clear();
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool PasswordWorkerPool::submit(PasswordLane lane, std::function<void()> work, std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    auto& waiting = queue(lane);
    // A full lane refuses instead of blocking, and each lane has its own capacity.
    if (stopping_ || waiting.size() >= maxQueued_) return false;
    waiting.push_back({std::move(work), std::move(done)});
  }
  wake_.notify_all();
  return true;
}

std::size_t PasswordWorkerPool::waiting(PasswordLane lane) const {
  std::lock_guard lock(mutex_);
  return lane == PasswordLane::account ? account_.size() : signUp_.size();
}

void PasswordWorkerPool::run() {
  while (true) {
    Job job;
    bool signUp = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] {
        // Waiting sign-ups wake a worker only while a sign-up slot is free; waiting account work
        // always does.
        return stopping_ || !account_.empty() || (!signUp_.empty() && signUpsRunning_ < maxSignUpWorkers_);
      });
      if (stopping_) return;
      // Account work is taken whenever any waits, so a sign-up is taken only when the account
      // queue is empty.
      signUp = account_.empty();
      auto& from = signUp ? signUp_ : account_;
      job = std::move(from.front());
      from.pop_front();
      if (signUp) ++signUpsRunning_;
    }
    try {
      job.work();
    } catch (...) {
      // The work leaves its result unset; `done` answers with an internal error.
    }
    // Freeing a sign-up slot can satisfy the wait predicate of a worker that was held back, hence
    // the notify.
    if (signUp) {
      {
        std::lock_guard lock(mutex_);
        --signUpsRunning_;
      }
      wake_.notify_all();
    }
    // post_ runs outside the lock and after the job, also when work threw.
    post_(std::move(job.done));
  }
}

}  // namespace deskwave::accounts
