// StorageFake: scripted storage services for tests, over one WirePeer that
// listens on one port of several loopback addresses, so that each storage
// host of a test can have an address of its own.
//
// Storage-path statistics (StatStoragePathMsg, 2031) are answered from a
// script of figures, in arrival order over all addresses; once the script is
// used up, the peer's default answer follows (the result set by
// set_osd_result, all figures 0).
//
// Once ServeChunkOps() is called, the fake also serves the bucket link's
// chunk requests (2187, answered with 2188) as the storage services of the
// OSDs would, on the peer's connection threads, once the peer's own scripts
// for 2187 are used up. The OSD a request was routed to is the target id of
// its header (for a mirror or standby group, the member the sender
// resolved). That target's scripted answers go first, then those scripted
// for the request's operation; otherwise the request is carried out:
//   - Preload reads the target's chunks of the file's object (chunk indexes
//     i, i + n, i + 2n, ... for stripe index i of n, the chunk size being
//     the request's strip) from the object store, keeps the bytes as the
//     file's data and answers the bytes read as hot size;
//   - UploadPart uploads the same chunks of the file's data as parts
//     (part number = chunk index + 1) of the request's upload id and key in
//     the request's put bucket and answers their ETags;
//   - CheckDirty and CheckExported answer 1 when the target's chunk of the
//     file is marked dirty or exported (a preload or an upload marks it
//     clean and exported);
//   - SetDontUpload records the request's flag for the target's chunk.
// The file's data is kept per entry id, shared by all targets. The object
// store is the test's (ObjectStore); the fake calls it on the peer's
// connection threads, for several requests at once.
//
// The fake owns its peer; `peer()` reaches its other scripts and records.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/nimb_err.h"
#include "msgs/chunk_s3_info.h"
#include "testing/wire_peer.h"

class StorageFake {
 public:
  // The answer of one statistics request.
  struct PathStat {
    NimbErr result = NimbErr::OK;
    uint64_t total_space = 0;
    uint64_t free_space = 0;
    uint64_t total_inodes = 0;
    uint64_t free_inodes = 0;
  };
  // A received statistics request: the address it came in on, the OSD id
  // of its payload and its header's feature flags.
  struct PathStatRequest {
    std::string addr;
    uint16_t osd_id = 0;
    uint16_t feature_flags = 0;
  };

  // Where the storage services load chunks from and upload parts to. Each
  // call fails with a text in *error when the store did not do it.
  class ObjectStore {
   public:
    virtual ~ObjectStore() = default;
    // Bytes [offset, offset + length) of the object `key` of bucket
    // `bucket_id`. OK, or the error the storage service answers:
    // PermissionDenied when the store refused the read, S3Error when it
    // failed otherwise.
    virtual NimbErr ReadRange(uint32_t bucket_id, std::string const& key, uint64_t offset,
                              uint64_t length, std::string* data, std::string* error) = 0;
    // Uploads `data` as part `part_number` of the multipart upload
    // `upload_id` of `key`; *etag as the store returned it.
    virtual bool UploadPart(uint32_t bucket_id, std::string const& key,
                            std::string const& upload_id, uint32_t part_number,
                            std::string const& data, std::string* etag, std::string* error) = 0;
  };

  // A received chunk request, as its wire form reads.
  struct ChunkRequest {
    std::string addr;        // the address it came in on
    uint16_t target_id = 0;  // the OSD it was routed to
    uint16_t feature_flags = 0;
    uint32_t op = 0;
    ChunkS3Info s3i;
    bool mirrored = false;
    uint32_t stripe_width = 0;
    uint64_t fsize = 0;
    uint16_t osd = 0;
    std::string eid;
    uint32_t aux_1 = 0;
    std::string peid;
    std::string upload;
    uint32_t put_bid = 0;
    uint32_t partno = 0;
    uint16_t part_count = 0;
    std::string key;
    uint64_t project_id = 0;  // feature 0x4
  };
  // A chunk answer. `hot_size` is sent (feature 0x1) when `with_hot_size`.
  struct ChunkAnswer {
    uint32_t answer = 0;
    NimbErr err = NimbErr::OK;
    std::string msg;
    std::list<std::pair<uint32_t, std::string>> parts;
    bool with_hot_size = false;
    uint64_t hot_size = 0;
  };

  // Chunk operation codes as the requests carry them.
  static constexpr uint32_t kPreload = 1;
  static constexpr uint32_t kUploadPart = 2;
  static constexpr uint32_t kCheckDirty = 3;
  static constexpr uint32_t kCheckExported = 4;
  static constexpr uint32_t kSetDontUpload = 5;

  explicit StorageFake(std::vector<std::string> addrs = {"127.0.0.1"});

  WirePeer& peer() { return peer_; }
  uint16_t port() const { return peer_.port(); }

  // Answers to the next statistics requests, appended to the script.
  void AnswerPathStats(std::vector<PathStat> const& answers);
  // The statistics requests received so far, in arrival order.
  std::vector<PathStatRequest> PathStatRequests() const;

  static WirePeer::Action PathStatReply(PathStat const& answer);

  // Serves the chunk requests from now on, with `store` (borrowed; may be
  // null, then a preload or an upload answers S3Error). Takes the peer's
  // responder of type 2187.
  void ServeChunkOps(ObjectStore* store);
  // Answers to the next chunk requests routed to `target`, appended.
  void AnswerChunkOps(uint16_t target, std::vector<ChunkAnswer> answers);
  // Answers to the next chunk requests of operation `op` (kPreload, ...),
  // whatever their target, appended.
  void AnswerChunkOpsOf(uint32_t op, std::vector<ChunkAnswer> answers);
  // The data the storage services hold for the file `eid`.
  void SetFileData(std::string const& eid, std::string data);
  std::string FileData(std::string const& eid) const;
  // Marks of the chunk of `eid` on `target`.
  void SetDirty(uint16_t target, std::string const& eid, bool dirty);
  void SetExported(uint16_t target, std::string const& eid, bool exported);
  bool DontUpload(uint16_t target, std::string const& eid) const;
  // The chunk requests received so far, in arrival order; a request whose
  // payload does not decode is left out.
  std::vector<ChunkRequest> ChunkRequests() const;

  static WirePeer::Action ChunkReply(ChunkAnswer const& answer);
  // Reads a received chunk request; false when it does not decode.
  static bool DecodeChunkRequest(WirePeer::Received const& m, ChunkRequest* out);

 private:
  struct ChunkMarks {
    bool dirty = false;
    bool exported = false;
    bool dont_upload = false;
  };
  using ChunkId = std::pair<uint16_t, std::string>;  // target, entry id

  // The answer to one request.
  ChunkAnswer Serve(ChunkRequest const& req);
  // The chunk indexes the request's target holds within `size` bytes.
  static std::vector<uint64_t> TargetChunks(ChunkRequest const& req, uint64_t size);

  WirePeer peer_;
  ObjectStore* store_ = nullptr;
  mutable std::mutex mutex_;
  std::map<uint16_t, std::deque<ChunkAnswer>> scripts_;
  std::map<uint32_t, std::deque<ChunkAnswer>> op_scripts_;
  std::map<std::string, std::string> files_;
  std::map<ChunkId, ChunkMarks> marks_;
};
