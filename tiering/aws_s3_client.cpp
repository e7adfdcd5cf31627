/*
 * Settles the transfer settings, starts the thread pools, then builds one entry per
 * comma-separated endpoint, its transfer managers running on the part pool or the small-file pool.
 * Afterwards a caller takes an entry from FetchNextActive and reports a bad one to SetDown, so
 * that the next fetch skips it. Each entry carries its own up flag, copied from the ActiveMap at
 * construction and guarded from then on by the client's mutex. SetDown writes both the flag and
 * the map, which has a mutex of its own.
 */
#include "tiering/aws_s3_client.h"

#include <fmt/format.h>

#include <utility>

#include "foundation/logger.h"
#include "foundation/nimb_assert.h"
#include "foundation/string_tk.h"
#include "tiering/aws_async_context.h"

AwsS3Client::AwsS3Client(const S3BucketCfg& cfg, uint32_t file_executor_nr, uint64_t buffer_size_,
                         uint32_t part_put_nr, uint32_t part_get_nr, uint64_t sfile_buffer_size_,
                         uint32_t sfile_put_nr, uint32_t sfile_get_nr,
                         uint32_t client_max_connections, uint32_t request_timeout_ms,
                         bool use_bucket_cfg, std::shared_ptr<ActiveMap> shared_map,
                         const s3::ClientConfiguration& base,
                         const s3::PooledThreadExecutor::ThreadStart& thread_start)
    : buffer_size(buffer_size_),
      part_put_executor_nr(part_put_nr),
      part_get_executor_nr(part_get_nr),
      active_map(std::move(shared_map)) {
  sfile_buffer_size = sfile_buffer_size_;
  sfile_put_executor_nr = sfile_put_nr;
  sfile_get_executor_nr = sfile_get_nr;
  // The bucket's values must replace the arguments before the pools and transfer managers below
  // are sized from them. The request timeout has no counterpart here and comes from the argument
  // either way.
  if (use_bucket_cfg && cfg.is_valid) {
    NIMB_LOG(LogTopic::s3, kLogInfo, "S3 client use bucket config, bucket_id={}, cfg={}", cfg.id,
             fmt::format("(is_valid={},buffer_size={},single_size={},file_executor_nr={},"
                         "part_put_executor_nr={},part_get_executor_nr={},sfile_size={},"
                         "sfile_buffer_size={},sfile_put_executor_nr={},"
                         "sfile_get_executor_nr={}, client_max_connections={})",
                         cfg.is_valid, cfg.buffer_size, cfg.single_size, cfg.file_executor_nr,
                         cfg.part_put_executor_nr, cfg.part_get_executor_nr, cfg.sfile_size,
                         cfg.sfile_buffer_size, cfg.sfile_put_executor_nr,
                         cfg.sfile_get_executor_nr, cfg.client_max_connections));
    buffer_size = cfg.buffer_size;
    sfile_buffer_size = cfg.sfile_buffer_size;
    part_put_executor_nr = cfg.part_put_executor_nr;
    part_get_executor_nr = cfg.part_get_executor_nr;
    sfile_put_executor_nr = cfg.sfile_put_executor_nr;
    sfile_get_executor_nr = cfg.sfile_get_executor_nr;
    file_executor_nr = cfg.file_executor_nr;
    client_max_connections = cfg.client_max_connections;
  }

  // The pools start before the ActiveMap is touched: if a thread cannot start and the constructor
  // throws, the map still holds its previous list and marks. No transfer manager runs on this
  // first pool.
  file_executor =
      std::make_shared<s3::PooledThreadExecutor>(file_executor_nr, thread_start, "file executor");
  sfile_executor = std::make_shared<s3::PooledThreadExecutor>(
      sfile_put_executor_nr + sfile_get_executor_nr, thread_start, "small-file executor");
  // Uploads and downloads share the pool, so it gets the sum of both counts: 12 and 12 give 24
  // threads, and either direction may occupy more than its own 12.
  part_executor = std::make_shared<s3::PooledThreadExecutor>(
      part_put_executor_nr + part_get_executor_nr, thread_start, "part executor");

  s3::ClientConfiguration config = base;
  if (!cfg.region.empty()) config.region = cfg.region;
  config.scheme = cfg.protocol == 0 ? s3::Scheme::kHttps : s3::Scheme::kHttp;
  config.connect_timeout_ms = 5000;
  config.request_timeout_ms = request_timeout_ms;
  config.max_connections = client_max_connections;
  config.verify_ssl = true;
  config.use_virtual_addressing = cfg.uri == 0;
  // The token is never handed to the clients; the credentials never expire.
  s3::Credentials credentials{cfg.access, cfg.secret};

  std::vector<std::string> endpoints;
  StringTk::explode(cfg.host, ',', &endpoints);
  {
    std::lock_guard<std::mutex> lock(active_map->mutex);
    // The raw strings are compared, so "a,b" and "b,a" are different lists and the second one
    // starts with all endpoints up. With an equal string the marks stay, and a client built for
    // new credentials skips the endpoints already found down.
    if (active_map->hosts == cfg.host) {
      Assert(active_map->bits.size() == endpoints.size(), "");
      active_map->bits.resize(endpoints.size(), true);
    } else {
      active_map->hosts = cfg.host;
      active_map->bits.assign(endpoints.size(), true);
    }
    clients.reserve(endpoints.size());
    for (uint32_t i = 0; i < endpoints.size(); ++i) {
      config.endpoint_override = endpoints[i];
      ClientManager entry;
      entry.s3_client = std::make_shared<s3::S3Client>(credentials, config);
      entry.part_put_tm =
          init_transfer_manager(part_executor, buffer_size, part_put_executor_nr, entry.s3_client);
      entry.part_get_tm =
          init_transfer_manager(part_executor, buffer_size, part_get_executor_nr, entry.s3_client);
      entry.sfile_put_tm = init_transfer_manager(sfile_executor, sfile_buffer_size,
                                                 sfile_put_executor_nr, entry.s3_client);
      entry.sfile_get_tm = init_transfer_manager(sfile_executor, sfile_buffer_size,
                                                 sfile_get_executor_nr, entry.s3_client);
      entry.endpoint = endpoints[i];
      entry.index = i;
      // Copied once: a mark that another client of the bucket id sets later does not change this
      // entry. active_count must equal the number of set flags, as FetchNextActive relies on it to
      // end its search.
      entry.active = active_map->bits[i];
      if (entry.active) ++active_count;
      clients.push_back(std::move(entry));
    }
  }
  // The pool does not stamp a new client itself; it measures the idle time from this value until
  // the first stamped use.
  last_use.SetToNow();
}

