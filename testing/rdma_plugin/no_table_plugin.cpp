// A library that loads but has no "rdma_socket_impl" table, for the tests of
// the RDMA plug-in loader.
extern "C" __attribute__((visibility("default"))) int nimb_test_rdma_without_table() { return 0; }
