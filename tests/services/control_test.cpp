// The test switches, the request log and the program's start-up.
#include <gtest/gtest.h>

#include "services_client.h"
#include "support/run_tool.h"

namespace vlm::test {
namespace {

// Each test gets a fresh kit and fresh services. The kit is declared first, so it is built before
// the services member that is started from kit.Kit().
class ServicesControl : public ::testing::Test {
 protected:
  TestKit kit;
  ServicesFixture services{kit.Kit()};

  // Joins base and path with nothing between them, so base must end with "/", as Primary() and
  // Fallback() do. A transfer that gets no response leaves the status at 0.
  long Status(const std::string& base, const std::string& path) { return Fetch(base + path).status; }
};

// The log lists requests in arrival order with the endpoint name and final status. v1_qq has no
// manifest, so it is 404. The range "1000-" is logged as the header curl sent, "bytes=1000-", and
// answered with 206.
TEST_F(ServicesControl, RequestLogKeepsOrderEndpointRangeAndStatus) {
  Fetch(services.Primary() + "v1_ab12/update.json");
  Fetch(services.Primary() + "v1_qq/update.json");
  Fetch(services.Fallback() + "v1/update.json");
  Fetch(services.Fallback() + "v1/Data/UD.7z", {.range = "1000-"});
  Fetch(services.Primary() + "api/vlm/v1/setData", {.method = "POST", .body = "type=2"});
  services.Control({{"down", "none"}});  // control calls are not logged
  const nlohmann::json expected = nlohmann::json::parse(R"([
    {"server":"primary","method":"GET","path":"/v1_ab12/update.json","range":"","status":200},
    {"server":"primary","method":"GET","path":"/v1_qq/update.json","range":"","status":404},
    {"server":"fallback","method":"GET","path":"/v1/update.json","range":"","status":200},
    {"server":"fallback","method":"GET","path":"/v1/Data/UD.7z","range":"bytes=1000-","status":206},
    {"server":"primary","method":"POST","path":"/api/vlm/v1/setData","range":"","status":200}])");
  EXPECT_EQ(services.Requests(), expected);
  // ClearRequests empties the log, and recording goes on afterwards: one fetch gives exactly one
  // entry.
  services.ClearRequests();
  EXPECT_TRUE(services.Requests().empty());
  Fetch(services.Fallback() + "robots.txt");
  ASSERT_EQ(services.Requests().size(), 1u);
}

// Switches act on both endpoints and stay in force until changed. While an endpoint is down, every
// path on it answers 503, including the probes.
TEST_F(ServicesControl, SwitchesMakeEndpointsMisbehaveUntilReset) {
  const auto& P = services.Primary();
  const auto& F = services.Fallback();
  services.Control({{"down", "primary"}});
  EXPECT_EQ(Status(P, "v1/update.json"), 503);
  EXPECT_EQ(Status(P, "ncsi.txt"), 503);
  EXPECT_EQ(Status(F, "v1/update.json"), 200);

  // Fields are applied in the order given, so "none" followed by "fallback" leaves only the
  // fallback down.
  services.Control({{"down", "none"}, {"down", "fallback"}});
  EXPECT_EQ(Status(P, "v1/update.json"), 200);
  EXPECT_EQ(Status(F, "v1/update.json"), 503);
  EXPECT_EQ(Status(F, "_requests"), 200) << "control stays reachable on a down fallback";

  // After "reset" clears earlier switches, each "fail" takes "prefix:status". The prefix is
  // matched against the start of the request path on either endpoint.
  services.Control({{"reset", ""}, {"fail", "/v1/:500"}, {"fail", "/ncsi:404"}});
  EXPECT_EQ(Status(P, "v1/update.json"), 500);
  EXPECT_EQ(Status(F, "v1/Data/UD.7z"), 500);
  EXPECT_EQ(Status(F, "v1_ab12/update.json"), 200) << "the prefix /v1/ is not /v1_";
  EXPECT_EQ(Status(F, "ncsi.txt"), 404);
  EXPECT_EQ(Status(F, "robots.txt"), 200);

  // "garbage" keeps status 200 but makes every manifest body unparseable as JSON, for the plain
  // and the channel manifest alike. The component file is unaffected.
  services.Control({{"reset", ""}, {"garbage", "update.json"}});
  for (const auto& path : {"v1/update.json", "v1_ab12/update.json"}) {
    auto r = Fetch(F + path);
    EXPECT_EQ(r.status, 200);
    // With exceptions disabled, nlohmann::json returns a discarded value instead of throwing, so
    // is_discarded() detects a body that is not JSON.
    EXPECT_TRUE(nlohmann::json::parse(r.body, nullptr, false).is_discarded()) << r.body;
  }
  EXPECT_EQ(Fetch(F + "v1/Data/UD.7z").body, kit.component);

  services.Control({{"reset", ""}});
  EXPECT_EQ(Fetch(F + "v1/update.json").body, kit.manifest);
}

// Each field set must be refused as a whole. The first set pairs a valid down=primary with an
// invalid rate, and the state read afterwards still shows down "none", so nothing was applied in
// part.
TEST_F(ServicesControl, BadSwitchIsRefusedAndChangesNothing) {
  for (const auto& fields : std::vector<ServicesFixture::Fields>{
           {{"down", "primary"}, {"rate", "fast"}},
           {{"down", "sideways"}},
           {{"fail", "/v1:abc"}},
           {{"fail", "v1/:500"}},
           {{"fail", "/v1/:99"}},
           {{"cut", ""}},
           {{"shutdown", "1"}},
       }) {
    EXPECT_THROW(services.Control(fields), std::runtime_error) << fields[0].first << "=" << fields[0].second;
  }
  // A Control call with no fields changes nothing and returns the current state.
  auto state = services.Control({});
  EXPECT_EQ(state["down"], "none");
  EXPECT_EQ(state["rate"], 0);
  EXPECT_EQ(Status(services.Primary(), "v1/update.json"), 200);
}

// The primary has no _control path. Because the fallback still serves afterwards, the posted
// down=fallback was not applied anywhere.
TEST_F(ServicesControl, ControlIsOnlyOnTheFallback) {
  auto r = Fetch(services.Primary() + "_control", {.method = "POST", .body = "down=fallback"});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Status(services.Fallback(), "v1/update.json"), 200);
}

