// How a connection's teardown reports a writer that did not end cleanly.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

#include "daemon/server/conn_log.hpp"
#include "support/rt_fixture.hpp"

namespace qz::server {
namespace {

using rt::testing::LogCapture;

TEST(ConnLog, AFailedWriterIsWarnedAboutAndAStoppedOneOnlyAtDebug) {
  auto& logs = LogCapture::get();
  logs.clear();
  log_writer_end(7, "close", std::make_exception_ptr(std::runtime_error("peer reset")));
  EXPECT_EQ(logs.count({"WARN", "connection writer failed", "conn_id=7", "step=close", "peer reset"}), 1u);

  // The capture keeps info and above: a writer stopped by cancellation leaves no line there.
  log_writer_end(8, "refused close",
                 std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)));
  EXPECT_EQ(logs.count({"conn_id=8"}), 0u);
}

}  // namespace
}  // namespace qz::server
