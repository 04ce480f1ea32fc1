// Manifests, component files and probes as the two endpoints serve them.
#include <gtest/gtest.h>

#include "services_client.h"

namespace vlm::test {
namespace {

// Each test gets its own kit and services, with the kit built first.
class ServicesFiles : public ::testing::Test {
 protected:
  TestKit kit;
  ServicesFixture services{kit.Kit()};
};

// The primary speaks HTTPS. By default Fetch verifies it against the build's certificate, and with
// trustBuild false it uses the system store, which must reject it.
TEST_F(ServicesFiles, PrimaryIsHttpsTrustedOnlyThroughTheBuildCertificate) {
  auto trusted = Fetch(services.Primary() + "v1/update.json");
  ASSERT_EQ(trusted.code, CURLE_OK) << curl_easy_strerror(trusted.code);
  EXPECT_EQ(trusted.status, 200);
  EXPECT_EQ(trusted.body, kit.manifest);

  // The certificate names localhost as well as the address.
  std::string port = services.Primary().substr(services.Primary().rfind(':') + 1);
  port.pop_back();
  auto byName = Fetch("https://localhost:" + port + "/v1/update.json", {.resolve = {"localhost:" + port + ":127.0.0.1"}});
  EXPECT_EQ(byName.code, CURLE_OK) << curl_easy_strerror(byName.code);

  auto untrusted = Fetch(services.Primary() + "v1/update.json", {.trustBuild = false});
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(untrusted.code);
  // rfind with position 0 is a prefix test: it returns 0 only if the string starts with the given
  // text.
  EXPECT_EQ(services.Primary().rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_EQ(services.Fallback().rfind("http://127.0.0.1:", 0), 0u);
}

// Every case runs against both endpoints. v1_ab12 is answered from the kit's update_ab12.json.
// v1_a-b is refused with 404, while v1_ab12 and v1_zz9 pass the path check, v1_zz9 failing only
// for lack of a manifest.
TEST_F(ServicesFiles, BothEndpointsServeManifestsAndFiles) {
  struct Case {
    std::string path;
    long status;
    std::string body;
  } cases[] = {
      {"v1/update.json", 200, kit.manifest},
      {"v1_ab12/update.json", 200, kit.channelManifest},
      {"v1_zz9/update.json", 404, ""},  // a channel without its own manifest
      {"v1/Data/UD.7z", 200, kit.component},
      {"v1_ab12/Data/UD.7z", 200, kit.component},  // files resolve against either manifest
      {"v1/Data/missing.7z", 404, ""},
      {"v1/Data", 404, ""},  // a folder is no file
      {"v2/update.json", 404, ""},
      {"v1_a-b/update.json", 404, ""},
  };
  for (const auto& base : {services.Primary(), services.Fallback()}) {
    for (const auto& c : cases) {
      auto r = Fetch(base + c.path);
      ASSERT_EQ(r.code, CURLE_OK) << base << c.path;
      EXPECT_EQ(r.status, c.status) << base << c.path;
      if (c.status == 200) {
        // Comparing with == inside EXPECT_TRUE keeps a 200000-byte body out of the failure
        // message.
        EXPECT_TRUE(r.body == c.body) << base << c.path;
        EXPECT_EQ(r.Header("content-length"), std::to_string(c.body.size())) << c.path;
      }
    }
  }
  EXPECT_EQ(Fetch(services.Fallback() + "v1/update.json").Header("content-type"), "application/json");
}

// Every path tries to reach beyond the kit folder. The attempts are dot segments, encoded dots,
// encoded backslashes, a double slash, and the kit's symlinks link.txt and up, which point
// outside. pathAsIs stops curl from collapsing "../" before sending. "outside" is the text of
// secret.txt, so it must never appear in a body.
TEST_F(ServicesFiles, PathsLeavingTheKitAreNotFound) {
  for (const std::string path : {"v1/../secret.txt", "v1/Data/../../secret.txt", "v1/%2e%2e/secret.txt",
                                 "v1/link.txt", "v1/up/secret.txt", "v1//etc/passwd", "v1/Data%5c..%5c..%5csecret.txt",
                                 "v1_ab12/../../secret.txt"}) {
    auto r = Fetch(services.Fallback() + path, {.pathAsIs = true});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << path;
  }
}

// Worked cases on the 200000-byte file: "100-" gives 200000-100 = 199900 bytes. "-16" is a suffix
// range starting at 199984. "199990-300000" is clipped to 10 bytes. The content-range header then
// reads, for example, "bytes 100-199/200000".
TEST_F(ServicesFiles, RangesResumeWithExactBytes) {
  const auto size = std::to_string(kit.component.size());
  struct Case {
    std::string range;
    size_t from, count;
  } cases[] = {
      {"100-", 100, 199900},
      {"100-199", 100, 100},
      {"199990-300000", 199990, 10},  // an end past the file stops at its end
      {"-16", 199984, 16},
      {"0-0", 0, 1},
  };
  for (const auto& base : {services.Primary(), services.Fallback()}) {
    for (const auto& c : cases) {
      auto r = Fetch(base + "v1/Data/UD.7z", {.range = c.range});
      ASSERT_EQ(r.code, CURLE_OK) << c.range;
      EXPECT_EQ(r.status, 206) << c.range;
      EXPECT_TRUE(r.body == kit.component.substr(c.from, c.count)) << c.range;
      EXPECT_EQ(r.Header("content-length"), std::to_string(c.count)) << c.range;
      EXPECT_EQ(r.Header("content-range"),
                "bytes " + std::to_string(c.from) + "-" + std::to_string(c.from + c.count - 1) + "/" + size)
          << c.range;
    }
  }
  auto beyond = Fetch(services.Fallback() + "v1/Data/UD.7z", {.range = "200000-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("content-range"), "bytes */" + size);
  // Several ranges at once are not offered: the whole file comes back.
  auto several = Fetch(services.Fallback() + "v1/small.bin", {.range = "0-1,4-5"});
  EXPECT_EQ(several.status, 200);
  EXPECT_EQ(several.body, "0123456789");
}

// "cut" announces the full 200000 bytes but stops after 100000. The resumed "100000-" request is
// cut at half of its own 100000 bytes, giving 50000.
TEST_F(ServicesFiles, CutTransferStopsHalfWayAfterAnnouncingTheWholeLength) {
  services.Control({{"cut", "Data/UD.7z"}});
  for (const auto& base : {services.Primary(), services.Fallback()}) {
    auto r = Fetch(base + "v1/Data/UD.7z");
    EXPECT_EQ(r.code, CURLE_PARTIAL_FILE) << base;
    EXPECT_EQ(r.Header("content-length"), "200000");
    EXPECT_EQ(r.body.size(), 100000u);
    EXPECT_TRUE(r.body == kit.component.substr(0, 100000));
    // The rest arrives by a resumed request (cut again at half its length).
    auto rest = Fetch(base + "v1/Data/UD.7z", {.range = "100000-"});
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(rest.body.size(), 50000u);
  }
  // Other files and the manifest are whole.
  EXPECT_EQ(Fetch(services.Fallback() + "v1/update.json").body, kit.manifest);
  // A value with a leading "/" is a whole request path, so only the channel copy of the file is
  // cut.
  services.Control({{"reset", ""}, {"cut", "/v1_ab12/Data/UD.7z"}});
  EXPECT_EQ(Fetch(services.Fallback() + "v1/Data/UD.7z").code, CURLE_OK) << "a request path matches only itself";
  EXPECT_EQ(Fetch(services.Fallback() + "v1_ab12/Data/UD.7z").code, CURLE_PARTIAL_FILE);
}

// "damage" changes a few bytes in place: offset 100000 (the middle) and offset 32768 (inside the
// first 64 KiB), at most 128 bytes in all, with the length unchanged.
TEST_F(ServicesFiles, DamagedFileKeepsItsSizeAndChangesInTheMiddleAndFirstBlock) {
  services.Control({{"damage", "Data/UD.7z"}, {"damage", "small.bin"}});
  auto r = Fetch(services.Fallback() + "v1/Data/UD.7z");
  ASSERT_EQ(r.body.size(), kit.component.size());
  std::vector<size_t> changed;
  for (size_t i = 0; i < r.body.size(); ++i)
    if (r.body[i] != kit.component[i]) changed.push_back(i);
  ASSERT_FALSE(changed.empty());
  EXPECT_TRUE(std::find(changed.begin(), changed.end(), 100000u) != changed.end()) << "the middle";
  EXPECT_TRUE(std::find(changed.begin(), changed.end(), 32768u) != changed.end()) << "inside the first 64 KiB";
  EXPECT_LE(changed.size(), 128u);
  // A range across the middle carries the same damage.
  auto part = Fetch(services.Primary() + "v1/Data/UD.7z", {.range = "99990-100009"});
  // The 20-byte range 99990-100009 returns the same damaged bytes as the whole file, so the damage
  // depends only on the offset.
  EXPECT_TRUE(part.body == r.body.substr(99990, 20));
  // A file smaller than the runs is damaged too, not flipped back.
  auto small = Fetch(services.Fallback() + "v1/small.bin");
  ASSERT_EQ(small.body.size(), 10u);
  // Every one of small.bin's 10 bytes must differ from the original.
  for (size_t i = 0; i < 10; ++i) EXPECT_NE(small.body[i], "0123456789"[i]) << i;
}

TEST_F(ServicesFiles, SlowedTransferStillDeliversTheExactBytes) {
  // A slowed transfer of the last 20000 bytes must still arrive complete and byte-exact. Setting
  // the rate to "0" reads back as 0 in the returned state.
  services.Control({{"rate", "40000"}});
  auto r = Fetch(services.Fallback() + "v1/Data/UD.7z", {.range = "180000-"});
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_TRUE(r.body == kit.component.substr(180000));
  EXPECT_EQ(services.Control({{"rate", "0"}})["rate"], 0);
}

TEST_F(ServicesFiles, ProbesAnswerFixedTexts) {
  for (const auto& base : {services.Primary(), services.Fallback()}) {
    auto ncsi = Fetch(base + "ncsi.txt");
    EXPECT_EQ(ncsi.status, 200);
    EXPECT_EQ(ncsi.body, "VLM NCSI");
    auto robots = Fetch(base + "robots.txt");
    EXPECT_EQ(robots.status, 200);
    EXPECT_EQ(robots.body.rfind("User-agent: *\n", 0), 0u);
  }
  // The probe text "VLM NCSI" is 8 bytes. HEAD reports that length without sending a body.
  EXPECT_EQ(Fetch(services.Fallback() + "ncsi.txt", {.method = "HEAD"}).Header("content-length"), "8");
}

// A fixture started without a kit answers 404 for manifests but still serves the probes.
TEST(ServicesWithoutKit, ManifestsAreNotFound) {
  ServicesFixture services;
  EXPECT_EQ(Fetch(services.Fallback() + "v1/update.json").status, 404);
  EXPECT_EQ(Fetch(services.Fallback() + "ncsi.txt").status, 200);
}

}  // namespace
}  // namespace vlm::test
