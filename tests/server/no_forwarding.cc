// test_server is linked with net_request wrapped: every in-process test of
// the server profile runs with a net_request that ends the process, so a
// server form that forwards a request to another data server (a FID(,
// XFD(, IND(, FST( or file statement reaching the remote driver) cannot
// pass unnoticed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "interpreter/channel_info.h"
#include "interpreter/server_requests.h"
#include "remote/remote.h"

extern "C" [[noreturn]] unsigned __wrap__Z11net_requestPvi(void*, int code) {
  std::fprintf(stderr, "the server profile sent request %d to a data server\n", code);
  std::abort();
}

namespace {

// The wrap holds for the built-ins' own road to a server too.
TEST(NoForwarding, NetRequestEndsTheTestProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(net_request(nullptr, DS_REQUEST_FID), "sent request 34");
  EXPECT_DEATH(g_chan_info_request(nullptr, DS_REQUEST_XFD), "sent request 36");
}

}  // namespace
