// What the build makes for the services: the certificate and its key, the
// settings keys that point at the stand-in, and a test's own settings.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "services_client.h"
#include "support/run_tool.h"

namespace vlm::test {
namespace {

// The build tool is looked up in "tools" beside the program directory's parent.
const fs::path kBuildTool = ServicesFixture::ProgramDir().parent_path() / "tools" / "vlm-buildtool";

std::string ReadText(const fs::path& file) { return services_detail::ReadAll(file); }

// Finds the first "key=" that follows a newline anywhere in the text, whatever its section, and
// returns the rest of that line up to CR or LF, or "<missing>". The 2 in the start offset skips
// the newline and the '='. For example, "\nA=1\r\n" with key A gives pos 0, start 3 and value "1".
// A key on the very first line is not found.
std::string IniValue(const std::string& text, const std::string& key) {
  auto pos = text.find("\n" + key + "=");
  if (pos == std::string::npos) return "<missing>";
  auto start = pos + key.size() + 2;
  return text.substr(start, text.find_first_of("\r\n", start) - start);
}

class BuildCertificate : public ::testing::Test {
 protected:
  // Each test gets a fresh temp folder, removed in TearDown. The cert and key sit in subfolders
  // that do not exist yet, so the tool has to create them.
  fs::path dir = MakeTempDir("vlm-cert");
  fs::path cert = dir / "bin" / "Data" / "services.crt";
  fs::path key = dir / "services" / "services.key";
  void TearDown() override { fs::remove_all(dir); }

  ToolResult Make(const fs::path& c, const fs::path& k) {
    return RunTool({kBuildTool.string(), "certificate", "--out-cert", c.string(), "--out-key", k.string()});
  }
};

TEST_F(BuildCertificate, SelfSignedForTheLoopbackAndKeptOnceMade) {
  ASSERT_EQ(Make(cert, key).exitCode, 0);
  // The key is readable and writable by the owner only, while the certificate stays readable by
  // others.
  EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(fs::status(cert).permissions() & fs::perms::others_read, fs::perms::none);

  std::unique_ptr<FILE, decltype(&fclose)> cf(fopen(cert.c_str(), "r"), &fclose), kf(fopen(key.c_str(), "r"), &fclose);
  ASSERT_TRUE(cf && kf);
  std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> k(PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr),
                                                        &EVP_PKEY_free);
  ASSERT_TRUE(x && k);
  EXPECT_EQ(X509_check_private_key(x.get(), k.get()), 1);
  EXPECT_EQ(X509_check_ip_asc(x.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(x.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(x.get(), "example.com", 0, 0, nullptr), 0);
  // Subject equal to issuer shows the certificate is self-signed.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);
  // Validity must end between nine and eleven 365-day years from now, and must already have begun.
  time_t nineYears = time(nullptr) + 9L * 365 * 24 * 3600, elevenYears = time(nullptr) + 11L * 365 * 24 * 3600;
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(x.get()), &nineYears), 0);
  EXPECT_LT(X509_cmp_time(X509_get0_notAfter(x.get()), &elevenYears), 0);
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(x.get())), 0);

  const std::string certText = ReadText(cert), keyText = ReadText(key);
  // A second run with a matching pair leaves both files byte for byte.
  ASSERT_EQ(Make(cert, key).exitCode, 0);
  EXPECT_EQ(ReadText(cert), certText) << "a valid pair is kept";
  EXPECT_EQ(ReadText(key), keyText);
}

TEST_F(BuildCertificate, PairThatDoesNotMatchIsMadeAgain) {
  ASSERT_EQ(Make(cert, key).exitCode, 0);
  ASSERT_EQ(Make(dir / "other.crt", dir / "other.key").exitCode, 0);
  const std::string oldCert = ReadText(cert);
  // The key is swapped for another pair's, so certificate and key no longer match.
  fs::copy_file(dir / "other.key", key, fs::copy_options::overwrite_existing);
  ASSERT_EQ(Make(cert, key).exitCode, 0);
  // Both files are made again, and the new key is not the foreign one.
  EXPECT_NE(ReadText(cert), oldCert);
  EXPECT_NE(ReadText(key), ReadText(dir / "other.key"));
  // Without --out-key the tool fails.
  auto r = RunTool({kBuildTool.string(), "certificate", "--out-cert", cert.string()});
  EXPECT_NE(r.exitCode, 0) << "a missing option is an error";
}

