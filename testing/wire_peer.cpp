/*
 * Plays the server side of the message protocol with threads of its own. One service thread polls
 * the listeners and a wake pipe and starts a thread for each accepted connection; that thread cuts
 * the byte stream into frames, records each one, runs the hook and sends the answer. mutex_ guards
 * scripts, settings, records and listeners, and changed_ signals new records to the waiting calls.
 * The connection list has no lock: it belongs to the service thread until Stop() has joined it.
 */
#include "testing/wire_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "msgs/generic_resp_msg.h"
#include "msgs/get_node_info_resp_msg.h"
#include "msgs/query_work_time_resp_msg.h"
#include "msgs/stat_storage_path_resp_msg.h"

namespace {

constexpr uint32_t kHeaderSize = 40;
// Larger incoming frames end the stream (no request is that large).
constexpr uint32_t kMaxFrame = 128u * 1024 * 1024;

// Encodes twice: the call without a buffer only yields the size, the second one fills a buffer of
// exactly that size.
WirePeer::Bytes Encode(NetMessage const& msg) {
  const auto [fit, size] = msg.EncodeMessage(nullptr, 0);
  (void)fit;
  WirePeer::Bytes out(size);
  msg.EncodeMessage(out.data(), out.size());
  return out;
}

// Sends everything; false when the stream failed.
bool SendAll(int fd, char const* data, size_t len) {
  while (len > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test process. send() may take only part of the data, hence the loop.
    const ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Copies the bytes because a frame field need not be aligned, and takes them in the host's byte
// order.
uint32_t ReadU32(char const* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint16_t ReadU16(char const* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

}  // namespace

WirePeer::Action WirePeer::Action::Of(Kind kind, uint32_t length) {
  Action a;
  a.kind = kind;
  a.length = length;
  return a;
}

// Carries no bytes. Answer() fills in the built-in reply when it sends, so settings changed after
// scripting still count.
WirePeer::Action WirePeer::Action::Default() { return Of(Kind::kReply); }

WirePeer::Action WirePeer::Action::Reply(NetMessage const& msg) {
  Action a;
  a.bytes = Encode(msg);
  return a;
}

WirePeer::Action WirePeer::Action::General(uint32_t code, std::string const& details) {
  GenericRespMsg msg(code, details);
  return Reply(msg);
}

WirePeer::Action WirePeer::Action::WrongType() { return Of(Kind::kWrongType); }

// Cuts a valid reply down to its header and overwrites the length word at its start, so the
// announced length does not match the 40 bytes sent.
WirePeer::Action WirePeer::Action::BadLength(uint32_t length) {
  GetNodeInfoRespMsg msg;
  Action a;
  a.bytes = Encode(msg);
  a.bytes.resize(kHeaderSize);
  std::memcpy(a.bytes.data(), &length, 4);
  return a;
}

// Only the length is stored, because the content depends on the type of the request being
// answered.
WirePeer::Action WirePeer::Action::Padded(uint32_t total) { return Of(Kind::kPadded, total); }

WirePeer::Action WirePeer::Action::Silence() { return Of(Kind::kSilence); }

WirePeer::Action WirePeer::Action::StallBody() { return Of(Kind::kStallBody); }

WirePeer::Action WirePeer::Action::CloseMidReply() { return Of(Kind::kCloseMidReply); }

WirePeer::Action WirePeer::Action::Close() { return Of(Kind::kClose); }

WirePeer::WirePeer(std::vector<std::string> addrs, uint16_t port) : port_(port) {
  // Non-blocking at both ends: Wake() must not hang on a full pipe, and Loop() drains it until a
  // read finds nothing.
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  // With a free port chosen on the first address, another process may hold
  // the same port on a later one: then try again with another free port.
  for (int attempt = 1;; ++attempt) {
    try {
      // The first listener settles port_, and the later addresses bind the same number. If
      // OpenListener() throws, no entry is made for that address, so the cleanup sees only open
      // descriptors.
      for (auto const& addr : addrs) listeners_[addr] = OpenListener(addr);
      break;
    } catch (...) {
      for (auto& [addr, fd] : listeners_) close(fd);
      listeners_.clear();
      // Tests the parameter, as port_ may already hold the number found on the first address. A
      // port the caller asked for is not retried; a free one is tried up to 20 times, with port_
      // set back to 0 each time.
      if (port == 0 && addrs.size() > 1 && attempt < 20) {
        port_ = 0;
        continue;
      }
      close(wake_pipe_[0]);
      close(wake_pipe_[1]);
      throw;
    }
  }
  // Started last, so the listeners are complete before another thread reads them.
  thread_ = std::thread([this] { Loop(); });
}

WirePeer::~WirePeer() { Stop(); }

int WirePeer::OpenListener(std::string const& addr) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port_);
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + addr);
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  // Lets an address be bound again while old connections on the port are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 128) != 0) {
    // The text is taken first, since close() may change errno.
    const std::string err = strerror(errno);
    close(fd);
    throw std::runtime_error("cannot listen on " + addr + ": " + err);
  }
  // For port 0 the system picks the number, which is read back here and kept for every later
  // listener.
  if (port_ == 0) {
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  return fd;
}

// Ends the threads from the outside in: first the service thread, so that no connection is added,
// then the connection threads. The joins run without mutex_, because those threads take it on
// their way out. Later calls return at the flag.
void WirePeer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    stop_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  // Ends every connection thread: a blocked receive or send returns.
  for (auto& conn : conns_) {
    shutdown(conn->fd, SHUT_RDWR);
    if (conn->thread.joinable()) conn->thread.join();
    close(conn->fd);
  }
  conns_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [addr, fd] : listeners_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  for (int fd : stopped_listeners_) close(fd);
  stopped_listeners_.clear();
  // Closed only after all joins, since an ending connection thread still writes to the pipe
  // through CloseConn().
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
  changed_.notify_all();
}

