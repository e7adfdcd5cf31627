// HeartbeatRequestMsg (1019): the datagram with which a node asks the
// management nodes for their heartbeats (Heartbeat datagrams, 1020, answer
// it). No payload. Its senders set feature bits 0x1d; bit 0x1 stands for IPv6
// addresses, 0x4 for sync NICs and 0x8 for version information, and the
// datagram sender drops them for a node that lacks the matching feature.
#pragma once

#include "msgs/simple_msg.h"

class HeartbeatRequestMsg : public SimpleMsg {
 public:
  static constexpr uint16_t kType = 1019;
  static constexpr uint16_t kFeatureIpv6 = 0x1;
  static constexpr uint16_t kFeatureSyncNic = 0x4;
  static constexpr uint16_t kFeatureVersionInfo = 0x8;

  HeartbeatRequestMsg() : SimpleMsg(kType) {}

  uint32_t GetFeatureMask() const override { return 0x3f; }
  void RemoveIpv6Flag() override { msgFeatureFlags &= ~kFeatureIpv6; }
  void RemoveSyncNicFlag() override { msgFeatureFlags &= ~kFeatureSyncNic; }
  void RemoveVersionInfo() override { msgFeatureFlags &= ~kFeatureVersionInfo; }
};
