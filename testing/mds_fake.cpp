/*
 * Turns plain answer structs into wire replies and queues them on a WirePeer by address and
 * request type; it also reads the header fields of received frames. The Answer methods pass their
 * structs to ScriptAnswers() with a builder that fills the matching response message, while kinds
 * that carry a result only go through ScriptResults(). The two listing helpers first cut their
 * input into pages and then queue these in the same way. Builders run while the script is written,
 * not when a request arrives.
 */
#include "testing/mds_fake.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "cluster/msgs/get_entry_info_resp_msg.h"
#include "cluster/msgs/link_kv_resp_msg.h"
#include "cluster/msgs/list_dir_from_offset_resp_msg.h"
#include "cluster/msgs/mk_dir_resp_msg.h"
#include "cluster/msgs/mk_file_with_pattern_msg.h"
#include "cluster/stripe_pattern.h"
#include "msgs/get_entry_info_msg.h"
#include "msgs/link_kv_msg.h"
#include "msgs/list_dir_from_offset_msg.h"
#include "msgs/locate_owner_mds_msg.h"
#include "msgs/locate_owner_mds_resp_msg.h"
#include "msgs/mk_dir_msg.h"
#include "msgs/rm_dir_msg.h"
#include "msgs/set_file_hot_size_msg.h"
#include "msgs/unlink_file_msg.h"

namespace {

// Appends the replies of `answers`, built by `reply`, to the script of
// `type` on `addr`.
template <typename Answer, typename MakeReply>
void ScriptAnswers(WirePeer& peer, std::string const& addr, uint16_t type,
                   std::vector<Answer> const& answers, MakeReply reply) {
  std::vector<WirePeer::Action> actions;
  actions.reserve(answers.size());
  // One answer becomes one action in the same order, so the position in `answers` decides which
  // request gets it.
  for (auto const& a : answers) actions.push_back(reply(a));
  peer.ScriptOn(addr, type, std::move(actions));
}

// The replies that carry a result only, of the answer class Resp.
template <typename Resp>
void ScriptResults(WirePeer& peer, std::string const& addr, uint16_t type,
                   std::vector<NimbErr> const& results) {
  // Resp can't be deduced from the arguments, so callers name it; it must be constructible from a
  // NimbErr alone.
  ScriptAnswers(peer, addr, type, results,
                [](NimbErr r) { return WirePeer::Action::Reply(Resp(r)); });
}

}  // namespace

MdsFake::MdsFake(std::vector<std::string> addrs) : peer_(std::move(addrs)) {}

// The last copy ends at byte 40 (32 + 8), so the caller has to check the frame size first, as
// Decode() does. Bytes 8 to 15 are passed over, and no field is set from them.
NetMessageHeader MdsFake::ReadHeader(std::vector<char> const& frame) {
  NetMessageHeader h;
  char const* p = frame.data();
  // memcpy works at any alignment of the buffer; the values are taken in the byte order of the
  // host.
  std::memcpy(&h.msgLength, p, 4);
  std::memcpy(&h.msgFeatureFlags, p + 4, 2);
  std::memcpy(&h.msgFlags, p + 6, 1);
  std::memcpy(&h.msgHeaderFlags, p + 7, 1);
  std::memcpy(&h.msgType, p + 16, 2);
  std::memcpy(&h.msgTargetID, p + 18, 2);
  std::memcpy(&h.msgArgU32, p + 20, 4);
  std::memcpy(&h.msgArgU64A, p + 24, 8);
  std::memcpy(&h.msgArgU64B, p + 32, 8);
  return h;
}

void MdsFake::Inject(std::string const& addr, uint16_t type, WirePeer::Action const& action,
                     size_t count) {
  // The vector holds `count` copies of the action, so a count of 2 uses up two requests of this
  // type.
  peer_.ScriptOn(addr, type, std::vector<WirePeer::Action>(count, action));
}

// Like the other reply builders, this one is static and touches no peer, so a responder can build
// the same reply that a script would hold.
WirePeer::Action MdsFake::LocateReply(LocateAnswer const& answer) {
  LocateOwnerMDSRespMsg resp(answer.result);
  resp.entry = EntryInfoWithDepth(answer.entry, answer.depth);
  return WirePeer::Action::Reply(resp);
}

void MdsFake::AnswerLocate(std::string const& addr, std::vector<LocateAnswer> const& answers) {
  ScriptAnswers(peer_, addr, LocateOwnerMDSMsg::kType, answers, LocateReply);
}

std::vector<MdsFake::LocateRequest> MdsFake::LocateRequests() const {
  std::vector<LocateRequest> out;
  for (auto const& r : RequestsOf<LocateOwnerMDSMsg>()) {
    LocateRequest l;
    l.addr = r.addr;
    l.search_depth = r.msg->search_depth;
    l.curr_depth = r.msg->curr_depth;
    l.entry = r.msg->own_entry_info;
    // The path is stored as a string of its own because the decoded message may point into its
    // frame, and both are released with the temporary request list after the loop.
    l.path = r.msg->own_path.str();
    out.push_back(std::move(l));
  }
  return out;
}

