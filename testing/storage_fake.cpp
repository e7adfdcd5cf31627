/*
 * Turns received frames into typed requests and typed answers into wire frames, and carries out
 * chunk operations against the test's object store. WirePeer calls the responder installed by
 * ServeChunkOps(), which decodes the frame, lets Serve() work out the answer and encodes it.
 * mutex_ guards the scripts, file data, marks and store pointer, but is released while the store
 * is called, so that several requests can be in progress. The request lists are decoded anew from
 * the peer's record at each call.
 */
#include "testing/storage_fake.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "msgs/decoder.h"
#include "msgs/encoder.h"
#include "msgs/field_codecs.h"
#include "msgs/net_message.h"
#include "msgs/stat_storage_path_msg.h"
#include "msgs/stat_storage_path_resp_msg.h"

namespace {

constexpr size_t kHeaderSize = 40;
constexpr size_t kFeatureFlagsAt = 4;
constexpr size_t kTargetIdAt = 18;

constexpr uint16_t kChunkOpType = 2187;
constexpr uint16_t kChunkOpRespType = 2188;
// The 0x4 and 0x10 bits are read from requests, while 0x1 is set on answers.
constexpr uint16_t kFeatureProjectId = 0x4;
constexpr uint16_t kFeatureDontUpload = 0x10;
constexpr uint16_t kFeatureHotSize = 0x1;

// The chunk answer in its wire form: u32 answer, u32 error, the message
// text, the parts block (u32 length of the block, u32 count, then per part
// u32 number and text), with feature 0x1 the u64 hot size. Written here
// from the format, apart from the sender's own message classes.
class ChunkAnswerMsg : public NetMessage {
 public:
  // Keeps a reference to the answer, so the answer must outlive the message. ChunkReply() meets
  // this by encoding within the same expression.
  explicit ChunkAnswerMsg(StorageFake::ChunkAnswer const& a) : NetMessage(kChunkOpRespType), a_(a) {
    if (a.with_hot_size) msgFeatureFlags = kFeatureHotSize;
  }

  void EncodePayload(Encoder& e) const override {
    e % a_.answer % static_cast<uint32_t>(a_.err) % encdec::Str(a_.msg);
    encdec::SizeCountWords words(e);
    for (auto const& [number, etag] : a_.parts) e % number % encdec::Str(etag);
    // The count can be given only after the loop has written the parts.
    words.Finish(static_cast<uint32_t>(a_.parts.size()));
    if (a_.with_hot_size) e % a_.hot_size;
  }
  // This class is only sent, so decoding is refused.
  bool DecodePayload(char const*, unsigned long) override { return false; }

 private:
  StorageFake::ChunkAnswer const& a_;
};

}  // namespace

StorageFake::StorageFake(std::vector<std::string> addrs) : peer_(std::move(addrs)) {}

WirePeer::Action StorageFake::PathStatReply(PathStat const& answer) {
  StatStoragePathRespMsg resp;
  resp.result = static_cast<uint32_t>(answer.result);
  resp.value1 = answer.total_space;
  resp.value2 = answer.free_space;
  resp.value3 = answer.total_inodes;
  resp.value4 = answer.free_inodes;
  return WirePeer::Action::Reply(resp);
}

void StorageFake::AnswerPathStats(std::vector<PathStat> const& answers) {
  std::vector<WirePeer::Action> actions;
  for (auto const& a : answers) actions.push_back(PathStatReply(a));
  peer_.Script(StatStoragePathMsg::kType, std::move(actions));
}

std::vector<StorageFake::PathStatRequest> StorageFake::PathStatRequests() const {
  std::vector<PathStatRequest> out;
  for (auto const& m : peer_.Messages()) {
    // The OSD id is the first two bytes of the payload, so a usable frame has at least 42 bytes.
    if (m.type != StatStoragePathMsg::kType || m.frame.size() < kHeaderSize + 2) continue;
    PathStatRequest r;
    r.addr = m.local_addr;
    std::memcpy(&r.feature_flags, m.frame.data() + kFeatureFlagsAt, 2);
    std::memcpy(&r.osd_id, m.frame.data() + kHeaderSize, 2);
    out.push_back(std::move(r));
  }
  return out;
}

