#include "foundation/abstract_app.h"

#include "foundation/logger.h"

AbstractApp::UpperDefaults AbstractApp::upper_defaults_;
bool AbstractApp::did_runtime_check_ = false;

namespace {

void LogUnexpectedCall(const char* function) {
  NIMB_LOG_AS(LogTopic::general, kLogErr, function, "BUG!!! Run here unexpected");
}

}  // namespace

AbstractApp::AbstractApp(std::string name) : PThread(std::move(name), this, true) {}

AbstractApp::~AbstractApp() = default;

std::shared_ptr<Node> AbstractApp::RefMasterMgmt(int port) {
  if (upper_defaults_.ref_master_mgmt == nullptr) return nullptr;
  return upper_defaults_.ref_master_mgmt(*this, port);
}

AbstractUDPServer* AbstractApp::getUDPServer() const { return nullptr; }

MultiWorkQueue* AbstractApp::work_queue() const { return nullptr; }

MultiWorkQueue* AbstractApp::GetControlQueue() const { return nullptr; }

bool AbstractApp::app_start() { return false; }

std::map<std::string, uint32_t> AbstractApp::cidr_states_map() const { return {}; }

std::list<NicAddress>& AbstractApp::local_nic_list() { return *local_nic_list_ptr(); }

std::shared_ptr<std::list<NicAddress>> AbstractApp::sync_nic_list_ptr() { return nullptr; }

NicDetectorV2* AbstractApp::GetNicDetector() const { return nullptr; }

SocketConnDetector* AbstractApp::getSocketConndetector() const { return nullptr; }

AbstractNodeMap* AbstractApp::getAbstractNodeMapFromType(NodeType) const { return nullptr; }

NodeType AbstractApp::GetNodeType() { return NodeType{0}; }

MultiWorkQueue* AbstractApp::GetConfigQueue() const {
  LogUnexpectedCall("GetConfigQueue");
  return nullptr;
}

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

void AbstractApp::GetWorkInfo(unsigned int min_ms, WorkInfoHeader& header, WorkInfoRows& rows) {
  if (upper_defaults_.get_work_info != nullptr) {
    upper_defaults_.get_work_info(*this, min_ms, header, rows);
    return;
  }
  header = {"start_time", "name", "op_type", "used_ms", "details"};
}

void AbstractApp::AddWorkInfo(const std::shared_ptr<WorkInfo>& info) {
  MutexLock lock(work_info_mutex_);
  work_info_list_.push_back(info);
}

void AbstractApp::VisitWorkInfos(const std::function<void(WorkInfo&)>& visit) {
  MutexLock lock(work_info_mutex_);
  for (auto it = work_info_list_.begin(); it != work_info_list_.end();) {
    std::shared_ptr<WorkInfo> info = it->lock();
    if (info == nullptr) {
      it = work_info_list_.erase(it);
      continue;
    }
    ++it;
    visit(*info);
  }
}

std::list<std::weak_ptr<WorkInfo>> AbstractApp::work_info_list() const {
  MutexLock lock(work_info_mutex_);
  return work_info_list_;
}
