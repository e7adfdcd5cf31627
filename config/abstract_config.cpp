/*
 * Layers a program's settings from built-in defaults, command-line arguments and one optional
 * key=value file. The defaults fill the members and config_items; the loaders only collect text
 * pairs in kv_map, and ApplyKVMap then moves each pair with a registered key into its setting. The
 * arguments are applied once to learn the file's path and again after the file, so they win over
 * it. Registration must come first, because keys are matched against config_items alone.
 */
#include "config/abstract_config.h"

#include <filesystem>

#include "config/config_convert.h"
#include "foundation/named_exception.h"
#include "foundation/serde.h"

namespace {

// Prefixed rows gain "--" when the caller asks for dashes, Bare rows never do. Without dashes both
// forms register the same text.
enum class KeyForm { Prefixed, Bare };

// Builds the setting of one catalogue row, installs it into `member` and
// registers it under its registration text.
template <typename Setting>
void AddRow(std::map<std::string, ConfigItem*>& items, std::string const& prefix, Setting& member,
            char const* key, char const* def, KeyForm form, CfgInType kind = CfgInType::Plain,
            typename Setting::Converter converter = nullptr) {
  // The member is overwritten in place, so a pointer to it already held in the map stays valid.
  // The setting gets the key without the prefix; only the map text carries it.
  member = Setting(key, def, kind, std::move(converter));
  items[form == KeyForm::Prefixed ? prefix + key : std::string(key)] = &member;
}

}  // namespace

// The arguments are ignored here and read in Init. Hooks called from this constructor would not
// reach a derived override.
AbstractConfig::AbstractConfig(int /*argc*/, char** /*argv*/) {}

AbstractConfig::~AbstractConfig() = default;

// A second call with the same `dash` rewrites the same map entries and discards loaded values.
// With `dash`, log_level is reached by --log_level, but queue_threshold_ms by the plain key.
void AbstractConfig::LoadDefaults(bool dash) {
  const std::string p = dash ? "--" : "";
  auto& m = config_items;
  constexpr KeyForm pre = KeyForm::Prefixed;
  constexpr KeyForm bare = KeyForm::Bare;
  constexpr CfgInType human = CfgInType::HumanStr;

  AddRow(m, p, cfg_file, "cfg_file", "", pre);
  AddRow(m, p, log_level, "log_level", "3", pre);
  AddRow(m, p, log_file, "log_file", "", pre);
  AddRow(m, p, conn_mgr_port, "conn_mgr_port", "7000", pre);
  AddRow(m, p, conn_mgr_port_udp, "conn_mgr_port_udp", "7000", pre);
  AddRow(m, p, conn_mds_port, "conn_mds_port", "7001", pre);
  AddRow(m, p, conn_mds_port_udp, "conn_mds_port_udp", "7001", pre);
  AddRow(m, p, conn_oss_port, "conn_oss_port", "7002", pre);
  AddRow(m, p, conn_oss_port_udp, "conn_oss_port_udp", "7002", pre);
  AddRow(m, p, conn_agent_port_udp, "conn_agent_port_udp", "7003", pre);
  AddRow(m, p, conn_client_port_udp_base, "conn_client_port_udp_base", "7004", pre);
  AddRow(m, p, conn_user_port_udp_base, "conn_user_port_udp_base", "7100", pre);
  AddRow(m, p, conn_user_port_udp_shift, "conn_user_port_udp_shift", "60", pre);
  AddRow(m, p, nr_conn_socks_pernode, "nr_conn_socks_pernode", "6", pre);
  AddRow(m, p, conn_fallback_secs, "conn_fallback_secs", "900", pre);
  AddRow(m, p, rdma_buf_size, "rdma_buf_size", "16384", pre);
  AddRow(m, p, rdma_buf_num, "rdma_buf_num", "80", pre);
  AddRow(m, p, tcp_buf_size, "tcp_buf_size", "4194304", pre);
  AddRow(m, p, rdma_tos, "rdma_tos", "0", pre);
  AddRow(m, p, conn_max_decode_mem, "conn_max_decode_mem", "256M", pre, human,
         ConfigConvert::DecodeMemBudget);
  AddRow(m, p, conn_subnet_filter_file, "conn_subnet_filter_file", "/etc/nimb/net", pre);
  AddRow(m, p, conn_ip_whitelist_file, "conn_ip_whitelist_file", "", pre);
  AddRow(m, p, conn_ip_whitelist, "conn_ip_whitelist", "", pre);
  AddRow(m, p, conn_auth_file, "conn_auth_file", "", pre);
  AddRow(m, p, conn_rdma_excluded_ips, "conn_rdma_excluded_ips", "", pre);
  AddRow(m, p, cluster_addr, "cluster_addr", "", pre);
  AddRow(m, p, zone_id, "zone_id", "0", pre);
  AddRow(m, p, interval_update_osd_states, "interval_update_osd_states", "0", pre);
  AddRow(m, p, local_ip, "local_ip", "", pre);
  AddRow(m, p, timeout_osd_pending, "timeout_osd_pending", "15", pre);
  AddRow(m, p, local_node_id, "local_node_id", "0", pre);
  AddRow(m, p, timeout_loop_sleep, "timeout_loop_sleep", "3", pre);
  AddRow(m, p, timeout_sock_send, "timeout_sock_send", "0", pre);
  AddRow(m, p, timeout_sock_recv, "timeout_sock_recv", "0", pre);
  AddRow(m, p, timeout_sock_conn_ms, "timeout_sock_conn_ms", "5000", pre);
  AddRow(m, p, timeout_recv_polling_ms, "timeout_recv_polling_ms", "5000", pre);
  AddRow(m, p, tcp_keep_idle_secs, "tcp_keep_idle_secs", "3", pre);
  AddRow(m, p, tcp_keep_interval_secs, "tcp_keep_interval_secs", "1", pre);
  AddRow(m, p, tcp_keep_count, "tcp_keep_count", "3", pre);
  AddRow(m, p, prefer_ipv6, "prefer_ipv6", "false", pre);
  // The converter reads the suffix in powers of two, so 50M becomes 50 << 20, or 52428800.
  AddRow(m, p, s3_aws_buffer_size, "s3_aws_buffer_size", "50M", bare, human,
         ConfigConvert::S3AwsBufferSize);
  AddRow(m, p, s3_aws_file_executor_nr, "s3_aws_file_executor_nr", "12", bare);
  AddRow(m, p, s3_aws_part_put_executor_nr, "s3_aws_part_put_executor_nr", "12", bare);
  AddRow(m, p, s3_aws_part_get_executor_nr, "s3_aws_part_get_executor_nr", "12", bare);
  AddRow(m, p, s3_aws_sfile_size, "s3_aws_sfile_size", "5G", bare, human,
         ConfigConvert::HumanStrToUInt64Limit);
  AddRow(m, p, s3_aws_sfile_buffer_size, "s3_aws_sfile_buffer_size", "5M", bare, human,
         ConfigConvert::S3AwsSfileBufferSize);
  AddRow(m, p, s3_aws_sfile_put_executor_nr, "s3_aws_sfile_put_executor_nr", "32", bare);
  AddRow(m, p, s3_aws_sfile_get_executor_nr, "s3_aws_sfile_get_executor_nr", "32", bare);
  AddRow(m, p, s3_aws_client_max_connections, "s3_aws_client_max_connections", "128", bare);
  // Prefixed, unlike the other s3_aws rows, so with `dash` this key needs the leading "--".
  AddRow(m, p, s3_aws_client_request_timeout_ms, "s3_aws_client_request_timeout_ms", "300000", pre);
  AddRow(m, p, enable_multi_channel, "enable_multi_channel", "false", pre);
  AddRow(m, p, queue_threshold_ms, "queue_threshold_ms", "500", bare);
  AddRow(m, p, calc_threshold_ms, "calc_threshold_ms", "1500", bare);
  AddRow(m, p, etcd_user_name, "etcd_user_name", "", pre);
  AddRow(m, p, etcd_user_password, "etcd_user_password", "", pre);
  AddRow(m, p, resync_oplog_delay_ignore_readonly_io, "resync_oplog_delay_ignore_readonly_io",
         "true", bare);
  AddRow(m, p, rlimit_nofile, "rlimit_nofile", "50000000", bare);
  AddRow(m, p, cidr_priority_file, "cidr_priority_file", "/etc/nimb/net_plane.yaml", bare);
  AddRow(m, p, yaml_cfg_file, "yaml_cfg_file", "", bare);
}

