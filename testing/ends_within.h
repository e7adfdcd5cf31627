// EndsWithin: a bounded wait for one step of a test, so that a step that
// never returns fails its test in seconds instead of hanging it.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>

// Runs `step` on a thread of its own and waits up to `limit` for it; true
// when it returned in time. A step still running then is given `stop` (when
// set: it should end what the step waits for, e.g. stop the server it
// talks to) and `grace` more. A step still running after that is left
// behind: its thread is detached and keeps the step (with what it captured
// by value) alive, so such a step should own what it uses.
inline bool EndsWithin(std::chrono::seconds limit, std::function<void()> step,
                       const std::function<void()>& stop = nullptr,
                       std::chrono::seconds grace = std::chrono::seconds(5)) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread runner([done, step = std::move(step)] {
    step();
    done->set_value();
  });
  const bool in_time = ended.wait_for(limit) == std::future_status::ready;
  if (!in_time && stop) stop();
  if (in_time || (stop && ended.wait_for(grace) == std::future_status::ready)) {
    runner.join();
  } else {
    runner.detach();
  }
  return in_time;
}
