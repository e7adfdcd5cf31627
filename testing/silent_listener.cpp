#include "testing/silent_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

SilentListener::SilentListener(int port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof(sa);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    // Saved first, because close may change errno.
    const std::string err = strerror(errno);
    close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + err);
  }
  // getsockname has overwritten sa, so a requested port 0 becomes the port the system picked.
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

SilentListener::~SilentListener() { Close(); }

void SilentListener::Close() {
  // Held through the join, so a second caller returns only once shutdown is complete; Serve must
  // not take this mutex, or the join would deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  closed_ = true;
  const char byte = 0;
  while (write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // The descriptors stay open until the thread has ended, since it polls them and a closed number
  // could be reused.
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
  close(listen_fd_);
}

void SilentListener::Serve() {
  std::vector<int> conns;
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (int fd : conns) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & POLLIN) != 0) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        conns.push_back(fd);
        ++accepted_;
      }
    }
    std::vector<int> open;
    for (size_t i = 2; i < fds.size(); ++i) {
      bool keep = true;
      if (fds[i].revents != 0) {
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
        // Zero means the peer has ended its stream; an interrupted read is not a reason to drop
        // the connection.
        keep = n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
      }
      if (keep) {
        open.push_back(fds[i].fd);
      } else {
        close(fds[i].fd);
      }
    }
    conns.swap(open);
  }
  for (int fd : conns) close(fd);
}