WirePeer::Action StorageFake::ChunkReply(ChunkAnswer const& answer) {
  return WirePeer::Action::Reply(ChunkAnswerMsg(answer));
}

// Fills a local request and moves it to *out only at the end, so a failed decode leaves *out as it
// was.
bool StorageFake::DecodeChunkRequest(WirePeer::Received const& m, ChunkRequest* out) {
  if (m.type != kChunkOpType || m.frame.size() < kHeaderSize) return false;
  ChunkRequest r;
  r.addr = m.local_addr;
  std::memcpy(&r.feature_flags, m.frame.data() + kFeatureFlagsAt, 2);
  std::memcpy(&r.target_id, m.frame.data() + kTargetIdAt, 2);
  Decoder d(m.frame.data() + kHeaderSize, m.frame.size() - kHeaderSize);
  d % r.op;
  // Given a Decoder, Encode() reads the fields into r.s3i, in the place where they stand between
  // op and mirrored.
  ChunkS3Info::Encode(&r.s3i, d);
  d % r.mirrored % r.stripe_width % r.fsize % r.osd % encdec::Str(r.eid, 4) % r.aux_1 %
      encdec::Str(r.peid, 4) % encdec::Str(r.upload, 4) % r.put_bid % r.partno % r.part_count %
      encdec::Str(r.key, 4);
  if (r.feature_flags & kFeatureProjectId) d % r.project_id;
  // The payload must be used up exactly. A frame that carries a project id without feature 0x4 has
  // bytes left over and is refused.
  if (!d.Good() || d.position() != m.frame.size() - kHeaderSize) return false;
  *out = std::move(r);
  return true;
}

// The store is set before the responder is installed, so the first request served already finds
// it. The lock is dropped before SetResponder(), which takes the peer's own mutex.
void StorageFake::ServeChunkOps(ObjectStore* store) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    store_ = store;
  }
  peer_.SetResponder(kChunkOpType, [this](WirePeer::Received const& m) {
    ChunkRequest req;
    // A request that does not decode gets no answer; its connection is closed.
    if (!DecodeChunkRequest(m, &req)) return WirePeer::Action::Close();
    return ChunkReply(Serve(req));
  });
}

void StorageFake::AnswerChunkOps(uint16_t target, std::vector<ChunkAnswer> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::move(answers.begin(), answers.end(), std::back_inserter(scripts_[target]));
}

void StorageFake::AnswerChunkOpsOf(uint32_t op, std::vector<ChunkAnswer> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::move(answers.begin(), answers.end(), std::back_inserter(op_scripts_[op]));
}

void StorageFake::SetFileData(std::string const& eid, std::string data) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[eid] = std::move(data);
}

std::string StorageFake::FileData(std::string const& eid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(eid);
  return it != files_.end() ? it->second : std::string();
}

void StorageFake::SetDirty(uint16_t target, std::string const& eid, bool dirty) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first access creates the entry with every mark false.
  marks_[{target, eid}].dirty = dirty;
}

void StorageFake::SetExported(uint16_t target, std::string const& eid, bool exported) {
  std::lock_guard<std::mutex> lock(mutex_);
  marks_[{target, eid}].exported = exported;
}

bool StorageFake::DontUpload(uint16_t target, std::string const& eid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = marks_.find({target, eid});
  return it != marks_.end() && it->second.dont_upload;
}

std::vector<StorageFake::ChunkRequest> StorageFake::ChunkRequests() const {
  std::vector<ChunkRequest> out;
  for (auto const& m : peer_.Messages()) {
    ChunkRequest r;
    if (DecodeChunkRequest(m, &r)) out.push_back(std::move(r));
  }
  return out;
}

// Steps through the file by stripe width, starting at the target's stripe index. With strip 100,
// width 3, partno 1 and size 750 the result is 1, 4, 7, as chunk 10 would start at 1000. A zero
// strip or width would keep the loop from advancing, so it yields no chunks.
std::vector<uint64_t> StorageFake::TargetChunks(ChunkRequest const& req, uint64_t size) {
  std::vector<uint64_t> out;
  const uint64_t chunk = req.s3i.strip;
  if (chunk == 0 || req.stripe_width == 0) return out;
  for (uint64_t j = req.partno; j * chunk < size; j += req.stripe_width) out.push_back(j);
  return out;
}

