// The statistics endpoint: signatures checked against a signer written
// here from the request rules, independently of the service's own.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "services_client.h"

namespace vlm::test {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Returns the 32 characters after "StatsToken=" (11 characters long), or an empty string if there
// is no such line. Tests check the length themselves.
std::string BuildToken() {
  std::ifstream in(ServicesFixture::SettingsFile());
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("StatsToken=", 0) == 0) return line.substr(11, 32);
  return {};
}

// Kept: letters, digits and !$'()*-.@_; a space is "+"; the rest %xx.
std::string Encode(const std::string& text) {
  // Bytes are handled as unsigned, so UTF-8 text is escaped byte by byte in lower-case hex: "中"
  // becomes "%e4%b8%ad" and "~" becomes "%7e". hex holds "%xx" plus its terminator.
  const std::string kept = "!$'()*-.@_";
  std::string out;
  char hex[4];
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || kept.find(c) != std::string::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      std::snprintf(hex, sizeof hex, "%%%02x", c);
      out += hex;
    }
  }
  return out;
}

// EVP_Q_digest computes the SHA-1 in one call. Its 20 bytes become 40 lower-case hex digits, and a
// failed digest is reported through EXPECT_EQ.
std::string Sha1Hex(const std::string& text) {
  unsigned char md[20];
  size_t length = 0;
  EXPECT_EQ(EVP_Q_digest(nullptr, "SHA1", nullptr, text.data(), text.size(), md, &length), 1);
  std::string hex;
  char two[3];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return hex;
}

// The token is added as a pair, then the pairs are sorted by their raw "name=value" text, ignoring
// case, and encoded only after sorting. For example, "token=t0k" comes before "type=3" because o <
// y. "Version=1.0" comes after "udisk..." because v > u, though a case-sensitive sort would put
// "V" before every lower-case letter.
std::string SigningText(Params params, const std::string& token) {
  params.emplace_back("token", token);
  std::sort(params.begin(), params.end(), [](const auto& a, const auto& b) {
    std::string x = a.first + "=" + a.second, y = b.first + "=" + b.second;
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
      return std::tolower(static_cast<unsigned char>(p)) < std::tolower(static_cast<unsigned char>(q));
    });
  });
  std::string text;
  for (const auto& [name, value] : params) text += (text.empty() ? "" : "&") + Encode(name) + "=" + Encode(value);
  return text;
}

// The body the program posts: the parameters in signing order, "sign"
// last, no token.
std::string SignedBody(const Params& params, const std::string& token, const std::string& sign = "") {
  // The body keeps the pairs in the order given, so the receiver must sort them again to check the
  // sign. A non-empty sign argument replaces the computed one.
  std::string body;
  for (const auto& [name, value] : params) body += (body.empty() ? "" : "&") + Encode(name) + "=" + Encode(value);
  return body + "&sign=" + (sign.empty() ? Sha1Hex(SigningText(params, token)) : sign);
}

// Tests edit this list by position: index 2 is type and index 3 is uuid.
Params UsageEvent() {
  return {{"timestamp", "1781512345"}, {"echostr", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
          {"type", "2"}, {"uuid", "9e107d9d372bb6826bd81d3542a419d6"},
          {"version", "0.1.0.0"}, {"channel", "ab12"}, {"usetype", "0"}};
}

// This fixture runs without a kit. The token is read fresh for each test.
class ServicesStatistics : public ::testing::Test {
 protected:
  ServicesFixture services;
  const std::string token = BuildToken();

  // Posts to the primary unless another base is given. Every answer, accepted or refused, must
  // have HTTP status 200, with the outcome in its JSON code. The parse does not throw, so a
  // non-JSON body comes back discarded.
  nlohmann::json Post(const std::string& body, const std::string& base = "") {
    auto r = Fetch((base.empty() ? services.Primary() : base) + "api/vlm/v1/setData", {.method = "POST", .body = body});
    EXPECT_EQ(r.status, 200);
    return nlohmann::json::parse(r.body, nullptr, false);
  }
};

TEST_F(ServicesStatistics, SigningTextFollowsTheRules) {
  // Written out by hand: sorted without regard to case, token included.
  Params p = {{"type", "3"}, {"Version", "1.0"}, {"udisk_faild_msg", "no disk ~ 中"}};
  EXPECT_EQ(SigningText(p, "t0k"),
            "token=t0k&type=3&udisk_faild_msg=no+disk+%7e+%e4%b8%ad&Version=1.0");
}

// An accepted event answers code 0, msg "ok" and a non-empty data value. The recorded events drop
// sign and token and hold the decoded values.
TEST_F(ServicesStatistics, AcceptsCorrectlySignedEventsAndRecordsThemWithoutSign) {
  ASSERT_EQ(token.size(), 32u);
  auto answer = Post(SignedBody(UsageEvent(), token));
  EXPECT_EQ(answer["code"], 0) << answer;
  EXPECT_EQ(answer["msg"], "ok");
  EXPECT_FALSE(answer["data"].get<std::string>().empty());

  // Values that need encoding, and an extra field whose capital letter
  // decides its place only when sorting ignores case.
  Params failed = {{"timestamp", "1781512399"}, {"echostr", "aa"}, {"type", "3"}, {"uuid", "u"},
                   {"version", "0.1.0.0"}, {"usbmode", "1"}, {"method", "2"}, {"make_udisk_code", "E12"},
                   {"build_udisk_status", "1"}, {"udisk_faild_msg", "写入失败: disk ~ (it's) 100% @x*"},
                   {"Zone", "b"}, {"apple", "c"}};
  EXPECT_EQ(Post(SignedBody(failed, token), services.Fallback())["code"], 0);

  auto events = services.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].contains("sign"));
  EXPECT_FALSE(events[0].contains("token"));
  EXPECT_EQ(events[0]["channel"], "ab12");
  EXPECT_EQ(events[0]["usetype"], "0");
  EXPECT_EQ(events[1]["udisk_faild_msg"], "写入失败: disk ~ (it's) 100% @x*");
  services.ClearEvents();
  EXPECT_TRUE(services.Events().empty());
}

