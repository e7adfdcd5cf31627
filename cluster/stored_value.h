// Reading a cluster-state value from etcd: the current key first; when it
// holds nothing, a value still kept under the older key of the same kind is
// copied to the current key with `write` (the older key is deleted only
// after that write succeeded) and used either way.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cluster/etcd/etcd_client.h"
#include "cluster/etcd/status.h"

using StoredValueWriter = etcd::Status (etcd::ETCDClient::*)(const char*, long);

std::pair<etcd::Status, std::vector<char>> GetStoredValue(etcd::ETCDClient& holder,
                                                          const std::string& key,
                                                          const std::string& legacy_key,
                                                          StoredValueWriter write);
