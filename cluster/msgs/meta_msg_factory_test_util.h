// MetaMsgFactory: the test factory of the folders that talk to metadata
// services. It builds what TestMsgFactory builds plus the metadata answers
// that the file-system client reads, so that a test application that
// installs it can receive them from a fake service. Test-only; included by
// *_test.cpp files of this folder and the folders above it.
#pragma once

#include "cluster/msgs/get_entry_info_resp_msg.h"
#include "cluster/msgs/list_dir_from_offset_resp_msg.h"
#include "msgs/msg_factory_test_util.h"

class MetaMsgFactory : public TestMsgFactory {
 public:
  NetMessage* ConstructFromMsgType(unsigned short type) override {
    switch (type) {
      case GetEntryInfoRespMsg::kType:
        return new GetEntryInfoRespMsg();
      case ListDirFromOffsetRespMsg::kType:
        return new ListDirFromOffsetRespMsg();
      default:
        return TestMsgFactory::ConstructFromMsgType(type);
    }
  }
};
