// The one etcd server of a benchmark run: started on first use through the
// test fixture and stopped at exit. A server that cannot start ends the run.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "testing/etcd_fixture.h"

inline EtcdFixture& BenchEtcd() {
  static std::unique_ptr<EtcdFixture> etcd = [] {
    std::string error;
    auto started = EtcdFixture::Start({}, &error);
    if (!started) {
      fprintf(stderr, "cannot start etcd: %s\n", error.c_str());
      exit(1);
    }
    return started;
  }();
  return *etcd;
}
