/*
 * Serves queued byte strings to HTTP clients over loopback sockets. One thread runs Accept and
 * starts a Serve thread for each connection, which reads a request, takes the front answer and
 * writes it out. Tests queue answers and inspect requests from their own thread, so the queue, the
 * request list, the open descriptors and the workers are guarded by State's mutex. Shutdown goes
 * in a fixed order: the accepting thread is woken and joined first, so that no connection can
 * appear while the remaining ones are being ended.
 */
#include "testing/s3/raw_answerer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>

#include "testing/s3/http_request_reader.h"

struct RawAnswerer::State {
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // a pipe that ends the accepting thread
  std::atomic<int> connections{0};

  mutable std::mutex mutex;
  bool stopping = false;
  std::deque<Answer> answers;
  std::vector<std::string> requests;
  // Holds descriptors whose Serve thread has not closed them yet. Erasing and closing happen under
  // one lock, so the destructor never shuts down a number the system has already given to
  // something else.
  std::set<int> open_fds;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;

  // Also covers a constructor that throws midway: ~RawAnswerer does not run then, but the state is
  // released and closes whatever was opened. The -1 defaults mark what was not.
  ~State() {
    for (int fd : {listen_fd, wake[0], wake[1]}) {
      if (fd >= 0) close(fd);
    }
  }
};

namespace {

// Ends our side of the stream with a FIN and reads what the peer still
// sends until it closes too (or the answerer stops), so that unread request
// bytes never turn the close into a reset that could overtake the answer.
void Finish(int fd) {
  shutdown(fd, SHUT_WR);
  char buf[4096];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof(buf), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
  }
}

}  // namespace

RawAnswerer::RawAnswerer() : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listen_fd < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  // The port in sa is still zero here, which lets the kernel choose a free one; getsockname then
  // writes the chosen port back into sa.
  if (bind(s.listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      listen(s.listen_fd, 64) != 0 ||
      getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      pipe2(s.wake, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + strerror(errno));
  }
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([state = state_] { Accept(state); });
}

RawAnswerer::~RawAnswerer() {
  const char byte = 0;
  // One byte makes the pipe readable and so ends the endless poll in Accept; a write interrupted
  // by a signal is repeated.
  while (write(state_->wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  acceptor_.join();
  std::vector<State::Worker> workers;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    // Shutting down rather than closing wakes a thread blocked in recv or send and leaves the
    // close to the thread that owns the descriptor.
    for (int fd : state_->open_fds) shutdown(fd, SHUT_RDWR);
    // The workers are moved out so that they are joined without the lock, which each of them still
    // needs to erase its descriptor.
    workers.swap(state_->workers);
  }
  for (State::Worker& w : workers) w.thread.join();
}

void RawAnswerer::Push(Answer answer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->answers.push_back(std::move(answer));
}

std::string RawAnswerer::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

S3TestEndpoint RawAnswerer::s3_endpoint() const {
  S3TestEndpoint e;
  e.port = port_;
  e.access_key = "RAWACCESSKEY";
  e.secret_key = "raw-secret-key";
  return e;
}

int RawAnswerer::connections() const { return state_->connections.load(); }

std::vector<std::string> RawAnswerer::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

size_t RawAnswerer::pending() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->answers.size();
}

void RawAnswerer::Accept(const std::shared_ptr<State>& state) {
  for (;;) {
    pollfd fds[2] = {{state->wake[0], POLLIN, 0}, {state->listen_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if ((fds[1].revents & POLLIN) == 0) continue;
    const int fd = accept4(state->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ++state->connections;
    std::lock_guard<std::mutex> lock(state->mutex);
    // Join the threads of connections that have ended.
    for (auto it = state->workers.begin(); it != state->workers.end();) {
      // The flag is set after the worker has released the mutex for the last time, so joining here
      // with the mutex held cannot deadlock.
      if (*it->done) {
        it->thread.join();
        it = state->workers.erase(it);
      } else {
        ++it;
      }
    }
    state->open_fds.insert(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    state->workers.push_back({std::thread([state, fd, done] {
                                Serve(state, fd);
                                {
                                  std::lock_guard<std::mutex> l(state->mutex);
                                  state->open_fds.erase(fd);
                                  close(fd);
                                }
                                *done = true;
                              }),
                              done});
  }
}

void RawAnswerer::Serve(const std::shared_ptr<State>& state, int fd) {
  HttpRequestReader reader(fd);
  for (;;) {
    HttpRequestReader::Head head;
    if (!reader.ReadHead(&head)) return;
    {
      // The head is recorded before the body is read, so a request whose body never arrives whole
      // is listed in requests() but takes no answer.
      std::lock_guard<std::mutex> lock(state->mutex);
      state->requests.push_back(head.text);
    }
    std::string body;
    if (!reader.ReadBody(head, &body)) return;
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->stopping || state->answers.empty()) break;
      answer = std::move(state->answers.front());
      state->answers.pop_front();
    }
    // When sending fails there is no answer left to protect, so Finish is skipped and the caller
    // closes the descriptor.
    if (!SendAllBytes(fd, answer.bytes.data(), answer.bytes.size())) return;
    if (answer.close) break;
  }
  Finish(fd);
}
