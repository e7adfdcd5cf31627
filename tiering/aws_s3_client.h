// AwsS3Client: the S3 clients of one bucket configuration: per endpoint of
// the configuration's endpoint list an S3 client with four transfer managers
// (uploads and downloads of the large-file and the small-file class), three
// thread pools that all endpoints share, and the round-robin state that
// spreads requests over the endpoints and takes an endpoint out of the
// rotation (SetDown) after a failure worth repeating elsewhere. Whether an
// endpoint is up is kept in the ActiveMap of the bucket id, shared with the
// other clients of that id; a down mark lasts until a client is built for a
// different endpoint list.
//
// Only the client pool builds clients; users hold them through shared
// pointers. The entries of `clients` never move after construction; callers
// reach them through the pointer FetchNextActive returns.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/time.h"
#include "tiering/active_map.h"
#include "tiering/records/s3_bucket_cfg.h"
#include "tiering/s3/client_configuration.h"
#include "tiering/s3/pooled_thread_executor.h"
#include "tiering/s3/s3_client.h"
#include "tiering/s3/transfer_manager.h"

struct ClientManager {
  std::shared_ptr<s3::S3Client> s3_client;
  std::shared_ptr<s3::TransferManager> part_put_tm;
  std::shared_ptr<s3::TransferManager> part_get_tm;
  std::shared_ptr<s3::TransferManager> sfile_put_tm;
  std::shared_ptr<s3::TransferManager> sfile_get_tm;
  std::string endpoint;  // as written in the endpoint list
  bool active = false;
  uint32_t index = 0;  // position in the endpoint list
};

class AwsS3Client {
 public:
  // `base` carries what the bucket configuration does not say (trusted CA
  // file, pause function of the retries, connect routes); its region,
  // scheme, endpoint, addressing, time-outs and connection count are set
  // from the configuration and the arguments. `thread_start` starts the
  // executors' threads (empty: a std::thread each). Throws what the
  // executors throw when a thread cannot start, naming the executor.
  AwsS3Client(const S3BucketCfg& cfg, uint32_t file_executor_nr, uint64_t buffer_size,
              uint32_t part_put_executor_nr, uint32_t part_get_executor_nr,
              uint64_t sfile_buffer_size, uint32_t sfile_put_executor_nr,
              uint32_t sfile_get_executor_nr, uint32_t client_max_connections,
              uint32_t request_timeout_ms, bool use_bucket_cfg,
              std::shared_ptr<ActiveMap> shared_map, const s3::ClientConfiguration& base = {},
              const s3::PooledThreadExecutor::ThreadStart& thread_start = {});
  AwsS3Client(const AwsS3Client&) = delete;
  AwsS3Client& operator=(const AwsS3Client&) = delete;

  // Sets *out to the endpoint to use next and tells whether it is active.
  // With no endpoint up it still hands out every endpoint in turn (false).
  // A configuration without endpoints sets *out to null (false).
  bool FetchNextActive(ClientManager** out);
  // Takes the endpoint out of the rotation (and marks it down for the
  // bucket id).
  void SetDown(ClientManager* endpoint);

  static std::shared_ptr<s3::TransferManager> init_transfer_manager(
      std::shared_ptr<s3::PooledThreadExecutor> executor, uint64_t buffer_size,
      uint32_t thread_count, std::shared_ptr<s3::S3Client> client);

  uint32_t ActiveCount() const;

  std::shared_ptr<s3::PooledThreadExecutor> file_executor;
  std::shared_ptr<s3::PooledThreadExecutor> sfile_executor;
  std::shared_ptr<s3::PooledThreadExecutor> part_executor;
  uint64_t sfile_buffer_size = 0;
  uint64_t buffer_size = 0;
  uint32_t part_put_executor_nr = 0;
  uint32_t part_get_executor_nr = 0;
  uint32_t sfile_put_executor_nr = 0;
  uint32_t sfile_get_executor_nr = 0;
  Time last_use;  // built or last referenced (stamped by the pool)
  std::vector<ClientManager> clients;

 private:
  mutable std::mutex mutex;  // cursor, active_count and the active flags
  uint32_t cursor = 0;
  uint32_t active_count = 0;
  std::shared_ptr<ActiveMap> active_map;
};