TEST(ServicesStart, SwitchesGivenAtStartApply) {
  TestKit kit;
  // The same switches given as command-line options take effect from the start. --cut ends the
  // transfer early, which curl reports as CURLE_PARTIAL_FILE.
  ServicesFixture services(kit.Kit(), {"--down", "primary", "--fail", "/robots.txt:418", "--cut", "Data/UD.7z"});
  EXPECT_EQ(Fetch(services.Primary() + "v1/update.json").status, 503);
  EXPECT_EQ(Fetch(services.Fallback() + "robots.txt").status, 418);
  EXPECT_EQ(Fetch(services.Fallback() + "v1/Data/UD.7z").code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(services.Control({})["down"], "primary");
}

// Every bad invocation must exit with code 2 and name its problem in the output. The address line
// starting "primary " must be absent, because it appears only once the program listens.
TEST(ServicesStart, BadInvocationsExplainThemselves) {
  const std::string program = ServicesFixture::ProgramFile().string();
  const fs::path dir = MakeTempDir("vlm-services-start");
  // The settings file has an ArchivePassword but no StatsToken line.
  WriteBytes(dir / "no-token.settings", "[Build]\r\nArchivePassword=x\r\n");
  // This running fixture holds its fallback port, so the last case's attempt to listen on that
  // port must fail.
  ServicesFixture running;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "usage"},
      {{"--port", "http"}, "not a port"},
      {{"--port", "70000"}, "not a port"},
      {{"--port", "0", "--kit", (dir / "missing").string()}, "does not exist"},
      {{"--port", "0", "--settings", (dir / "no-token.settings").string()}, "no StatsToken"},
      {{"--port", "0", "--settings", (dir / "missing.settings").string()}, "cannot read"},
      {{"--port", "0", "--certificate", (dir / "missing.crt").string()}, "certificate"},
      {{"--port", "0", "--rate", "fast"}, "rate"},
      {{"--port", "0", "--colour", "red"}, "unknown option --colour"},
      {{"--port", std::to_string(running.FallbackPort())}, "cannot listen"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunTool(args);
    EXPECT_EQ(r.exitCode, 2) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("primary "), std::string::npos) << "no address before it listens: " << r.output;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vlm::test
