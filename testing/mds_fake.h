// MdsFake: scripted metadata services for tests, over one WirePeer that
// listens on one port of several loopback addresses, one address per
// metadata node of a test (127.0.0.x), so that a walk over several nodes or
// a mirror group's master and slave can be told apart by address.
//
// Every request type is answered from a script per address, in arrival
// order: owner lookups (LocateOwnerMDSMsg, 2035), entry information
// (GetEntryInfoMsg, 2045), directory and file creation (MkDirMsg, 2001;
// MkFileWithPatternMsg, 2053), removal (RmDirMsg, 2003; UnlinkFileMsg,
// 2007), hot-size updates (SetFileHotSizeMsg, 1190), directory listings
// (ListDirFromOffsetMsg, 2029) and link records (LinkKvMsg, 1226), the last
// two with helpers that cut what is listed into the pages a paged lister
// asks for. Each answer carries its own result, so an error is injected by
// scripting it; Inject() puts silence, a closed stream or any other peer
// action in the script. A request beyond its address's script closes the
// stream (no answer), as the peer does for types without a default reply.
// A script goes before a responder set on the peer, so a scripted answer
// also overrides a namespace served through responders. RequestsOf()
// decodes what came in, to check what a client sent. The fake owns its
// peer; `peer()` reaches its other scripts, silences and records.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "foundation/nimb_err.h"
#include "msgs/entry_info.h"
#include "msgs/net_message.h"
#include "testing/wire_peer.h"

class StripePattern;

class MdsFake {
 public:
  // The answer to one owner-lookup request: a result and the entry at which
  // the service stopped, with its depth.
  struct LocateAnswer {
    NimbErr result = NimbErr::OK;
    EntryInfo entry;
    uint32_t depth = 0;
  };
  // A received owner-lookup request and the address it came in on.
  struct LocateRequest {
    std::string addr;
    uint32_t search_depth = 0;
    uint32_t curr_depth = 0;
    EntryInfo entry;
    std::string path;
  };

  // One entry of a directory listing.
  struct DirEntry {
    std::string name;
    uint8_t type = EntryInfo::kTypeRegularFile;
    uint64_t value_1 = 0;
    uint64_t value_2 = 0;
  };
  // The answer to one listing request: a page of entries and the offset at
  // which the next page starts.
  struct ListAnswer {
    NimbErr result = NimbErr::OK;
    int64_t next_offset = 0;
    std::vector<DirEntry> entries;
  };

  // The answer to one directory creation: a result and the entry that
  // holds the name (the new directory, or what held the name already).
  struct MkDirAnswer {
    NimbErr result = NimbErr::OK;
    EntryInfo entry;
  };
  // The answer to one entry-information request, as far as directories
  // need it: the stripe pattern (shared with the test) and the project id.
  struct EntryInfoAnswer {
    NimbErr result = NimbErr::OK;
    std::shared_ptr<StripePattern const> pattern;
    uint64_t project_id = 0;
  };
  // The answer to one page of link records.
  struct LinkKvAnswer {
    NimbErr result = NimbErr::OK;
    std::list<std::string> entries;
    std::string last_key;
  };

  // A received request of class Req, decoded with the feature and header
  // flags it came with; `msg` may point into `frame`.
  template <typename Req>
  struct Request {
    std::string addr;
    uint16_t feature_flags = 0;
    std::shared_ptr<std::vector<char>> frame;
    std::shared_ptr<Req> msg;
  };

  explicit MdsFake(std::vector<std::string> addrs = {"127.0.0.1"});

  WirePeer& peer() { return peer_; }
  uint16_t port() const { return peer_.port(); }

  // Answers to the next owner-lookup requests on `addr`, appended.
  void AnswerLocate(std::string const& addr, std::vector<LocateAnswer> const& answers);
  // The owner-lookup requests received so far, in arrival order; a request
  // whose payload does not decode is left out.
  std::vector<LocateRequest> LocateRequests() const;