TEST(BuildSettings, ExistingFileKeepsSecretsAndGetsTheStandInEndpoints) {
  const fs::path dir = MakeTempDir("vlm-settings");
  const fs::path file = dir / "velmorin.settings";
  // These secrets must survive unchanged in [Build] and must not appear in the tool's output.
  const std::string secrets = "ArchivePassword=Ab3$Ab3$Ab3$Ab3$\r\nResPassword=0123456789AB\r\n"
                              "StatsToken=0123456789abcdef0123456789abcdef\r\n";
  // [Other] also has a StatsHost, which must stay. IniValue returns the first match, the one in
  // [Build].
  WriteBytes(file, "; old\r\n[Build]\r\n" + secrets +
                       "UpdatePrimary=https://127.0.0.1:99/\r\nUpdateFallback=http://127.0.0.1:88/\r\n"
                       "StatsHost=https://127.0.0.1/\r\nLocalKey=mine\r\n[Other]\r\nStatsHost=untouched\r\n");
  auto r = RunTool({kBuildTool.string(), "settings", file.string()});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find("Ab3$"), std::string::npos);
  const std::string text = ReadText(file);
  EXPECT_NE(text.find("[Build]\r\n" + secrets), std::string::npos) << text;
  // StatsHost takes UpdatePrimary's value, and both probe URLs are UpdateFallback plus a file
  // name.
  EXPECT_EQ(IniValue(text, "StatsHost"), "https://127.0.0.1:99/");
  EXPECT_EQ(IniValue(text, "UpdatePrimary"), "https://127.0.0.1:99/");
  EXPECT_EQ(IniValue(text, "UpdateFallback"), "http://127.0.0.1:88/");
  EXPECT_EQ(IniValue(text, "ProbeNcsi"), "http://127.0.0.1:88/ncsi.txt");
  EXPECT_EQ(IniValue(text, "ProbeRobots"), "http://127.0.0.1:88/robots.txt");
  EXPECT_EQ(IniValue(text, "ServicesCertificate"), "Data\\services.crt");
  // Keys the tool does not manage stay as they were.
  EXPECT_EQ(IniValue(text, "LocalKey"), "mine");
  EXPECT_NE(text.find("[Other]\r\nStatsHost=untouched\r\n"), std::string::npos) << "other sections stay";
  // The added keys belong to [Build], before the next section.
  EXPECT_LT(text.find("ProbeNcsi="), text.find("[Other]"));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // A second run finds nothing to change.
  ASSERT_EQ(RunTool({kBuildTool.string(), "settings", file.string()}).exitCode, 0);
  EXPECT_EQ(ReadText(file), text) << "an up-to-date file is left as it is";
  fs::remove_all(dir);
}

// The empty ArchivePassword is replaced with 16 characters and the absent StatsToken is added with
// 32, while the set ResPassword is kept.
TEST(BuildSettings, EmptySecretIsMadeFresh) {
  const fs::path dir = MakeTempDir("vlm-settings");
  const fs::path file = dir / "velmorin.settings";
  WriteBytes(file, "[Build]\r\nArchivePassword=\r\nResPassword=0123456789AB\r\n");
  ASSERT_EQ(RunTool({kBuildTool.string(), "settings", file.string()}).exitCode, 0);
  const std::string text = ReadText(file);
  EXPECT_EQ(IniValue(text, "ArchivePassword").size(), 16u);
  EXPECT_EQ(text.find("ArchivePassword=\r\n"), std::string::npos);
  EXPECT_EQ(IniValue(text, "ResPassword"), "0123456789AB");
  EXPECT_EQ(IniValue(text, "StatsToken").size(), 32u);
  fs::remove_all(dir);
}

TEST(ServicesFixtureSettings, PointAtTheRunningInstanceWithTheBuildSecrets) {
  ServicesFixture services;
  const fs::path dir = MakeTempDir("vlm-prog");
  // The program folder gets the build's secrets, this running instance's endpoints and a copy of
  // the certificate.
  services.WriteSettings(dir);
  const std::string text = ReadText(dir / "velmorin.settings");
  const std::string build = ReadText(ServicesFixture::SettingsFile());
  for (const char* secret : {"ArchivePassword", "ResPassword", "StatsToken"})
    EXPECT_EQ(IniValue(text, secret), IniValue(build, secret)) << secret;
  EXPECT_EQ(IniValue(text, "UpdatePrimary"), services.Primary());
  EXPECT_EQ(IniValue(text, "UpdateFallback"), services.Fallback());
  EXPECT_EQ(IniValue(text, "StatsHost"), services.Primary());
  EXPECT_EQ(IniValue(text, "ProbeNcsi"), services.Fallback() + "ncsi.txt");
  EXPECT_EQ(IniValue(text, "ProbeRobots"), services.Fallback() + "robots.txt");
  EXPECT_EQ(IniValue(text, "ServicesCertificate"), "Data\\services.crt");
  EXPECT_EQ(ReadText(dir / "Data" / "services.crt"), ReadText(ServicesFixture::CertificateFile()));
  EXPECT_EQ(fs::status(dir / "velmorin.settings").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vlm::test
