// Listen over a list of ports and the hello a prober reads.
#include "helper/listen.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/helper.h"
#include "support/api_server.h"
#include "support/http_server.h"

namespace quillery::helper {
namespace {

using quillery::testing::httpAnswer;
using quillery::testing::HttpServer;
using quillery::testing::RunningHelper;

constexpr std::chrono::milliseconds kProbe{2000};

// A port nobody listens on: opened, then closed again.
int freePort() {
  const std::vector<int> any{0};
  return Listen(any).port;
}

TEST(Listen, OpensTheFirstFreePortOnLoopbackCloseOnExec) {
  const int port = freePort();
  const std::vector<int> ports{port, freePort()};
  Listened listened = Listen(ports, kProbe);
  ASSERT_TRUE(listened.listener);
  EXPECT_EQ(listened.port, port);
  EXPECT_FALSE(listened.hello);
  EXPECT_FALSE(listened.error);
  const int fd = listened.listener->release();
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
  close(fd);
}

TEST(Listen, StopsAtACopyOfThisProgramAndPassesOverOtherPrograms) {
  Options options;
  options.Scan = [] { return fonts::Result{}; };
  options.Version = "0.1.3";
  options.Kind = "app";
  RunningHelper copy(std::move(options));
  HttpServer other({{"/v1/hello", httpAnswer(200, R"({"app":"something-else"})")}});
  // A copy that refuses the probe still says who it is.
  HttpServer forbidding({{"/v1/hello", httpAnswer(403, R"({"app":"quillery-helper","version":"9"})")}});
  Listened mine = Listen(std::vector<int>{0});  // held, never accepting: the probe runs into its limit
  ASSERT_TRUE(mine.listener);
  const int after = freePort();

  Listened found = Listen(std::vector<int>{other.port(), copy.port(), after}, kProbe);
  EXPECT_FALSE(found.listener);
  ASSERT_TRUE(found.hello);
  EXPECT_EQ(found.hello->Port, copy.port());
  EXPECT_EQ(found.hello->Kind, "app");
  EXPECT_EQ(found.hello->Version, "0.1.3");

  Listened refused = Listen(std::vector<int>{forbidding.port(), after}, kProbe);
  ASSERT_TRUE(refused.hello);
  EXPECT_EQ(refused.hello->Version, "9");

  Listened next = Listen(std::vector<int>{other.port(), mine.port, after}, std::chrono::milliseconds(200));
  ASSERT_TRUE(next.listener);
  EXPECT_EQ(next.port, after);

  const Listened none = Listen(std::vector<int>{other.port()}, kProbe);
  EXPECT_FALSE(none.listener);
  EXPECT_FALSE(none.hello);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->text, "ports taken by other programs");
  EXPECT_EQ(Listen(std::vector<int>{}).error->text, "ports taken by other programs");
}

TEST(Listen, AStoppedServerRefusesNewConnections) {
  Options options;
  options.Scan = [] { return fonts::Result{}; };
  RunningHelper server(std::move(options));
  const int port = server.port();
  ASSERT_TRUE(HelloAt(port, kProbe));
  EXPECT_TRUE(server.stop());
  EXPECT_FALSE(HelloAt(port, kProbe));
  EXPECT_TRUE(Listen(std::vector<int>{port}).listener);  // and the port is free again
}

TEST(HelloOf, ReadsTheFirstValueAndRefusesOtherShapes) {
  struct Case {
    std::string body;
    bool hello;
    std::string os = "";
    bool background = false;
  };
  const Case cases[] = {
      {R"({"app":"quillery-helper","background":true,"os":"macos","version":"0.1.3"})", true, "macos", true},
      {R"({"app":"quillery-helper","os":null,"extra":[1,2]})", true},
      {R"({"app":"quillery-helper"} and more)", true},  // what follows the first value is not read
      {R"({"app":"quillery-helper"}{"app":"x"})", true},
      {R"({"app":"quillery-helpers"})", false},
      {R"({"version":"0.1.3"})", false},
      {R"({"app":"quillery-helper","background":"yes"})", false},
      {R"({"app":"quillery-helper","os":7})", false},
      {R"(["quillery-helper"])", false},
      {R"({"app":"quillery-helper")", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::optional<Hello> hello = helloOf(c.body);
    ASSERT_EQ(hello.has_value(), c.hello);
    if (!hello) continue;
    EXPECT_EQ(hello->OS, c.os);
    EXPECT_EQ(hello->Background, c.background);
  }
}

}  // namespace
}  // namespace quillery::helper
