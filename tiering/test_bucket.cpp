/*
 * Probes a bucket on the configured endpoints in turn and folds the answers into one verdict. The
 * client settings are derived first, then a single client is pointed at one host after another. A
 * strict test ends at the first failure, while a lenient one visits every host.
 */
#include "tiering/test_bucket.h"

#include <memory>
#include <vector>

#include "foundation/logger.h"
#include "foundation/string_tk.h"
#include "tiering/s3/retry_strategy.h"
#include "tiering/s3/s3_client.h"

namespace tiering {

s3::ClientConfiguration BucketTestClientConfig(S3BucketCfg const& cfg,
                                               s3::ClientConfiguration base) {
  if (!cfg.region.empty()) base.region = cfg.region;
  base.scheme = cfg.protocol == 0 ? s3::Scheme::kHttps : s3::Scheme::kHttp;
  base.use_virtual_addressing = cfg.uri == 0;
  base.verify_ssl = true;
  base.retry_strategy = std::make_shared<s3::StandardRetryStrategy>(3);
  return base;
}

BucketTestResult TestBucket(S3BucketCfg const& cfg, bool require_all,
                            s3::ClientConfiguration const& base) {
  std::vector<std::string> hosts;
  StringTk::explode(cfg.host, ',', &hosts);
  if (hosts.size() > kMaxTestedHosts) return {"", "Host nums must not exceed 10", false};

  bool ok = false;
  std::string message;
  if (!hosts.empty()) {
    // The token is not handed to the client.
    s3::S3Client client(s3::Credentials{cfg.access, cfg.secret}, BucketTestClientConfig(cfg, base));
    s3::HeadBucketRequest request{cfg.bucket};
    // A strict run starts as passed and returns early on a failure; a lenient one starts as failed
    // until a host answers.
    ok = require_all;
    for (std::string const& host : hosts) {
      client.OverrideEndpoint(host);
      s3::HeadBucketOutcome outcome = client.HeadBucket(request);
      if (outcome.IsSuccess()) {
        if (!require_all) ok = true;
        continue;
      }
      std::string const& error = outcome.GetError().GetMessage();
      if (require_all) {
        NIMB_LOG(LogTopic::s3, kLogWarn, "Test hostname={}, bucket={}, err={}", cfg.host,
                 cfg.bucket, error);
        return {"", host + "  " + error, false};
      }
      // A later success does not clear this: if host A fails and B answers, ok is true while
      // message still holds A's error, so ok alone tells the verdict.
      message = error;
    }
  }
  NIMB_LOG(LogTopic::s3, kLogDbg, "Test hostname={}, bucket={}, err={}", cfg.host, cfg.bucket,
           message);
  return {"", message, ok};
}

}  // namespace tiering
