// A stand-in RDMA plug-in for the tests: it exports the entry table
// "rdma_socket_impl" and makes RDMA socket objects that carry their stream
// over a kernel TCP socket of the host program. An "HCA" is the interface
// that holds the bound address: active while the interface is up and
// running, InfiniBand when its name starts with "ib", RoCE otherwise.
// Built as a module whose undefined symbols resolve against the program
// that loads it.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/named_exception.h"
#include "net/rdma_socket.h"
#include "net/standard_socket.h"

namespace {

// Shared by the sockets' host and the tests through the exported table and counter function;
// atomic, so calls from several threads are all counted.
std::atomic<int> g_fork_init_calls{0};

// What the table's opaque context pointers point to: GetHcaContext hands one out, and HcaActive
// and HcaIsEthernet cast it back.
struct TestHca {
  std::string ifname;
};

// Forwards the stream calls to an inner TCP socket. The base class fields such as peer_ip and
// peer_name exist once in this object and once in the inner one, so they have to be copied across
// whenever a call may change them.
class TcpBackedRdmaSocket : public RDMASocket {
 public:
  explicit TcpBackedRdmaSocket(const std::list<NicAddress>& localNics)
      : inner_(std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, localNics)) {
    local_nics = localNics;
  }
  // Wraps a connection that the inner socket accepted and takes ownership of it. The interface
  // name stays empty here, so GetHcaContext returns null for an accepted socket unless BindToIp is
  // called on it.
  TcpBackedRdmaSocket(std::unique_ptr<StandardSocket> inner) : inner_(std::move(inner)) {
    local_nics = inner_->local_nics;
    peer_ip = inner_->peer_ip;
    peer_name = inner_->peer_name;
  }

  int GetFD() const override { return inner_->GetFD(); }
  void Connect(const char* host, unsigned short port) override {
    inner_->Connect(host, port);
    CopyPeer();
  }
  void Connect(const sockaddr* addr, socklen_t len) override {
    // A socket address carries no host name, so the name the caller set on this object is passed
    // down first. Without this, CopyPeer would overwrite it with whatever the inner socket held.
    inner_->peer_name = peer_name;
    inner_->Connect(addr, len);
    CopyPeer();
  }
  void Listen() override { inner_->Listen(); }
  Socket* Accept(sockaddr* addr, socklen_t* len) override {
    // The cast relies on the inner Accept making a StandardSocket. The unique_ptr owns it at once,
    // so it is freed if making the wrapper throws.
    std::unique_ptr<StandardSocket> accepted(
        static_cast<StandardSocket*>(inner_->Accept(addr, len)));
    return new TcpBackedRdmaSocket(std::move(accepted));
  }
  void Shutdown() override { inner_->Shutdown(); }
  void ShutdownAndRecvDisconnect(int timeoutMS) override {
    inner_->ShutdownAndRecvDisconnect(timeoutMS);
  }
  void set_conn_timeout_ms(int ms) override { inner_->set_conn_timeout_ms(ms); }
  void read(const void*, const void*, unsigned long, unsigned int, unsigned long,
            unsigned int) override {
    throw SocketException("test rdma plug-in has no gds");
  }
  void write(const void*, const void*, unsigned long, unsigned int, unsigned long,
             unsigned int) override {
    throw SocketException("test rdma plug-in has no gds");
  }
  void readv(const char*, unsigned int, const unsigned long*, const unsigned long*, unsigned int,
             const unsigned long*, unsigned long) override {
    throw SocketException("test rdma plug-in has no gds");
  }
  void writev(const char*, unsigned int, const unsigned long*, const unsigned long*, unsigned int,
              const unsigned long*, unsigned long) override {
    throw SocketException("test rdma plug-in has no gds");
  }
  ssize_t Send(const void* buf, size_t len, int flags) override {
    return inner_->Send(buf, len, flags);
  }
  ssize_t Sendto(const void* buf, size_t len, int flags, const sockaddr* to,
                 socklen_t tolen) override {
    return inner_->Sendto(buf, len, flags, to, tolen);
  }
  ssize_t Recv(void* buf, size_t len, int flags) override { return inner_->Recv(buf, len, flags); }
  ssize_t RecvT(void* buf, size_t len, int flags, int timeoutMS) override {
    return inner_->RecvT(buf, len, flags, timeoutMS);
  }