void WirePeer::Wake() {
  const char c = 1;
  // A failed write on a full pipe does no harm: the bytes already in it wake the poll.
  [[maybe_unused]] ssize_t n = write(wake_pipe_[1], &c, 1);
}

void WirePeer::Script(uint16_t type, std::vector<Action> actions) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Appends to what is left of earlier scripts for this type.
  auto& queue = scripts_[type];
  for (auto& a : actions) queue.push_back(std::move(a));
}

void WirePeer::ScriptOn(std::string const& addr, uint16_t type, std::vector<Action> actions) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& queue = addr_scripts_[{addr, type}];
  for (auto& a : actions) queue.push_back(std::move(a));
}

void WirePeer::SetDefault(uint16_t type, Action action) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaults_[type] = std::move(action);
}

void WirePeer::SetResponder(uint16_t type, Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty responder removes the entry, and the type goes back to scripts and defaults.
  if (responder) {
    responders_[type] = std::move(responder);
  } else {
    responders_.erase(type);
  }
}

void WirePeer::set_node_num_id(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  node_num_id_ = id;
}

void WirePeer::set_osd_result(uint32_t result) {
  std::lock_guard<std::mutex> lock(mutex_);
  osd_result_ = result;
}

void WirePeer::set_work_rows(std::vector<std::string> header,
                             std::vector<std::vector<std::string>> rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  work_header_ = std::move(header);
  work_rows_ = std::move(rows);
}

void WirePeer::set_on_message(std::function<void(Received const&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_message_ = std::move(hook);
}

void WirePeer::StopListening(std::string const& addr) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = listeners_.find(addr);
  if (it == listeners_.end() || it->second < 0) return;
  // Shutting a listening socket down ends the listen at once (connects are
  // refused from here on, queued ones are reset). The service thread may be
  // polling the descriptor, so it closes it itself.
  shutdown(it->second, SHUT_RDWR);
  stopped_listeners_.push_back(it->second);
  // The address stays in the map with -1, which Loop() skips and StartListening() replaces.
  it->second = -1;
  Wake();
}

void WirePeer::StartListening(std::string const& addr) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = listeners_.find(addr);
  if (it != listeners_.end() && it->second >= 0) return;
  // port_ is settled by now, so the address comes back on the same port. If opening throws, the
  // map keeps its old state.
  listeners_[addr] = OpenListener(addr);
  Wake();
}

std::vector<WirePeer::Received> WirePeer::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<uint16_t> WirePeer::TypesOn(int conn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint16_t> types;
  for (auto const& r : received_) {
    if (r.conn == conn) types.push_back(r.type);
  }
  return types;
}

int WirePeer::connections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

int WirePeer::connections_on(std::string const& addr) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = accepted_per_addr_.find(addr);
  return it == accepted_per_addr_.end() ? 0 : it->second;
}

bool WirePeer::IsClosed(int conn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_.count(conn) != 0;
}