// Works in three steps: scripts, marks and a snapshot under the lock, then the store calls without
// it, then the results under the lock again. A failed store call returns before the last step, so
// file data and marks stay unchanged.
StorageFake::ChunkAnswer StorageFake::Serve(ChunkRequest const& req) {
  ObjectStore* store = nullptr;
  std::string data;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The target's queue comes before the operation's. A scripted answer is returned as it is,
    // without touching marks, file data or the store.
    for (auto* scripted : {&scripts_[req.target_id], &op_scripts_[req.op]}) {
      if (scripted->empty()) continue;
      ChunkAnswer a = std::move(scripted->front());
      scripted->pop_front();
      return a;
    }
    ChunkMarks& marks = marks_[{req.target_id, req.eid}];
    switch (req.op) {
      case kCheckDirty: {
        ChunkAnswer a;
        a.answer = marks.dirty ? 1 : 0;
        return a;
      }
      case kCheckExported: {
        ChunkAnswer a;
        a.answer = marks.exported ? 1 : 0;
        return a;
      }
      case kSetDontUpload:
        // Each request overwrites the mark, so one without the flag clears it again.
        marks.dont_upload = (req.feature_flags & kFeatureDontUpload) != 0;
        return ChunkAnswer{};
      case kPreload:
      case kUploadPart:
        break;
      default: {
        ChunkAnswer a;
        a.err = NimbErr::InvalidArgument;
        a.msg = "unknown chunk operation";
        return a;
      }
    }
    store = store_;
    // Copied, since another request may change the file once the lock is released.
    data = files_[req.eid];
  }

  ChunkAnswer a;
  // Set ahead of the error returns below, so a failed preload carries the hot size field too.
  a.with_hot_size = req.op == kPreload;
  if (store == nullptr) {
    a.err = NimbErr::S3Error;
    a.msg = "no object store";
    return a;
  }
  const uint64_t chunk = req.s3i.strip;
  std::vector<std::pair<uint64_t, std::string>> loaded;
  for (uint64_t j : TargetChunks(req, req.fsize)) {
    const uint64_t from = j * chunk;
    // The file's last chunk may be short: with strip 100 and fsize 750, chunk 7 starts at 700 and
    // has 50 bytes.
    const uint64_t length = std::min<uint64_t>(chunk, req.fsize - from);
    std::string error;
    if (req.op == kPreload) {
      std::string bytes;
      a.err = store->ReadRange(req.s3i.bucket_id, req.s3i.key, from, length, &bytes, &error);
      if (a.err != NimbErr::OK) {
        a.msg = error;
        return a;
      }
      // Counts the bytes the store returned, which may differ from the length asked for.
      a.hot_size += bytes.size();
      loaded.emplace_back(from, std::move(bytes));
      continue;
    }
    // fsize comes from the request and the data from the fake, so the data may be too short for
    // the chunk.
    if (data.size() < from + length) {
      a.err = NimbErr::IoError;
      a.msg = "chunk data missing";
      return a;
    }
    std::string etag;
    // Part numbers start at 1 where chunk indexes start at 0, so chunk 7 goes up as part 8.
    if (!store->UploadPart(req.put_bid, req.key, req.upload, static_cast<uint32_t>(j + 1),
                           data.substr(from, length), &etag, &error)) {
      a.err = NimbErr::S3Error;
      a.msg = error;
      return a;
    }
    a.parts.emplace_back(static_cast<uint32_t>(j + 1), etag);
  }

  std::lock_guard<std::mutex> lock(mutex_);
  std::string& file = files_[req.eid];
  for (auto& [from, bytes] : loaded) {
    // Written range by range, because other targets may have stored their chunks of the same file
    // in the meantime. Growing the string fills the gaps before this chunk with zero bytes until
    // their own targets load them.
    if (file.size() < from + bytes.size()) file.resize(from + bytes.size());
    file.replace(from, bytes.size(), bytes);
  }
  ChunkMarks& marks = marks_[{req.target_id, req.eid}];
  // Reached only when every chunk went through, and also when the target holds no chunk of the
  // file.
  marks.dirty = false;
  marks.exported = true;
  return a;
}
