// AbstractApp: base of the application object of a program. It is the object
// stored under PThread::appKey: every component reaches the process-wide
// services (configuration, filters, message factory, local node and NIC
// lists, acknowledgement store, node type, module-exception handling) only
// through its virtual operations. Each program provides its own subclass;
// the defaults here tell a component that a facility does not exist in the
// program. The objects the accessors return are owned by the subclass, built
// before any module thread starts and kept until the modules are joined.
//
// Everything defined here needs only this folder. What needs a higher layer
// is provided by that layer: a program that keeps a management-node store
// overrides slot 4 (cluster/mgmt_tracking.h has the search), and a program
// overrides slot 38 with its work-time table (whose message texts come from
// a higher layer); here they answer nothing (null, the bare header row).
// Slot 22 returns NIC records by value, which only code that sees the
// complete NicAddress can build, so every program provides it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/mutex.h"
#include "foundation/node_type.h"
#include "foundation/pthread.h"
#include "foundation/thread_annotations.h"

class AbstractNetMessageFactory;
class AbstractNodeMap;
class AbstractUDPServer;
class AcknowledgmentStore;
class ICommonConfig;
class IpAddr;
class LocalNode;
class MultiWorkQueue;
class NetFilter;
class NicAddress;
class NicDetectorV2;
class Node;
class NodeStoreServers;
class SocketConnDetector;
class StatefulMsgServer;
class TCPServerV2;
class Worker;
class WorkInfo;

class AbstractApp : public PThread {
 public:
  using WorkInfoHeader = std::vector<std::string>;
  using WorkInfoRows = std::list<std::vector<std::string>>;

  // Set by the process entry once the runtime checks of the program ran.
  static bool did_runtime_check_;

  // The thread base is the application's own thread: it serves this object
  // and shows the process name, "/" and `name` to the system.
  explicit AbstractApp(std::string name);
  ~AbstractApp() override;

  // slot 4: the master management node, or null after one full search;
  // null here.
  virtual std::shared_ptr<Node> RefMasterMgmt(int port);
  // slot 5: asks every module thread of the process to stop.
  virtual void StopModules() = 0;
  // slot 6: called on a module thread whose body ended with an exception.
  virtual void HandleModuleException(std::exception& e) = 0;
  // slot 7: the common configuration; never null in a running application.
  virtual ICommonConfig* common_config() = 0;
  // slots 8, 9
  virtual NetFilter* net_filter() = 0;
  virtual NetFilter* tcp_filter() = 0;
  // slot 10
  virtual AbstractNetMessageFactory* net_msg_factory() = 0;
  // slots 11 to 15
  virtual AbstractUDPServer* getUDPServer() const;
  virtual MultiWorkQueue* work_queue() const;
  virtual MultiWorkQueue* GetControlQueue() const;
  virtual bool app_start();
  virtual std::map<std::string, uint32_t> cidr_states_map() const;
  // slots 16 to 18
  virtual AcknowledgmentStore* ack_store() = 0;
  virtual NodeStoreServers* mgr_nodes() = 0;
  virtual LocalNode* local_node() = 0;
  // slot 19: the list behind local_nic_list_ptr(); throws std::logic_error
  // when the application has no list (yet).
  virtual std::list<NicAddress>& local_nic_list();
  // slot 20
  virtual std::shared_ptr<std::list<NicAddress>> local_nic_list_ptr() = 0;
  // slot 21: empty by default.
  virtual std::shared_ptr<std::list<NicAddress>> sync_nic_list_ptr();
  // slot 22: a copy of the list behind sync_nic_list_ptr(), empty when that
  // pointer is empty.
  virtual std::list<NicAddress> sync_nic_list() = 0;
  // slots 23 to 25
  virtual NicDetectorV2* GetNicDetector() const;
  virtual SocketConnDetector* getSocketConndetector() const;
  virtual AbstractNodeMap* getAbstractNodeMapFromType(NodeType type) const;
  // slot 26: 0 (not known) by default.
  virtual NodeType GetNodeType();
  // slots 27 to 37
  virtual MultiWorkQueue* GetConfigQueue() const;
  virtual bool AppStoreInit(bool, bool, bool);
  virtual void AppStoreUnsetReloaded();
  virtual StatefulMsgServer* GetStatefulMsgSvrByFD(int fd);
  virtual bool IsExceededInodeProjQuota(unsigned long inode_count);
  // "" : the address belongs to no named CIDR.
  virtual std::string QueryCidrByIp(IpAddr& ip);
  virtual bool CheckCidr(const std::string& cidr);
  virtual bool ready_for_io();
  virtual void StartWorker(Worker* worker);
  virtual void StartListener(TCPServerV2* listener, unsigned int index);
  virtual void DownloadAndApplyDynamicConfig();
  // slot 38: the work-time table of the workers busy for at least `min_ms`;
  // here only the header row (the rows stay as they are).
  virtual void GetWorkInfo(unsigned int min_ms, WorkInfoHeader& header, WorkInfoRows& rows);

  // Below this many entries the work-info list is never pruned.
  static constexpr size_t kWorkInfoPruneFloor = 64;

  // Adds a starting worker's record to the work-info list. The entries of
  // ended workers are dropped on the way whenever the list has grown to
  // twice its length after the last pruning (and at least to
  // kWorkInfoPruneFloor), so the list stays within twice the number of
  // live workers at that pruning, however many workers come and go.
  void AddWorkInfo(const std::shared_ptr<WorkInfo>& info) NIMB_EXCLUDES(work_info_mutex_);
  // Calls `visit` for each record of the work-info list whose worker still
  // exists, in list order, while the list's mutex is held; the entries of
  // ended workers are dropped from the list on the way.
  void VisitWorkInfos(const std::function<void(WorkInfo&)>& visit) NIMB_EXCLUDES(work_info_mutex_);
  // A copy of the work-info list, taken under its mutex.
  std::list<std::weak_ptr<WorkInfo>> work_info_list() const NIMB_EXCLUDES(work_info_mutex_);

  // The process's new-handler: reports the failed allocation on standard
  // error and in the log with a backtrace, then throws std::bad_alloc.
  static void HandleOutOfMemFromNew();
  // Joins a module thread (nothing for null): waits up to 2 s, then logs
  // and waits without limit; throws PThreadException when the join fails.
  void WaitForModuleTermination(PThread* module);
  // The largest of `count` feature bit numbers; 0 for none.
  static unsigned int GetHighestBitInFeatures(const unsigned int* bits, unsigned int count);

 protected:
  // Program-specific state words, cleared at construction.
  bool app_flag_ = false;
  uint64_t app_words_[6] = {};
  uint64_t app_word_ = 0;

 public:
  // Search for the master management node gives up after three failed
  // passes when either is set.
  bool limited_mgr_search = false;
  bool unbound_tcp_routing = false;

 private:
  // Sets the length at which AddWorkInfo next prunes, from the list as it
  // is now free of ended workers' entries.
  void SetWorkInfoPruneMarkLocked() NIMB_REQUIRES(work_info_mutex_);

  mutable Mutex work_info_mutex_;  // a Boost mutex
  std::list<std::weak_ptr<WorkInfo>> work_info_list_ NIMB_GUARDED_BY(work_info_mutex_);
  size_t work_info_prune_at_ NIMB_GUARDED_BY(work_info_mutex_) = kWorkInfoPruneFloor;
};
