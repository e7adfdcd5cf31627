// MetaMsgFactory: the test factory of the folders that talk to metadata
// services. It builds what TestMsgFactory builds plus the metadata answers
// that the file-system client and the bucket link read, so that a test
// application that installs it can receive them from a fake service. Test-only; included by
// *_test.cpp files of this folder and the folders above it.
#pragma once

#include "cluster/msgs/get_entry_info_resp_msg.h"
#include "cluster/msgs/link_kv_resp_msg.h"
#include "cluster/msgs/list_dir_from_offset_resp_msg.h"
#include "cluster/msgs/mk_dir_resp_msg.h"
#include "cluster/msgs/mk_file_with_pattern_msg.h"
#include "msgs/msg_factory_test_util.h"
#include "msgs/rm_dir_msg.h"
#include "msgs/unlink_file_msg.h"

class MetaMsgFactory : public TestMsgFactory {
 public:
  NetMessage* ConstructFromMsgType(unsigned short type) override {
    switch (type) {
      case GetEntryInfoRespMsg::kType:
        return new GetEntryInfoRespMsg();
      case ListDirFromOffsetRespMsg::kType:
        return new ListDirFromOffsetRespMsg();
      case MkDirRespMsg::kType:
        return new MkDirRespMsg();
      case LinkKvRespMsg::kType:
        return new LinkKvRespMsg();
      case MkFileWithPatternRespMsg::kType:
        return new MkFileWithPatternRespMsg();
      case RmDirRespMsg::kType:
        return new RmDirRespMsg();
      case UnlinkFileRespMsg::kType:
        return new UnlinkFileRespMsg();
      default:
        return TestMsgFactory::ConstructFromMsgType(type);
    }
  }
};
