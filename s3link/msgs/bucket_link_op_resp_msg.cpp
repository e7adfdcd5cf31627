/*
 * Encodes and decodes the answer to a link operation from one field list. Fields serves both
 * directions: the coder's type picks the writing or the reading form of LinkMap and HistoryList.
 * Both put a u32 count before their entries, and the order of the calls in Fields is the wire
 * order.
 */
#include "s3link/msgs/bucket_link_op_resp_msg.h"

#include "cluster/rpc_errno.h"
#include "s3link/msgs/link_fields.h"

namespace s3link {

namespace {

void LinkMap(Encoder& e, std::map<uint32_t, BucketLink> const& links) {
  e % static_cast<uint32_t>(links.size());
  for (auto const& [id, link] : links) {
    e % id;
    BucketLinkFields(link, e);
  }
}

void LinkMap(Decoder& d, std::map<uint32_t, BucketLink>& links) {
  uint32_t count = 0;
  d % count;
  links.clear();
  // The count comes from the wire: entries are added only as they decode.
  for (uint32_t i = 0; i < count && d.Good(); ++i) {
    // The node is charged to the decoder before it is made; a refused charge ends the loop with
    // the entries read so far.
    if (!d.Charge(encdec::NodeHeap<std::map<uint32_t, BucketLink>>())) break;
    uint32_t id = 0;
    d % id;
    BucketLink link;
    BucketLinkFields(link, d);
    if (!d.Good()) break;
    // A repeated id overwrites: two pairs with id 5 leave one entry, the second.
    auto& slot = links[id];
    slot = link;
    // Set on its own so that the entry has the version read from the wire, whatever the assignment
    // does with it.
    slot.ver = link.ver;
  }
}

void HistoryList(Encoder& e, std::list<LinkHistory> const& histories) {
  e % static_cast<uint32_t>(histories.size());
  for (LinkHistory const& h : histories) LinkHistoryFields(h, e);
}

void HistoryList(Decoder& d, std::list<LinkHistory>& histories) {
  uint32_t count = 0;
  d % count;
  histories.clear();
  for (uint32_t i = 0; i < count && d.Good(); ++i) {
    if (!d.Charge(encdec::NodeHeap<std::list<LinkHistory>>())) break;
    LinkHistory h;
    LinkHistoryFields(h, d);
    if (d.Good()) histories.push_back(std::move(h));
  }
}

}  // namespace

template <typename Self, typename Coder>
void BucketLinkOpRespMsg::Fields(Self& m, Coder& c) {
  c % m.link_id % m.result;
  LinkMap(c, m.links);
  HistoryList(c, m.histories);
}

template void BucketLinkOpRespMsg::Fields(BucketLinkOpRespMsg const&, Encoder&);
template void BucketLinkOpRespMsg::Fields(BucketLinkOpRespMsg&, Decoder&);

NimbErr BucketLinkOpRespMsg::RpcResult() const { return NimbErrFromErrno(result); }

}  // namespace s3link