  // Answers to the next listing requests on `addr`, appended.
  void AnswerList(std::string const& addr, std::vector<ListAnswer> const& answers);
  // Scripts the listing of a directory holding `entries`, asked for
  // `page_size` entries at a time from offset `start`: the full pages, then
  // the page with the rest, which is empty when the entries fill whole
  // pages (the lister asks once more after a full page). An entry's offset
  // is its position plus `start`. Returns the number of pages scripted.
  size_t AnswerListing(std::string const& addr, std::vector<DirEntry> const& entries,
                       uint32_t page_size, int64_t start = 0);

  // Answers to the next requests on `addr` of each kind, appended.
  void AnswerMkDir(std::string const& addr, std::vector<MkDirAnswer> const& answers);
  void AnswerEntryInfo(std::string const& addr, std::vector<EntryInfoAnswer> const& answers);
  void AnswerMkFile(std::string const& addr, std::vector<NimbErr> const& results);
  void AnswerRmDir(std::string const& addr, std::vector<NimbErr> const& results);
  void AnswerUnlink(std::string const& addr, std::vector<NimbErr> const& results);
  void AnswerHotSize(std::string const& addr, std::vector<NimbErr> const& results);
  void AnswerLinkKv(std::string const& addr, std::vector<LinkKvAnswer> const& answers);
  // Scripts the listing of the link records `keys` (in key order),
  // `page_size` at a time: the full pages, then the page with the rest,
  // which is empty when the keys fill whole pages. Each page's last key is
  // the last one it holds (the previous page's for an empty page). Returns
  // the number of pages scripted.
  size_t AnswerLinkKvListing(std::string const& addr, std::vector<std::string> const& keys,
                             uint32_t page_size);

  // Puts `count` times `action` (silence, a close, ...) in the script of
  // `type` on `addr`, after what is scripted there already.
  void Inject(std::string const& addr, uint16_t type, WirePeer::Action const& action,
              size_t count = 1);

  // The requests of class Req (type Req::kType) received so far, in arrival
  // order; a request whose payload does not decode is left out.
  template <typename Req>
  std::vector<Request<Req>> RequestsOf() const {
    std::vector<Request<Req>> out;
    for (auto const& m : peer_.Messages()) {
      Request<Req> r;
      if (Decode(m, r)) out.push_back(std::move(r));
    }
    return out;
  }

  // Decodes one received request of class Req into `r` (for a responder set
  // on the peer); false when it is of another type or does not decode.
  template <typename Req>
  static bool Decode(WirePeer::Received const& m, Request<Req>& r) {
    if (m.type != Req::kType || m.frame.size() < NetMessage::kHeaderSize) return false;
    r.addr = m.local_addr;
    r.frame = std::make_shared<std::vector<char>>(m.frame);
    r.msg = std::make_shared<Req>();
    NetMessageHeader header = ReadHeader(*r.frame);
    r.feature_flags = header.msgFeatureFlags;
    r.msg->msgFeatureFlags = header.msgFeatureFlags;
    r.msg->msgFlags = header.msgFlags;
    r.msg->msgHeaderFlags = header.msgHeaderFlags;
    return r.msg->DecodePayload(r.frame->data() + NetMessage::kHeaderSize,
                                r.frame->size() - NetMessage::kHeaderSize);
  }

  static WirePeer::Action LocateReply(LocateAnswer const& answer);
  static WirePeer::Action ListReply(ListAnswer const& answer);
  static WirePeer::Action MkDirReply(MkDirAnswer const& answer);
  static WirePeer::Action EntryInfoReply(EntryInfoAnswer const& answer);
  static WirePeer::Action LinkKvReply(LinkKvAnswer const& answer);

 private:
  // The header fields of a received frame of at least 40 bytes.
  static NetMessageHeader ReadHeader(std::vector<char> const& frame);

  WirePeer peer_;
};