WirePeer::Action MdsFake::ListReply(ListAnswer const& answer) {
  ListDirFromOffsetRespMsg resp(answer.result);
  resp.next_offset = answer.next_offset;
  // The response carries four parallel lists: index i in each belongs to the same entry, so all
  // four must grow together.
  for (DirEntry const& e : answer.entries) {
    resp.names.push_back(e.name);
    resp.entry_types.push_back(e.type);
    resp.values_1.push_back(e.value_1);
    resp.values_2.push_back(e.value_2);
  }
  return WirePeer::Action::Reply(resp);
}

void MdsFake::AnswerList(std::string const& addr, std::vector<ListAnswer> const& answers) {
  ScriptAnswers(peer_, addr, ListDirFromOffsetMsg::kType, answers, ListReply);
}

size_t MdsFake::AnswerListing(std::string const& addr, std::vector<DirEntry> const& entries,
                              uint32_t page_size, int64_t start) {
  std::vector<ListAnswer> pages;
  size_t from = 0;
  for (;;) {
    // With 5 entries and a page size of 2 the pages hold 2, 2 and 1 entries; with 4 entries they
    // hold 2, 2 and 0. No entries at all still give one empty page.
    const size_t n = std::min<size_t>(page_size, entries.size() - from);
    ListAnswer page;
    page.entries.assign(entries.begin() + from, entries.begin() + from + n);
    from += n;
    // `from` has already moved past this page, so this is the offset of the first entry not yet
    // sent: 4 entries in pages of 2 from start 10 give 12, 14 and 14.
    page.next_offset = start + static_cast<int64_t>(from);
    pages.push_back(std::move(page));
    // A short page ends the listing. The test for zero is needed because n < page_size can't hold
    // then, and the loop would add empty pages without end.
    if (n < page_size || page_size == 0) break;
  }
  AnswerList(addr, pages);
  return pages.size();
}

WirePeer::Action MdsFake::MkDirReply(MkDirAnswer const& answer) {
  MkDirRespMsg resp(answer.result);
  resp.entry = answer.entry;
  return WirePeer::Action::Reply(resp);
}

void MdsFake::AnswerMkDir(std::string const& addr, std::vector<MkDirAnswer> const& answers) {
  ScriptAnswers(peer_, addr, MkDirMsg::kType, answers, MkDirReply);
}

WirePeer::Action MdsFake::EntryInfoReply(EntryInfoAnswer const& answer) {
  GetEntryInfoRespMsg resp(answer.result);
  // The response only borrows the pattern; the shared pointer in `answer` keeps it alive while the
  // reply is built.
  resp.pattern = answer.pattern.get();  // without one only the result goes
  resp.project_id = answer.project_id;
  return WirePeer::Action::Reply(resp);
}

void MdsFake::AnswerEntryInfo(std::string const& addr,
                              std::vector<EntryInfoAnswer> const& answers) {
  ScriptAnswers(peer_, addr, GetEntryInfoMsg::kType, answers, EntryInfoReply);
}

void MdsFake::AnswerMkFile(std::string const& addr, std::vector<NimbErr> const& results) {
  // The script is keyed by the type of the request, while the template argument names the class of
  // the response; the two must belong together.
  ScriptResults<MkFileWithPatternRespMsg>(peer_, addr, MkFileWithPatternMsg::kType, results);
}

void MdsFake::AnswerRmDir(std::string const& addr, std::vector<NimbErr> const& results) {
  ScriptResults<RmDirRespMsg>(peer_, addr, RmDirMsg::kType, results);
}

void MdsFake::AnswerUnlink(std::string const& addr, std::vector<NimbErr> const& results) {
  ScriptResults<UnlinkFileRespMsg>(peer_, addr, UnlinkFileMsg::kType, results);
}

void MdsFake::AnswerHotSize(std::string const& addr, std::vector<NimbErr> const& results) {
  ScriptResults<SetFileHotSizeRespMsg>(peer_, addr, SetFileHotSizeMsg::kType, results);
}

WirePeer::Action MdsFake::LinkKvReply(LinkKvAnswer const& answer) {
  LinkKvRespMsg resp(answer.result);
  resp.entries = answer.entries;
  resp.last_key = answer.last_key;
  return WirePeer::Action::Reply(resp);
}

void MdsFake::AnswerLinkKv(std::string const& addr, std::vector<LinkKvAnswer> const& answers) {
  ScriptAnswers(peer_, addr, LinkKvMsg::kType, answers, LinkKvReply);
}

size_t MdsFake::AnswerLinkKvListing(std::string const& addr, std::vector<std::string> const& keys,
                                    uint32_t page_size) {
  std::vector<LinkKvAnswer> pages;
  // Kept across pages so that an empty last page can repeat the key before it: keys a and b in
  // pages of 2 give {a, b} with last key b, then an empty page, again with b. Without keys it
  // stays empty.
  std::string last;
  size_t from = 0;
  for (;;) {
    const size_t n = std::min<size_t>(page_size, keys.size() - from);
    LinkKvAnswer page;
    page.entries.assign(keys.begin() + from, keys.begin() + from + n);
    from += n;
    if (n > 0) last = keys[from - 1];
    page.last_key = last;
    pages.push_back(std::move(page));
    // The same end rule as in AnswerListing(): a short page is the last, and a page size of zero
    // stops after one empty page.
    if (n < page_size || page_size == 0) break;
  }
  AnswerLinkKv(addr, pages);
  return pages.size();
}
