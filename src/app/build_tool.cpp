// vlm-buildtool: the build's own helper. It writes the development build
// settings (fresh random secrets, kept once made so that archives built
// with them stay readable), packs the encrypted component archive that the
// program embeds, and generates the sources that carry the embedded
// resources and the built-in digests of the shipped files.
//
//   vlm-buildtool settings FILE
//   vlm-buildtool bundle --settings FILE --sevenzip 7ZZ --work DIR
//                 --digests-out CPP --resources-out CPP
//                 [--resource7za FILE] [--member NAME=FILE ...]
//   vlm-buildtool pack --settings FILE --sevenzip 7ZZ --work DIR --out ARCHIVE
//                 --member NAME=FILE ...
//   vlm-buildtool digest-list --list FILE --root DIR FILE...
//   vlm-buildtool certificate --out-cert CRT --out-key KEY
//
// `pack` makes an encrypted component archive (a tool package of Data\Bin);
// `digest-list` adds the digests of files below the program folder DIR to
// its digest list, keeping the entries already there.
//
// `certificate` makes the self-signed certificate of the services stand-in
// (127.0.0.1 and localhost, ten years) and its private key, readable only
// by the owner; a valid pair already there is kept.
//
// Secrets are never printed; the archive password reaches 7zz on its
// standard input, not on its command line.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/file_digest.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "vlm-buildtool: %s\n", message.c_str());
  std::exit(1);
}

std::string RandomText(size_t length, std::string_view alphabet) {
  std::string out;
  while (out.size() < length) {
    unsigned char bytes[64];
    if (RAND_bytes(bytes, sizeof bytes) != 1) Fail("no random bytes from OpenSSL");
    // Rejection sampling keeps every character equally likely.
    const size_t limit = 256 - 256 % alphabet.size();
    for (unsigned char b : bytes) {
      if (b >= limit) continue;
      out += alphabet[b % alphabet.size()];
      if (out.size() == length) break;
    }
  }
  return out;
}

// Printable ASCII without blanks, quotes and the characters INI files or
// shells treat specially.
constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#$%&()*+,-./:<>?@^_{}~";

std::map<std::string, std::string> ReadIniSection(const fs::path& file, const std::string& section) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      current = line.substr(1, line.find(']') - 1);
      continue;
    }
    auto eq = line.find('=');
    if (current == section && eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// The settings keys the build decides (endpoints of the services stand-in
// as the demo starts it, and its certificate relative to the program's
// folder), in the order a new file lists them.
constexpr std::pair<std::string_view, std::string_view> kBuildKeys[] = {
    {"UpdatePrimary", "https://127.0.0.1:99/"},
    {"UpdateFallback", "http://127.0.0.1:88/"},
    {"StatsHost", "https://127.0.0.1:99/"},
    {"ProbeNcsi", "http://127.0.0.1:88/ncsi.txt"},
    {"ProbeRobots", "http://127.0.0.1:88/robots.txt"},
    {"ServicesCertificate", "Data\\services.crt"},
    {"WebSite", "http://127.0.0.1/"},
    {"LicenceUrl", "http://127.0.0.1/licence.html"},
    {"TutorialUrl", "http://127.0.0.1/tutorial.html"},
    {"ReachabilityUrl", "http://127.0.0.1/connect.txt"},
};

// Writes the build settings, or brings an existing file up to date: its
// secrets stay (archives of this build tree are encrypted with them), the
// keys the build decides get the build's values, missing keys are added,
// and everything else in the file is kept.
int WriteSettings(const fs::path& file) {
  const std::pair<std::string, std::function<std::string()>> secrets[] = {
      {"ArchivePassword", [] { return RandomText(16, kPasswordAlphabet); }},
      {"ResPassword", [] { return RandomText(12, "0123456789ABCDEF"); }},
      {"StatsToken", [] { return RandomText(32, "0123456789abcdef"); }},
  };
  std::string old;
  std::vector<std::string> lines;
  {
    std::ifstream in(file, std::ios::binary);
    old.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::istringstream text(old);
    std::string line;
    while (std::getline(text, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
  }
  if (lines.empty())
    lines = {"; Development build settings, generated by the build with fresh random",
             "; secrets. Endpoints point at the services stand-in on this computer."};
  auto section = std::find(lines.begin(), lines.end(), "[Build]");
  if (section == lines.end()) {
    lines.push_back("[Build]");
    section = lines.end() - 1;
  }
  auto end = std::find_if(section + 1, lines.end(), [](const std::string& l) { return !l.empty() && l[0] == '['; });
  std::set<std::string> present;
  for (auto it = section + 1; it != end; ++it) {
    auto eq = it->find('=');
    if (eq == std::string::npos || (*it)[0] == ';') continue;
    const std::string key = it->substr(0, eq);
    for (const auto& [name, value] : kBuildKeys)
      if (key == name) *it = key + "=" + std::string(value);
    // An empty secret counts as missing.
    if (eq + 1 < it->size()) present.insert(key);
  }
  std::vector<std::string> added;
  for (const auto& [name, make] : secrets)
    if (!present.count(name)) added.push_back(name + "=" + make());
  for (const auto& [name, value] : kBuildKeys)
    if (!present.count(std::string(name))) added.push_back(std::string(name) + "=" + std::string(value));
  // Empty secrets found above are replaced, not repeated.
  const auto line = lines.insert(end, added.begin(), added.end());
  lines.erase(std::remove_if(lines.begin(), line,
                             [&](const std::string& l) {
                               for (const auto& [name, make] : secrets)
                                 if (l == name + "=") return true;
                               return false;
                             }),
              line);

  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  if (text == old) return 0;
  fs::create_directories(file.parent_path());
  fs::path temp = file;
  temp += ".new";
  {
    std::ofstream o(temp, std::ios::binary | std::ios::trunc);
    fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write);
    o << text;
    if (!o) Fail("cannot write " + temp.string());
  }
  fs::rename(temp, file);
  return 0;
}

std::string DigestOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) Fail("cannot read " + file.string());
  uint64_t size = fs::file_size(file);
  return vlm::core::SampledDigest(size, [&](uint64_t offset, uint8_t* buffer, size_t count) -> int64_t {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(count));
    return in.gcount();
  });
}

