/*
 * Gives the answers of an application whose program does not override an operation: mostly null,
 * false or empty, in some cases with an error logged as well. The rest is working code shared by
 * programs: a mutex-guarded list of weak worker records that is trimmed as it grows, a handler for
 * failed allocations, and a join that announces a long wait. AddWorkInfo and VisitWorkInfos both
 * drop expired records and then set the length at which the next trimming is due.
 */
#include "foundation/abstract_app.h"

#include <execinfo.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>

#include "foundation/logger.h"
#include "foundation/named_exception.h"

bool AbstractApp::did_runtime_check_ = false;

namespace {

// Takes the name from the caller so that the log line shows the operation that ran and not this
// helper.
void LogUnexpectedCall(const char* function) {
  NIMB_LOG_AS(LogTopic::general, kLogErr, function, "BUG!!! Run here unexpected");
}

}  // namespace

// The base receives `this` before the members of this class exist, so its constructor must not use
// the application through it.
AbstractApp::AbstractApp(std::string name) : PThread(std::move(name), this, true) {}

AbstractApp::~AbstractApp() = default;

std::shared_ptr<Node> AbstractApp::RefMasterMgmt(int) { return nullptr; }

AbstractUDPServer* AbstractApp::getUDPServer() const { return nullptr; }

MultiWorkQueue* AbstractApp::work_queue() const { return nullptr; }

MultiWorkQueue* AbstractApp::GetControlQueue() const { return nullptr; }

bool AbstractApp::app_start() { return false; }

std::map<std::string, uint32_t> AbstractApp::cidr_states_map() const { return {}; }

std::list<NicAddress>& AbstractApp::local_nic_list() {
  // This pointer is released on return, so the reference lasts only as long as the subclass keeps
  // the same list.
  const std::shared_ptr<std::list<NicAddress>> list = local_nic_list_ptr();
  if (list == nullptr) throw std::logic_error("The application has no local NIC list");
  return *list;
}

std::shared_ptr<std::list<NicAddress>> AbstractApp::sync_nic_list_ptr() { return nullptr; }

NicDetectorV2* AbstractApp::GetNicDetector() const { return nullptr; }

SocketConnDetector* AbstractApp::getSocketConndetector() const { return nullptr; }

AbstractNodeMap* AbstractApp::getAbstractNodeMapFromType(NodeType) const { return nullptr; }

NodeType AbstractApp::GetNodeType() { return NodeType{0}; }

MultiWorkQueue* AbstractApp::GetConfigQueue() const {
  LogUnexpectedCall("GetConfigQueue");
  return nullptr;
}

// Unlike the other bool defaults this one reports success, so a program without a store passes
// this step.
bool AbstractApp::AppStoreInit(bool, bool, bool) { return true; }

void AbstractApp::AppStoreUnsetReloaded() {}

StatefulMsgServer* AbstractApp::GetStatefulMsgSvrByFD(int) { return nullptr; }

bool AbstractApp::IsExceededInodeProjQuota(unsigned long) { return false; }

std::string AbstractApp::QueryCidrByIp(IpAddr&) { return ""; }

bool AbstractApp::CheckCidr(const std::string&) { return false; }

bool AbstractApp::ready_for_io() { return false; }

void AbstractApp::StartWorker(Worker*) { LogUnexpectedCall("StartWorker"); }

void AbstractApp::StartListener(TCPServerV2*, unsigned int) { LogUnexpectedCall("StartListener"); }

void AbstractApp::DownloadAndApplyDynamicConfig() {
  LogUnexpectedCall("DownloadAndApplyDynamicConfig");
}

void AbstractApp::GetWorkInfo(unsigned int, WorkInfoHeader& header, WorkInfoRows&) {
  header = {"start_time", "name", "op_type", "used_ms", "details"};
}

void AbstractApp::SetWorkInfoPruneMarkLocked() {
  // With 5 entries left the next pruning comes at 64, with 200 left at 400. Expired entries must
  // be gone first, or they would raise the mark.
  work_info_prune_at_ = std::max(kWorkInfoPruneFloor, 2 * work_info_list_.size());
}

