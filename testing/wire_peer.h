// WirePeer: a loopback service that speaks the stream side of the wire
// protocol, standing in for a management, metadata or storage service in
// tests and demos. It listens on one port of several loopback addresses
// (127.0.0.x), accepts streams, reads framed messages (40-byte header, total
// length at offset 0), records every message with the connection and address
// it came in on, and answers requests from a script: per request type a
// queue of actions (a reply message, a control answer, silence, a close in
// the middle of a reply, a wrong type, a bad length), then that type's
// default action. The channel set-up messages (4007, 4001, 4011) are
// recorded and never answered.
//
// The peer is built on plain POSIX sockets, so that it does not share code
// with the transport it tests. One thread accepts, and each connection has
// a thread of its own that reads with blocking receives and answers, so a
// request costs the peer one receive and one send, as a plain blocking
// service would. All public operations may be called from any thread. The
// peer owns its sockets and threads and ends them in Stop() or its
// destructor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class NetMessage;

class WirePeer {
 public:
  using Bytes = std::vector<char>;

  struct Action {
    enum class Kind {
      kReply,          // send `bytes`, or the type's default reply when empty
      kWrongType,      // a well-formed reply of another type
      kPadded,         // the default reply padded with zeros to `length` bytes
      kSilence,        // answer nothing, keep the stream open
      kStallBody,      // send the first 40 bytes of the reply, then nothing
      kCloseMidReply,  // send the first half of the reply, then close
      kClose,          // close the stream without answering
    };
    Kind kind = Kind::kReply;
    Bytes bytes;
    uint32_t length = 0;

    // The type's default reply.
    static Action Default();
    // The encoded message.
    static Action Reply(NetMessage const& msg);
    // A GeneralResp (4009) with that control code and details text.
    static Action General(uint32_t code, std::string const& details = "");
    // A well-formed reply of another type than the request expects.
    static Action WrongType();
    // A 40-byte header whose length field says `length`, and nothing else.
    static Action BadLength(uint32_t length);
    // The type's default reply padded with zero bytes to `total` bytes.
    static Action Padded(uint32_t total);
    static Action Silence();
    static Action StallBody();
    static Action CloseMidReply();
    static Action Close();
    // An action of that kind with no bytes of its own.
    static Action Of(Kind kind, uint32_t length = 0);
  };

  struct Received {
    int conn = 0;            // connection number, from 1, in accept order
    std::string local_addr;  // the listening address the stream came in on
    uint16_t type = 0;
    uint32_t length = 0;  // the length field
    Bytes frame;          // header and payload as received
  };

  // Listens on `port` (0: a free one) of every address; the same port on
  // all. Throws std::runtime_error when an address cannot be bound.
  explicit WirePeer(std::vector<std::string> addrs = {"127.0.0.1"}, uint16_t port = 0);
  ~WirePeer();
  WirePeer(WirePeer const&) = delete;
  WirePeer& operator=(WirePeer const&) = delete;

  uint16_t port() const { return port_; }

  // Appends actions for the next requests of `type`.
  void Script(uint16_t type, std::vector<Action> actions);
  // Appends actions for the next requests of `type` that come in on the
  // listening address `addr`; they go before the type's common script.
  void ScriptOn(std::string const& addr, uint16_t type, std::vector<Action> actions);
  // The action used once the script of `type` is used up.
  void SetDefault(uint16_t type, Action action);
  // Once the scripts of `type` are used up, its requests are answered with
  // what `responder` makes of each (before the type's default). The
  // responder runs on the connection's thread without the peer's lock, so
  // it may call the peer; responders of different connections may run at
  // the same time. An empty function removes it.
  using Responder = std::function<Action(Received const&)>;
  void SetResponder(uint16_t type, Responder responder);
  // Numbers used by the default replies: the node id of 6008 and the
  // result of 2032; the rows of 1223.
  void set_node_num_id(uint32_t id);
  void set_osd_result(uint32_t result);
  void set_work_rows(std::vector<std::string> header, std::vector<std::vector<std::string>> rows);

  // Stops accepting on one address (from the return on, new connections
  // there are refused) or starts again.
  void StopListening(std::string const& addr);
  void StartListening(std::string const& addr);

  // Called with every recorded message, on the thread serving its
  // connection, before it is answered (hooks of different connections may
  // run at the same time).
  void set_on_message(std::function<void(Received const&)> hook);

  std::vector<Received> Messages() const;
  // Types of the messages of one connection, in order.
  std::vector<uint16_t> TypesOn(int conn) const;
  // Number of accepted connections, in all and on one address.
  int connections() const;
  int connections_on(std::string const& addr) const;
  // True when the peer saw connection `conn` closed by the other side, or
  // closed it itself.
  bool IsClosed(int conn) const;

  // Wait up to `timeout_ms` (a safety bound, not a measurement) until the
  // condition holds; return whether it holds.
  bool WaitForMessages(size_t count, int timeout_ms = 10000) const;
  bool WaitForClosed(int conn, int timeout_ms = 10000) const;
  // Until at least `count` connections were accepted (in all, or on `addr`
  // when it is not empty). A client's connect completes before the peer's
  // accept, so counts read right after a connect may lag behind.
  bool WaitForConnections(int count, std::string const& addr = "", int timeout_ms = 10000) const;

  // Ends the service thread and closes every socket. Idempotent.
  void Stop();

  // The type's default reply (empty when the type has none).
  Bytes DefaultReply(uint16_t type) const;

  static bool IsChannelSetup(uint16_t type) { return type == 4007 || type == 4001 || type == 4011; }

 private:
  struct Conn {
    int fd = -1;
    int num = 0;
    std::string local_addr;
    Bytes in;
    std::thread thread;
    std::atomic<bool> done{false};  // the thread has ended; the fd is still open
  };

  // The accept thread: accepts, starts and reaps connection threads.
  void Loop();
  // A connection thread: receives, records and answers until the stream ends.
  void Serve(Conn& conn);
  void Wake();
  // Takes what arrived; false when the stream is to be closed.
  bool Consume(Conn& conn, char const* data, size_t n);
  // Answers one request; false when the stream is to be closed.
  bool Answer(Conn& conn, Received const& msg);
  Action NextAction(std::string const& addr, uint16_t type);
  // Whether a script of `type` (on `addr` or common) still holds an action.
  bool HasScripted(std::string const& addr, uint16_t type) const;
  void CloseConn(Conn& conn);
  int OpenListener(std::string const& addr);

  uint16_t port_ = 0;
  int wake_pipe_[2] = {-1, -1};
  std::map<std::string, int> listeners_;  // address text -> fd (-1 when stopped)
  std::vector<int> stopped_listeners_;    // shut down, closed by the service thread

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<uint16_t, std::deque<Action>> scripts_;
  std::map<std::pair<std::string, uint16_t>, std::deque<Action>> addr_scripts_;
  std::map<uint16_t, Action> defaults_;
  std::map<uint16_t, Responder> responders_;
  uint32_t node_num_id_ = 1;
  uint32_t osd_result_ = 0;
  std::vector<std::string> work_header_;
  std::vector<std::vector<std::string>> work_rows_;
  std::function<void(Received const&)> on_message_;
  std::vector<Received> received_;
  std::map<std::string, int> accepted_per_addr_;
  int accepted_ = 0;
  std::set<int> closed_;
  bool stop_ = false;

  std::list<std::unique_ptr<Conn>> conns_;  // the accept thread's own (Stop's once it ended)
  std::thread thread_;
};
