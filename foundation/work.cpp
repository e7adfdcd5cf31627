/*
 * Implements the bookkeeping around a work: adding up its counters, publishing what it does into a
 * shared record, and holding it in FIFO lists. A work writes to its record through SetWorkInfo()
 * first, then SetOpType() and SetInfoMsgNull(), which do nothing until a record is attached. The
 * record's mutex covers each update and each reading.
 */
#include "foundation/work.h"

#include <fmt/format.h>

#include <cctype>
#include <typeinfo>

void AddCidrCounters(HighResolutionStats& into, const HighResolutionStats& from) {
  into.bytes_written += from.bytes_written;
  into.bytes_read += from.bytes_read;
  into.extra_1 += from.extra_1;
  into.extra_2 += from.extra_2;
  into.work_requests += from.work_requests;
}

void MergeCidrStats(HighResolutionCidrStatsMap& into, const HighResolutionCidrStatsMap& from) {
  for (const auto& [key, s] : from) AddCidrCounters(into[key], s);
}

// Until SetStarted(false) is called, later works shown in the record keep the earlier start time.
void WorkInfo::StartUnlocked() {
  if (!started.load()) {
    start_time.SetToNow();
    SetStarted(true);
  }
}

void WorkInfo::ShowWork(std::string op, std::string text) {
  MutexLock lock(mutex_);
  op_type = std::move(op);
  details = std::move(text);
  StartUnlocked();
}

void WorkInfo::ShowOp(const std::string& op, NetMessage* message) {
  MutexLock lock(mutex_);
  op_type = op;
  msg = message;
  StartUnlocked();
}

void WorkInfo::ClearMsg() {
  MutexLock lock(mutex_);
  msg = nullptr;
}

uint32_t WorkInfo::ElapsedMicro() const {
  MutexLock lock(mutex_);
  return start_time.ElapsedMicro();
}

WorkInfo::View WorkInfo::Read(const std::function<std::string(NetMessage&)>& msg_details) const {
  MutexLock lock(mutex_);
  View view;
  view.queue_id = queue_id;
  view.msg = msg;
  view.worker_name = worker_name;
  view.op_type = op_type;
  // The callback runs with the mutex held, so it must not call this record's locking operations.
  view.details = msg != nullptr ? msg_details(*msg) : details;
  view.start_time = start_time.stamp();
  return view;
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
  // Both texts are built before ShowWork() takes the mutex, so a slow ToStr() override doesn't
  // block readers.
  info->ShowWork(ClassName(), ToStr());
  work_info = info;
}

void Work::SetOpType(const std::string& op, NetMessage* msg) {
  if (work_info) work_info->ShowOp(op, msg);
}

void Work::SetInfoMsgNull() {
  if (work_info) work_info->ClearMsg();
}

std::string Work::ClassName() const {
  // Gives the dynamic type because Work is polymorphic. With the Itanium ABI a DummyWork reads
  // "9DummyWork", and the length prefix is skipped below.
  const char* name = typeid(*this).name();
  if (*name == '*') ++name;
  while (std::isdigit(static_cast<unsigned char>(*name))) ++name;
  return *name == '\0' ? std::string("-") : std::string(name);
}

std::string Work::ToStr() const { return "NoWorkDetails"; }

Work* ListWorkContainer::GetAndPopNextWork() {
  // Ownership is released before the pop, which would otherwise delete the work being returned.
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