  void BindToIp(unsigned int ipv4, unsigned short port) override {
    IpAddr ip;
    // The four bytes are copied unchanged, so `ipv4` must already be in network byte order;
    // InterfaceOf compares it with s_addr on the same terms.
    std::memcpy(ip.addr, &ipv4, 4);
    inner_->Bind(ip, port);
    // Looked up once, at bind time: moving the address to another interface later does not change
    // the HCA of this socket.
    hca_.ifname = InterfaceOf(ipv4);
  }
  void SetBuffers(unsigned int count, unsigned int size) override {
    buf_count_ = count;
    buf_size_ = size;
  }
  void SetTos(unsigned char tos) override { tos_ = tos; }
  // Null until BindToIp has found an interface holding the address. The pointer leads into this
  // object and must not be used after the socket is gone.
  void* GetHcaContext() override { return hca_.ifname.empty() ? nullptr : &hca_; }

 private:
  void CopyPeer() {
    peer_ip = inner_->peer_ip;
    peer_name = inner_->peer_name;
  }

  static std::string InterfaceOf(unsigned int ipv4) {
    std::string name;
    ifaddrs* list = nullptr;
    // A failed lookup gives the same empty name as an address that no interface holds, and both
    // end as a null HCA context.
    if (getifaddrs(&list) != 0) return name;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      // getifaddrs lists an interface once per address, and an entry may have no address at all,
      // so the null test must come before the family test.
      if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
      if (reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr == ipv4) {
        // Copied into a string because ifa_name belongs to the list freed below.
        name = it->ifa_name;
        break;
      }
    }
    freeifaddrs(list);
    return name;
  }

  std::unique_ptr<StandardSocket> inner_;
  TestHca hca_;
  unsigned int buf_count_ = 0;
  unsigned int buf_size_ = 0;
  unsigned char tos_ = 0;
};

bool DevicesExist() { return true; }

// Counts each call rather than stopping at the first, so a test can tell whether the host called
// it more than once.
void ForkInitOnce() { g_fork_init_calls.fetch_add(1); }

RDMASocket* Create(const std::list<NicAddress>& localNics) {
  return new TcpBackedRdmaSocket(localNics);
}

// Asks the kernel on each call, so a link that goes down after the bind is seen. `context` must be
// a non-null pointer from GetHcaContext, since it is dereferenced unchecked.
bool HcaActive(void* context) {
  auto* hca = static_cast<TestHca*>(context);
  // The socket is just a handle for the ioctl; nothing is sent through it.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq req{};
  // The request is zeroed and at most IFNAMSIZ - 1 characters are copied, so the name stays
  // terminated.
  std::strncpy(req.ifr_name, hca->ifname.c_str(), IFNAMSIZ - 1);
  bool active = ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) &&
                (req.ifr_flags & IFF_RUNNING);
  close(fd);
  return active;
}

bool HcaIsEthernet(void* context) {
  // rfind with position 0 tests the prefix alone: "ib0" gives 0 and so false, while "eth0" and
  // "rib0" give npos and so true.
  return static_cast<TestHca*>(context)->ifname.rfind("ib", 0) != 0;
}

}  // namespace

extern "C" {

// Filled by position, so the order here must follow the order of the fields in RdmaSocketImpl.
__attribute__((visibility("default"))) RdmaSocketImpl rdma_socket_impl = {
    DevicesExist, ForkInitOnce, Create, HcaActive, HcaIsEthernet,
};

// How often the table's fork initialisation ran in this process.
__attribute__((visibility("default"))) int nimb_test_rdma_fork_init_calls() {
  return g_fork_init_calls.load();
}
}