// Runs 7zz to create an encrypted archive of `stage`'s contents; the
// password goes through a pipe to its prompt.
void PackArchive(const std::string& sevenZip, const fs::path& stage, const fs::path& archive,
                 const std::string& password) {
  fs::remove(archive);
  int fds[2];
  if (pipe(fds) != 0) Fail("pipe failed");
  pid_t pid = fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    dup2(fds[0], 0);
    close(fds[0]);
    close(fds[1]);
    if (chdir(stage.c_str()) != 0) _exit(126);
    FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    std::string target = archive.string();
    execlp(sevenZip.c_str(), sevenZip.c_str(), "a", "-t7z", "-p", "-mhe=on", "-bso0", "-bsp0", target.c_str(), "*",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  std::string input = password + "\n";
  ssize_t w = write(fds[1], input.data(), input.size());
  close(fds[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (w != static_cast<ssize_t>(input.size()) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail("7zz could not create " + archive.string());
}

std::string CppString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

void WriteIfChanged(const fs::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in && old == text) return;
  in.close();
  fs::create_directories(file.parent_path());
  std::ofstream o(file, std::ios::binary | std::ios::trunc);
  o << text;
  if (!o) Fail("cannot write " + file.string());
}

// "NAME=FILE" with NAME in the archive's form (backslashes).
std::pair<std::string, fs::path> MemberArgument(const std::string& value) {
  auto eq = value.find('=');
  if (eq == std::string::npos) Fail("--member wants NAME=FILE");
  std::string name = value.substr(0, eq);
  std::replace(name.begin(), name.end(), '/', '\\');
  return {name, fs::path(value.substr(eq + 1))};
}

std::string ArchivePasswordOf(const fs::path& settings) {
  auto password = ReadIniSection(settings, "Build")["ArchivePassword"];
  if (password.size() != 16) Fail("the build settings hold no 16-character ArchivePassword");
  return password;
}

// Copies the members into a staging folder and packs it into `archive`;
// `onMember` sees each staged copy.
void PackMembers(const std::string& sevenZip, const std::string& password, const fs::path& stage,
                 const std::vector<std::pair<std::string, fs::path>>& members, const fs::path& archive,
                 const std::function<void(const std::string&, const fs::path&)>& onMember = {}) {
  fs::remove_all(stage);
  for (const auto& [name, file] : members) {
    std::string rel = name;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    fs::create_directories((stage / rel).parent_path());
    fs::copy_file(file, stage / rel, fs::copy_options::overwrite_existing);
    if (onMember) onMember(name, stage / rel);
  }
  PackArchive(sevenZip, stage, fs::absolute(archive), password);
  fs::remove_all(stage);
}

int Pack(int argc, char** argv) {
  fs::path settings, work, out;
  std::string sevenZip;
  std::vector<std::pair<std::string, fs::path>> members;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--settings") settings = next();
    else if (a == "--sevenzip") sevenZip = next();
    else if (a == "--work") work = next();
    else if (a == "--out") out = next();
    else if (a == "--member") members.push_back(MemberArgument(next()));
    else
      Fail("unknown option " + a);
  }
  if (settings.empty() || sevenZip.empty() || work.empty() || out.empty() || members.empty())
    Fail("pack needs --settings, --sevenzip, --work, --out and at least one --member");
  fs::create_directories(work);
  fs::create_directories(out.parent_path());
  // Packed beside and renamed, so a failed run leaves no half archive.
  fs::path temp = work / (out.filename().string() + ".new");
  PackMembers(sevenZip, ArchivePasswordOf(settings), work / "stage", members, temp);
  fs::rename(temp, out);
  return 0;
}

int DigestList(int argc, char** argv) {
  fs::path list, root;
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--list" && i + 1 < argc) list = argv[++i];
    else if (a == "--root" && i + 1 < argc) root = argv[++i];
    else files.emplace_back(a);
  }
  if (list.empty() || root.empty()) Fail("digest-list needs --list and --root");
  // name=value lines, sorted, no trailing line break; the names are kept
  // as the program writes them (relative, with backslashes).
  std::map<std::string, std::string> entries;
  {
    std::ifstream in(list, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto eq = line.find('=');
      if (eq != std::string::npos && eq > 0) entries[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  const fs::path base = fs::absolute(root).lexically_normal();
  for (const auto& f : files) {
    fs::path rel = fs::absolute(f).lexically_normal().lexically_relative(base);
    if (rel.empty() || *rel.begin() == "..") Fail(f.string() + " is not below " + base.string());
    std::string name = rel.generic_string();
    std::replace(name.begin(), name.end(), '/', '\\');
    // An entry differing only in case is the same file to the program.
    for (auto it = entries.begin(); it != entries.end();) {
      bool same = it->first.size() == name.size() &&
                  std::equal(name.begin(), name.end(), it->first.begin(),
                             [](char x, char y) { return std::tolower(x) == std::tolower(y); });
      it = same ? entries.erase(it) : std::next(it);
    }
    entries[name] = DigestOf(f);
  }
  std::string text;
  for (const auto& [name, value] : entries) text += (text.empty() ? "" : "\n") + name + "=" + value;
  // Always written, so the build sees the list as newer than its tools.
  fs::create_directories(list.parent_path());
  std::ofstream o(list, std::ios::binary | std::ios::trunc);
  o << text;
  if (!o) Fail("cannot write " + list.string());
  return 0;
}

int Bundle(int argc, char** argv) {
  fs::path settings, work, digestsOut, resourcesOut, sevenZa;
  std::string sevenZip;
  std::vector<std::pair<std::string, fs::path>> members;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--settings") settings = next();
    else if (a == "--sevenzip") sevenZip = next();
    else if (a == "--work") work = next();
    else if (a == "--digests-out") digestsOut = next();
    else if (a == "--resources-out") resourcesOut = next();
    else if (a == "--resource7za") sevenZa = next();
    else if (a == "--member") members.push_back(MemberArgument(next()));
    else
      Fail("unknown option " + a);
  }
  if (settings.empty() || work.empty() || digestsOut.empty() || resourcesOut.empty())
    Fail("bundle needs --settings, --work, --digests-out and --resources-out");
  fs::create_directories(work);

  std::vector<std::pair<std::string, std::string>> digests;  // relative path, digest
  std::vector<std::pair<std::string, fs::path>> resources;   // name, file to embed
  if (!sevenZa.empty()) {
    fs::path copy = work / "7za.res";
    fs::copy_file(sevenZa, copy, fs::copy_options::overwrite_existing);
    digests.emplace_back("Data\\Bin\\7za.dll", DigestOf(copy));
    resources.emplace_back("7za", copy);
  }
  if (!members.empty()) {
    if (sevenZip.empty()) Fail("--sevenzip is needed to pack members");
    fs::path archive = work / "xldl.7z";
    PackMembers(sevenZip, ArchivePasswordOf(settings), work / "xldl-stage", members, archive,
                [&](const std::string& name, const fs::path& staged) {
                  digests.emplace_back("Data\\Bin\\" + name, DigestOf(staged));
                });
    resources.emplace_back("xldl", archive);
  }
  std::sort(digests.begin(), digests.end());

  std::ostringstream d;
  d << "// Generated by vlm-buildtool: digests of the files this build ships.\n"
       "#include \"core/program_data.h\"\n\nnamespace {\n\n"
       "const vlm::core::BuiltInDigest kDigests[] = {\n";
  for (const auto& [rel, digest] : digests) d << "    {" << CppString(rel) << ", \"" << digest << "\"},\n";
  d << "    {nullptr, nullptr}};\n\n"
       "struct Register {\n  Register() {\n"
       "    vlm::core::RegisterBuiltInDigests(std::span(kDigests, std::size(kDigests) - 1));\n  }\n} reg;\n\n"
       "}  // namespace\n";
  WriteIfChanged(digestsOut, d.str());

  std::ostringstream r;
  r << "// Generated by vlm-buildtool: the program's raw-data resources.\n"
       "#include \"core/program_data.h\"\n\n";
  for (size_t i = 0; i < resources.size(); ++i) {
    const auto& [name, file] = resources[i];
    std::string sym = "vlm_resource_" + std::to_string(i);
    r << "// " << name << ": " << DigestOf(file) << ", " << fs::file_size(file) << " bytes\n"
      << "__asm__(\".section .rodata\\n.balign 16\\n.global " << sym << "_begin\\n" << sym << "_begin:\\n"
      << ".incbin \\\"" << fs::absolute(file).string() << "\\\""
      << "\\n.global " << sym << "_end\\n" << sym << "_end:\\n.byte 0\\n.previous\\n\");\n"
      << "extern \"C\" const unsigned char " << sym << "_begin[], " << sym << "_end[];\n";
  }
  r << "\nnamespace {\n\nconst vlm::core::ResourceData kResources[] = {\n";
  for (size_t i = 0; i < resources.size(); ++i) {
    std::string sym = "vlm_resource_" + std::to_string(i);
    r << "    {" << CppString(resources[i].first) << ", " << sym << "_begin, " << sym << "_end},\n";
  }
  r << "    {nullptr, nullptr, nullptr}};\n\n"
       "struct Register {\n  Register() {\n"
       "    vlm::core::RegisterProgramResources(std::span(kResources, std::size(kResources) - 1));\n  }\n} reg;\n\n"
       "}  // namespace\n";
  WriteIfChanged(resourcesOut, r.str());
  return 0;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A certificate and key that belong together and stay valid for at least
// another month.
bool UsableCertificate(const fs::path& certFile, const fs::path& keyFile) {
  std::unique_ptr<FILE, decltype(&std::fclose)> c(std::fopen(certFile.c_str(), "r"), &std::fclose);
  std::unique_ptr<FILE, decltype(&std::fclose)> k(std::fopen(keyFile.c_str(), "r"), &std::fclose);
  if (!c || !k) return false;
  X509Ptr cert(PEM_read_X509(c.get(), nullptr, nullptr, nullptr), &X509_free);
  KeyPtr key(PEM_read_PrivateKey(k.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) return false;
  time_t soon = time(nullptr) + 30L * 24 * 3600;
  return X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) > 0;
}

// Writes through a new owner-only file renamed into place, so a reader
// never sees a half-written or world-readable file.
void WritePem(const fs::path& file, const std::function<bool(FILE*)>& write) {
  fs::create_directories(file.parent_path());
  fs::path temp = file;
  temp += ".new";
  fs::remove(temp);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) Fail("cannot create " + temp.string());
  FILE* out = fdopen(fd, "w");
  if (!out) Fail("cannot write " + temp.string());
  bool ok = write(out);
  if (std::fclose(out) != 0 || !ok) Fail("cannot write " + temp.string());
  fs::rename(temp, file);
}

int Certificate(int argc, char** argv) {
  fs::path certFile, keyFile;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out-cert" && i + 1 < argc) certFile = argv[++i];
    else if (a == "--out-key" && i + 1 < argc) keyFile = argv[++i];
    else Fail("unknown option " + a);
  }
  if (certFile.empty() || keyFile.empty()) Fail("certificate needs --out-cert and --out-key");
  if (UsableCertificate(certFile, keyFile)) return 0;

  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  X509Ptr cert(X509_new(), &X509_free);
  if (!key || !cert) Fail("OpenSSL cannot make a key");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) Fail("no random bytes from OpenSSL");
  serial[0] &= 0x7f;  // a positive serial number
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), &BN_free);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Valid from a day back, so a clock a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3653L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto text = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, text("Velmorin development"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext || X509_add_ext(cert.get(), ext, -1) != 1) Fail("OpenSSL refuses a certificate extension");
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) Fail("OpenSSL cannot sign the certificate");

  WritePem(keyFile, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  WritePem(certFile, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
  // The certificate is public; only the key stays owner-only.
  fs::permissions(certFile, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "settings") return WriteSettings(argv[2]);
  if (argc >= 2 && std::string(argv[1]) == "bundle") return Bundle(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "pack") return Pack(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "digest-list") return DigestList(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "certificate") return Certificate(argc, argv);
  std::fprintf(stderr, "usage: vlm-buildtool settings FILE | bundle ... | pack ... | digest-list ... | certificate ...\n");
  return 2;
}
