// ICommonConfig: the common configuration object of every program of the
// file system. It holds one typed setting per key of the common catalogue,
// the connection authentication hash, the net-plane CIDR map and the root of
// the generic YAML file. Every component reads it through the application's
// common_config(), without locks; dynamic settings are atomics. The settings
// start empty: AbstractConfig::LoadDefaults gives them keys and defaults.
#pragma once

#include <yaml-cpp/yaml.h>

#include <list>
#include <map>
#include <string>
#include <utility>

#include "config/dynamic_config.h"
#include "config/static_config.h"
#include "foundation/rw_lock.h"

class ICommonConfig {
 public:
  ICommonConfig();
  virtual ~ICommonConfig();
  ICommonConfig(const ICommonConfig&) = delete;
  ICommonConfig& operator=(const ICommonConfig&) = delete;

  // Appends the lines of a text file to `lines`, each trimmed of blanks,
  // tabs, CR and LF, leaving out empty lines and lines that start with '#'.
  // Throws InvalidConfigException "Failed to open file: <path>".
  static void LoadFileToStrings(char const* path, std::list<std::string>& lines);

  DynamicConfig<int> log_level;
  StaticConfig<std::string> log_file;

  StaticConfig<int> conn_client_port_udp_base;
  StaticConfig<int> conn_oss_port_udp;
  StaticConfig<int> conn_mds_port_udp;
  StaticConfig<int> conn_agent_port_udp;
  StaticConfig<int> conn_mgr_port_udp;
  StaticConfig<int> conn_user_port_udp_base;
  StaticConfig<int> conn_user_port_udp_shift;
  StaticConfig<int> conn_oss_port;
  StaticConfig<int> conn_mds_port;
  StaticConfig<int> conn_mgr_port;

  StaticConfig<bool> enable_multi_channel;
  DynamicConfig<unsigned int> nr_conn_socks_pernode;
  DynamicConfig<unsigned int> conn_fallback_secs;
  StaticConfig<unsigned int> rdma_buf_size;
  StaticConfig<unsigned int> rdma_buf_num;
  StaticConfig<unsigned int> tcp_buf_size;
  StaticConfig<unsigned int> rdma_tos;
  // Largest memory that decoding one received message may build; a text
  // outside ConfigConvert::DecodeMemBudget is a configuration error.
  CheckedStaticConfig<unsigned long> conn_max_decode_mem;

  StaticConfig<std::string> conn_rdma_excluded_ips;
  StaticConfig<std::string> conn_subnet_filter_file;
  StaticConfig<std::string> conn_ip_whitelist_file;
  StaticConfig<std::string> conn_ip_whitelist;
  StaticConfig<std::string> conn_auth_file;

  // 64-bit connection authentication hash from "conn_auth_file"; 0 for none.
  // A credential: never logged or printed.
  unsigned long conn_auth_hash = 0;

  StaticConfig<std::string> cluster_addr;
  StaticConfig<unsigned int> zone_id;
  DynamicConfig<unsigned int> interval_update_osd_states;
  StaticConfig<unsigned int> timeout_osd_pending;
  StaticConfig<std::string> local_ip;
  StaticConfig<unsigned short> local_node_id;
  DynamicConfig<unsigned int> timeout_loop_sleep;
  DynamicConfig<unsigned int> timeout_sock_send;
  DynamicConfig<unsigned int> timeout_sock_recv;
  DynamicConfig<unsigned int> timeout_sock_conn_ms;
  DynamicConfig<int> timeout_recv_polling_ms;
  DynamicConfig<unsigned int> tcp_keep_idle_secs;
  DynamicConfig<unsigned int> tcp_keep_interval_secs;
  DynamicConfig<unsigned int> tcp_keep_count;

  StaticConfig<unsigned long> s3_aws_buffer_size;
  StaticConfig<unsigned int> s3_aws_file_executor_nr;
  StaticConfig<unsigned int> s3_aws_part_put_executor_nr;
  StaticConfig<unsigned int> s3_aws_part_get_executor_nr;
  StaticConfig<unsigned long> s3_aws_sfile_size;
  StaticConfig<unsigned long> s3_aws_sfile_buffer_size;
  StaticConfig<unsigned int> s3_aws_sfile_put_executor_nr;
  StaticConfig<unsigned int> s3_aws_sfile_get_executor_nr;
  StaticConfig<unsigned int> s3_aws_client_max_connections;
  DynamicConfig<unsigned int> s3_aws_client_request_timeout_ms;

  StaticConfig<bool> prefer_ipv6;
  DynamicConfig<unsigned long> queue_threshold_ms;
  DynamicConfig<unsigned long> calc_threshold_ms;
  StaticConfig<std::string> etcd_user_name;
  StaticConfig<std::string> etcd_user_password;
  DynamicConfig<bool> resync_oplog_delay_ignore_readonly_io;
  StaticConfig<unsigned long> rlimit_nofile;
  StaticConfig<std::string> cidr_priority_file;

  // Net name -> (IPv4 CIDR text, IPv6 CIDR text), from the net-plane file.
  std::map<std::string, std::pair<std::string, std::string>> cidr_info;

  StaticConfig<std::string> yaml_cfg_file;
  // Root of the generic YAML file; a null node until it is loaded.
  YAML::Node yaml_cfg;

  // The management service's address list ("cluster_addr") and datagram
  // port ("conn_mgr_port_udp"), read together under the configuration's
  // lock.
  struct MgmtAddress {
    std::string cluster_addr;
    int port_udp = 0;
  };
  MgmtAddress GetMgmtAddress() const;

 private:
  // Held for reading while related settings are copied together (the
  // management address and its port); its writers are the programs that
  // replace those settings.
  mutable RwLock rwlock_;
};