std::shared_ptr<s3::TransferManager> AwsS3Client::init_transfer_manager(
    std::shared_ptr<s3::PooledThreadExecutor> executor, uint64_t buffer_size, uint32_t thread_count,
    std::shared_ptr<s3::S3Client> client) {
  s3::TransferManagerConfiguration config;
  config.s3_client = std::move(client);
  config.transfer_executor = std::move(executor);
  config.compute_content_md5 = false;
  config.buffer_size = buffer_size;
  // The limit holds per manager, not per pool: 50 MiB buffers and 12 threads allow 600 MiB for one
  // direction of one endpoint, and each further endpoint adds its own. The product is computed in
  // 64 bits.
  config.transfer_buffer_max_heap_size = buffer_size * thread_count;
  config.upload_progress_callback = tiering::TransferAbortCheck;
  config.download_progress_callback = tiering::TransferAbortCheck;
  return s3::TransferManager::Create(config);
}

bool AwsS3Client::FetchNextActive(ClientManager** out) {
  std::lock_guard<std::mutex> lock(mutex);
  const size_t n = clients.size();
  // Also keeps the modulo below from dividing by zero.
  if (n == 0) {
    *out = nullptr;
    return false;
  }
  if (active_count > 0) {
    // Ends within n steps, because a positive active_count means some flag is set and the mutex
    // keeps it so. With three endpoints, number 1 down and cursor at 1, it skips 1, returns 2 and
    // leaves cursor at 3, so the next call returns 0.
    for (;;) {
      ClientManager* entry = &clients[cursor % n];
      ++cursor;
      if (entry->active) {
        *out = entry;
        return true;
      }
    }
  }
  *out = &clients[cursor % n];
  ++cursor;
  return false;
}

void AwsS3Client::SetDown(ClientManager* endpoint) {
  std::lock_guard<std::mutex> lock(mutex);
  // Several requests may fail on one endpoint and each report it. Without the check on the flag, a
  // second report would lower active_count again, to 0 while another of two endpoints is still up.
  if (endpoint == nullptr || !endpoint->active) return;
  NIMB_LOG(LogTopic::s3, kLogInfo, "Bucket stat DOWN id={} uri={}", endpoint->index,
           endpoint->endpoint);
  {
    // Taken while the client's mutex is held; code that needs both must keep this order, or two
    // threads could deadlock.
    std::lock_guard<std::mutex> map_lock(active_map->mutex);
    if (endpoint->index < active_map->bits.size()) active_map->bits[endpoint->index] = false;
  }
  endpoint->active = false;
  --active_count;
}

uint32_t AwsS3Client::ActiveCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return active_count;
}