bool WirePeer::WaitForMessages(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before waiting, so messages that have already arrived count. The
  // result is false when the time runs out first.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return received_.size() >= count; });
}

bool WirePeer::WaitForClosed(int conn, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return closed_.count(conn) != 0; });
}

bool WirePeer::WaitForConnections(int count, std::string const& addr, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // An empty address counts the connections of all listeners together.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    if (addr.empty()) return accepted_ >= count;
    auto it = accepted_per_addr_.find(addr);
    return it != accepted_per_addr_.end() && it->second >= count;
  });
}

// Builds the reply from the current settings, so the caller must hold mutex_. An empty result
// means the type has no built-in reply.
WirePeer::Bytes WirePeer::DefaultReply(uint16_t type) const {
  switch (type) {
    case 6007: {
      GetNodeInfoRespMsg msg;
      msg.firstText = "wire-peer";
      msg.nodeNumID = node_num_id_;
      return Encode(msg);
    }
    case 2031: {
      StatStoragePathRespMsg msg;
      msg.result = osd_result_;
      return Encode(msg);
    }
    case 1222: {
      QueryWorkTimeRespMsg msg;
      msg.header = work_header_;
      for (auto const& row : work_rows_) msg.rows.push_back(row);
      return Encode(msg);
    }
    default:
      return {};
  }
}

// Looks at the same two queues as NextAction() without taking anything; the caller holds mutex_.
bool WirePeer::HasScripted(std::string const& addr, uint16_t type) const {
  auto on = addr_scripts_.find({addr, type});
  if (on != addr_scripts_.end() && !on->second.empty()) return true;
  auto it = scripts_.find(type);
  return it != scripts_.end() && !it->second.empty();
}

// Takes the next action in a fixed order: the script for this address and type, the script for the
// type, the default set by the test, then the built-in reply. With none of these the connection is
// closed. The caller holds mutex_, so two connections cannot take the same entry.
WirePeer::Action WirePeer::NextAction(std::string const& addr, uint16_t type) {
  auto on = addr_scripts_.find({addr, type});
  if (on != addr_scripts_.end() && !on->second.empty()) {
    Action a = std::move(on->second.front());
    on->second.pop_front();
    return a;
  }
  auto it = scripts_.find(type);
  if (it != scripts_.end() && !it->second.empty()) {
    Action a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  auto d = defaults_.find(type);
  if (d != defaults_.end()) return d->second;
  return DefaultReply(type).empty() ? Action::Close() : Action::Default();
}

void WirePeer::CloseConn(Conn& conn) {
  // The descriptor stays open until the thread is joined, so that no other
  // thread can see its number reused; the other side sees the close now.
  shutdown(conn.fd, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_.insert(conn.num);
    changed_.notify_all();
  }
  // Must be set before Wake(). Otherwise Loop() could look through the connections, find this one
  // unfinished and go back to an endless poll.
  conn.done.store(true);
  Wake();  // the accept thread reaps the connection
}

void WirePeer::Serve(Conn& conn) {
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = recv(conn.fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes mean that the other side has ended its stream.
    if (n <= 0 || !Consume(conn, buf.data(), static_cast<size_t>(n))) break;
  }
  CloseConn(conn);
}

// Chooses the action, completes its bytes and sends them. The result tells Consume() whether the
// connection goes on.
bool WirePeer::Answer(Conn& conn, Received const& msg) {
  Action action;
  Bytes reply;
  Responder responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto r = responders_.find(msg.type);
    // Scripted actions go before the responder, which takes over once both queues are empty.
    if (r != responders_.end() && !HasScripted(msg.local_addr, msg.type)) responder = r->second;
    if (!responder) action = NextAction(msg.local_addr, msg.type);
  }
  // Runs without the lock, so a slow responder does not hold up other connections and may call the
  // peer's own methods.
  if (responder) action = responder(msg);
  {
    // Locked again because DefaultReply() reads the settings.
    std::lock_guard<std::mutex> lock(mutex_);
    reply = action.bytes;
    if (action.kind == Action::Kind::kWrongType) {
      // A storage-path answer is wrong for every request but 2031, the
      // node-info answer for 2031.
      reply = DefaultReply(msg.type == 2031 ? 6007 : 2031);
    } else if (action.kind == Action::Kind::kPadded) {
      reply = DefaultReply(msg.type);
      if (reply.empty()) reply = DefaultReply(6007);
      // At least a whole header is sent, while the length word keeps the requested value: 1000
      // gives 1000 bytes that announce 1000, and 10 gives 40 bytes that announce 10.
      reply.resize(std::max(action.length, kHeaderSize), 0);
      std::memcpy(reply.data(), &action.length, 4);
    } else if (reply.empty()) {
      reply = DefaultReply(msg.type);
    }
  }
  switch (action.kind) {
    case Action::Kind::kReply:
    case Action::Kind::kWrongType:
    case Action::Kind::kPadded:
      return SendAll(conn.fd, reply.data(), reply.size());
    case Action::Kind::kSilence:
      return true;
    case Action::Kind::kStallBody:
      // Sends the header alone and keeps the connection open, so the client waits for a body that
      // does not follow.
      return SendAll(conn.fd, reply.data(), std::min<size_t>(kHeaderSize, reply.size()));
    case Action::Kind::kCloseMidReply:
      // Of a 100-byte reply 50 bytes go out; returning false then closes the connection.
      SendAll(conn.fd, reply.data(), reply.size() / 2);
      return false;
    case Action::Kind::kClose:
      return false;
  }
  return false;
}