void AbstractApp::AddWorkInfo(const std::shared_ptr<WorkInfo>& info) {
  MutexLock lock(work_info_mutex_);
  // Each pruning walks a list that has doubled since the last one, so the
  // walks cost a constant per added record.
  if (work_info_list_.size() >= work_info_prune_at_) {
    work_info_list_.remove_if([](const std::weak_ptr<WorkInfo>& w) { return w.expired(); });
    SetWorkInfoPruneMarkLocked();
  }
  work_info_list_.push_back(info);
}

void AbstractApp::VisitWorkInfos(const std::function<void(WorkInfo&)>& visit) {
  MutexLock lock(work_info_mutex_);
  for (auto it = work_info_list_.begin(); it != work_info_list_.end();) {
    // The strong reference keeps the record alive during the visit even if its worker ends
    // meanwhile.
    std::shared_ptr<WorkInfo> info = it->lock();
    if (info == nullptr) {
      it = work_info_list_.erase(it);
      continue;
    }
    ++it;
    // The mutex is held here, so `visit` must not call AddWorkInfo, VisitWorkInfos or
    // work_info_list, which all take it.
    visit(*info);
  }
  SetWorkInfoPruneMarkLocked();
}

std::list<std::weak_ptr<WorkInfo>> AbstractApp::work_info_list() const {
  MutexLock lock(work_info_mutex_);
  return work_info_list_;
}

void AbstractApp::HandleOutOfMemFromNew() {
  // Reporting allocates; when that fails too, the nested call gives up at
  // once instead of recursing.
  static thread_local bool reporting = false;
  if (reporting) throw std::bad_alloc();
  // Clears the flag while the exception unwinds, so a later failure on the same thread is reported
  // again.
  struct Reset {
    ~Reset() { reporting = false; }
  } reset;
  reporting = true;
  // Saved before any output, since writing may change errno.
  const int err = errno;
  static constexpr char kText[] =
      "Failed to allocate memory via \"new\" operator. Will try to log a backtrace and then "
      "throw a bad_alloc exception...";
  std::cerr << kText << std::endl;
  std::cerr << "Last errno value: " << err << std::endl;
  NIMB_LOG(LogTopic::general, kLogErr, "{}", kText);
  NIMB_LOG(LogTopic::general, kLogErr, "Last errno value {}", std::strerror(err));
  void* frames[32];
  const int count = backtrace(frames, 32);
  char** symbols = backtrace_symbols(frames, count);
  if (Logger* logger = Logger::logger_.get(); logger != nullptr) {
    logger->LogBacktrace(count, symbols);
  }
  // One free releases the array together with its strings, and it accepts null.
  std::free(symbols);
  // A new-handler that returned would make operator new try again, so this one has to throw.
  throw std::bad_alloc();
}

void AbstractApp::WaitForModuleTermination(PThread* module) {
  if (module == nullptr) return;
  // A thread that never started or was joined already has nothing to wait
  // for (joining it would touch no thread or a finished one).
  if (module->GetID() == 0 || module->IsJoined()) {
    module->Join();
    return;
  }
  timespec deadline{};
  // pthread_timedjoin_np expects an absolute CLOCK_REALTIME time, hence now plus 2 s. If the clock
  // cannot be read, the unlimited wait below takes over.
  if (clock_gettime(CLOCK_REALTIME, &deadline) == 0) {
    deadline.tv_sec += 2;
    const int rc = pthread_timedjoin_np(module->GetID(), nullptr, &deadline);
    if (rc == 0) {
      // The thread was joined without PThread::Join, so it must be marked here; joining it a
      // second time would be undefined.
      module->SetJoined(true);
      return;
    }
    // The error is the return value, not errno. Only a timeout goes on to the unlimited wait.
    if (rc != ETIMEDOUT) throw PThreadException(std::strerror(rc));
  }
  NIMB_LOG(LogTopic::general, kLogWarn, "Waiting for module={} to stop", module->GetName());
  module->Join();
  NIMB_LOG(LogTopic::general, kLogWarn, "module={} stopped", module->GetName());
}

unsigned int AbstractApp::GetHighestBitInFeatures(const unsigned int* bits, unsigned int count) {
  // The entries are bit numbers, not masks: {3, 9, 4} gives 9. The result 0 stands for an empty
  // array as well as for bit 0.
  unsigned int highest = 0;
  for (unsigned int i = 0; i < count; ++i) highest = std::max(highest, bits[i]);
  return highest;
}