// Every body must be refused with code -1 and a non-empty message, and none may be recorded as an
// event.
TEST_F(ServicesStatistics, RefusesWrongSignaturesAndIncompleteRequests) {
  Params withoutUuid = UsageEvent();
  // Position 3 is uuid.
  withoutUuid.erase(withoutUuid.begin() + 3);
  Params unknownType = UsageEvent();
  // Position 2 is type, so the event type becomes 7.
  unknownType[2].second = "7";
  Params withToken = UsageEvent();
  withToken.emplace_back("token", token);
  std::string goodSign = Sha1Hex(SigningText(UsageEvent(), token));
  std::string flipped = goodSign;
  // Changes character 5 while keeping it a hex digit, so the sign's form stays valid.
  flipped[5] = flipped[5] == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"one digit of the sign changed", SignedBody(UsageEvent(), token, flipped)},
      {"signed with another token", SignedBody(UsageEvent(), "0123456789abcdef0123456789abcdef")},
      {"upper-case sign", SignedBody(UsageEvent(), token, [&] {
         std::string s = goodSign;
         for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }())},
      {"no uuid", SignedBody(withoutUuid, token)},
      {"no sign", SignedBody(UsageEvent(), token).substr(0, SignedBody(UsageEvent(), token).find("&sign="))},
      {"unknown event", SignedBody(unknownType, token)},
      {"token sent", SignedBody(withToken, token)},
      {"value changed after signing", [&] {
         std::string b = SignedBody(UsageEvent(), token);
         // Replaces the 9 characters of "usetype=0" after the sign was computed.
         return b.replace(b.find("usetype=0"), 9, "usetype=1");
       }()},
      {"malformed escape", "timestamp=%zz&" + SignedBody(UsageEvent(), token)},
      {"empty body", ""},
  };
  for (const auto& c : cases) {
    auto answer = Post(c.body);
    EXPECT_EQ(answer["code"], -1) << c.what << ": " << answer;
    EXPECT_TRUE(answer["msg"].is_string() && !answer["msg"].get<std::string>().empty()) << c.what;
  }
  EXPECT_TRUE(services.Events().empty());
}

// Type 5 reports without install_unid get a fresh positive numeric id each time. With install_unid
// 77, that value comes back unchanged.
TEST_F(ServicesStatistics, InstallReportKeepsItsIdOrGetsANewOne) {
  Params report = {{"timestamp", "1"}, {"echostr", "e"}, {"type", "5"}, {"uuid", "u"}, {"version", "1"},
                   {"install_type", "1"}, {"system", "win10"}, {"myself", "2"}};
  auto first = Post(SignedBody(report, token));
  auto second = Post(SignedBody(report, token));
  ASSERT_EQ(first["code"], 0);
  EXPECT_NE(first["data"], second["data"]);
  EXPECT_GT(std::stoll(first["data"].get<std::string>()), 0);
  report.emplace_back("install_unid", "77");
  EXPECT_EQ(Post(SignedBody(report, token))["data"], "77");
}

// Only POST is routed to setData, so a GET on it is 404.
TEST_F(ServicesStatistics, TakesOnlyPosts) {
  auto r = Fetch(services.Fallback() + "api/vlm/v1/setData", {.method = "GET"});
  EXPECT_EQ(r.status, 404);
}

}  // namespace
}  // namespace vlm::test