// Collects bytes until a whole frame is there, since one receive may hold part of a frame or
// several. With 100 bytes buffered and a first length of 60, one frame is handled and the other 40
// bytes are read as the next header.
bool WirePeer::Consume(Conn& conn, char const* data, size_t n) {
  conn.in.insert(conn.in.end(), data, data + n);
  while (conn.in.size() >= kHeaderSize) {
    const uint32_t len = ReadU32(conn.in.data());
    // A length below the header size cannot be a frame, and a length of 0 would remove nothing and
    // loop for ever.
    if (len < kHeaderSize || len > kMaxFrame) return false;
    if (conn.in.size() < len) break;
    Received msg;
    msg.conn = conn.num;
    msg.local_addr = conn.local_addr;
    msg.type = ReadU16(conn.in.data() + 16);
    msg.length = len;
    msg.frame.assign(conn.in.begin(), conn.in.begin() + len);
    conn.in.erase(conn.in.begin(), conn.in.begin() + len);
    std::function<void(Received const&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the answer goes out, so a client that has its reply can rely on finding
      // its request in Messages().
      received_.push_back(msg);
      hook = on_message_;
      changed_.notify_all();
    }
    // Called on a copy and without the lock, so the hook may use the peer's methods. The answer
    // waits until it returns.
    if (hook) hook(msg);
    // Channel setup messages are recorded but get no answer.
    if (!IsChannelSetup(msg.type) && !Answer(conn, msg)) return false;
  }
  return true;
}

void WirePeer::Loop() {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::string> listen_addrs;
    // The wake pipe is entry 0, so the listener at entry i belongs to listen_addrs[i - 1].
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      // No poll is running at this point, so the descriptors can be closed without one still
      // watching them.
      for (int fd : stopped_listeners_) close(fd);
      stopped_listeners_.clear();
      for (auto const& [addr, fd] : listeners_) {
        if (fd < 0) continue;
        fds.push_back({fd, POLLIN, 0});
        listen_addrs.push_back(addr);
      }
    }
    // Reap the connections whose threads have ended.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (!(*it)->done.load()) {
        ++it;
        continue;
      }
      (*it)->thread.join();
      // Closed only after the join, when the connection's thread can no longer use the number.
      close((*it)->fd);
      it = conns_.erase(it);
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      char drain[64];
      while (read(wake_pipe_[0], drain, sizeof(drain)) > 0) {
      }
      // Connections that are waiting are not lost: the next poll reports them again.
      continue;  // the listener set may have changed
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      // The listener may have been shut down since the poll; the others are still served.
      if (fd < 0) continue;
      const int one = 1;
      // Sends small replies at once instead of holding them back to be merged.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      auto conn = std::make_unique<Conn>();
      conn->fd = fd;
      conn->local_addr = listen_addrs[i - 1];
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Connection numbers start at 1 and run over all addresses in the order of acceptance.
        conn->num = ++accepted_;
        ++accepted_per_addr_[conn->local_addr];
        changed_.notify_all();
      }
      // The thread needs a pointer that stays good. The Conn lives on the heap, so moving its
      // owner into the list does not move it, and it stays there until its thread has been joined.
      Conn* c = conn.get();
      conns_.push_back(std::move(conn));
      c->thread = std::thread([this, c] { Serve(*c); });
    }
  }
}
