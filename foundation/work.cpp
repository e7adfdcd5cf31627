#include "foundation/work.h"

#include <fmt/format.h>

#include <cctype>
#include <typeinfo>

void MergeCidrStats(HighResolutionCidrStatsMap& into, const HighResolutionCidrStatsMap& from) {
  for (const auto& [key, s] : from) {
    HighResolutionStats& t = into[key];
    t.bytes_written += s.bytes_written;
    t.bytes_read += s.bytes_read;
    t.extra_1 += s.extra_1;
    t.extra_2 += s.extra_2;
    t.work_requests += s.work_requests;
  }
}

Work::Work() = default;

Work::~Work() = default;

const std::string& Work::GetCidr() {
  static const std::string default_cidr;
  return default_cidr;
}

bool Work::IsDelayFromResyncOplog() { return false; }

bool Work::CanSkipResyncOplogDelay() { return false; }

void Work::SetWorkInfo(std::shared_ptr<WorkInfo>& info) {
  std::string name = ClassName();
  std::string details = ToStr();
  {
    std::lock_guard<std::mutex> lock(info->mutex);
    info->op_type = std::move(name);
    info->details = std::move(details);
    if (!info->started.load()) {
      info->start_time.SetToNow();
      info->SetStarted(true);
    }
  }
  work_info = info;
}

void Work::SetOpType(const std::string& op, NetMessage* msg) {
  if (!work_info) return;
  std::lock_guard<std::mutex> lock(work_info->mutex);
  work_info->op_type = op;
  work_info->msg = msg;
  if (!work_info->started.load()) {
    work_info->start_time.SetToNow();
    work_info->SetStarted(true);
  }
}

void Work::SetInfoMsgNull() {
  if (!work_info) return;
  std::lock_guard<std::mutex> lock(work_info->mutex);
  work_info->msg = nullptr;
}

std::string Work::ClassName() const {
  const char* name = typeid(*this).name();
  if (*name == '*') ++name;
  while (std::isdigit(static_cast<unsigned char>(*name))) ++name;
  return *name == '\0' ? std::string("-") : std::string(name);
}

std::string Work::ToStr() const { return "NoWorkDetails"; }

Work* ListWorkContainer::GetAndPopNextWork() {
  Work* w = works_.front().release();
  works_.pop_front();
  return w;
}

Work* ListWorkContainer::PeekWork() { return works_.empty() ? nullptr : works_.front().get(); }

void ListWorkContainer::AddWork(Work* work, unsigned int) { works_.emplace_back(work); }

std::string ListWorkContainer::StatsToStr() const {
  return fmt::format("QueueType=ListWorkContainer\nQueueLen={}\n", works_.size());
}

Work* PersonalWorkQueue::GetAndPopNextWork() {
  Work* w = works_.front().release();
  works_.pop_front();
  return w;
}