void AbstractConfig::Init(int argc, char** argv, bool strict, bool dash) {
  LoadDefaults(dash);
  LoadFromArgs(argc, argv);
  ApplyKVMap(strict);

  // Copied before the second pass, which may assign cfg_file again; a cfg_file line inside the
  // file never leads to another read.
  const std::string path = cfg_file.Val();
  if (!path.empty()) {
    const std::string tmp = path + ".tmpfile";
    std::error_code ec;
    if (strict && std::filesystem::exists(tmp, ec)) {
      throw InvalidConfigException("Temp config file '" + tmp + "' exists!");
    }
    // Leftover pairs of the first pass are dropped, and the arguments among them come back from
    // the second LoadFromArgs. The settings are not reset, so first-pass values stay where the
    // file is silent.
    kv_map.clear();
    LoadFromFile(path.c_str(), dash);
    LoadFromArgs(argc, argv);
    ApplyKVMap(strict);
  }

  InitEtcdDefaults();
  InitImplicitValues();
}

void AbstractConfig::LoadFromArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) serde::FromStr(argv[i], kv_map, true);
}

void AbstractConfig::LoadFromFile(char const* path, bool dash) {
  if (!dash) {
    serde::FromFile(path, kv_map);
    return;
  }
  // Each file key gains "--" before it joins kv_map, so a line log_level=2 is stored under
  // --log_level.
  std::map<std::string, std::string> file_pairs;
  serde::FromFile(path, file_pairs);
  for (auto& [key, value] : file_pairs) kv_map.insert_or_assign("--" + key, value);
}

// Walks the pairs in key order, not in the order given. When a strict call refuses a key, the
// pairs before it are already applied and erased, while it and the later ones remain in kv_map.
void AbstractConfig::ApplyKVMap(bool strict) {
  for (auto it = kv_map.begin(); it != kv_map.end();) {
    const auto item = config_items.find(it->first);
    if (item == config_items.end()) {
      if (strict)
        throw InvalidConfigException("The config argument '" + it->first + "' is invalid");
      ++it;
      continue;
    }
    item->second->InitStr(it->second, strict, nullptr);
    // erase returns the next pair, which keeps the loop valid while the map shrinks. It runs after
    // InitStr, so a pair whose InitStr throws stays.
    it = kv_map.erase(it);
  }
}
