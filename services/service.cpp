/*
 * Answers HTTP requests for the primary and fallback endpoints from one shared state: kit files
 * with byte ranges, connectivity probes, a signed statistics endpoint, and control paths that
 * change the switches or read and clear the request log and the received events. Attach routes
 * every GET, POST and DELETE to Handle. Handle copies the switches under the mutex and takes the
 * first case that applies, in a fixed order. It then logs the request. Kit files pass through
 * KitFile's containment check and ParseRange, and are streamed by a content provider that can cut,
 * damage or throttle them. `mutex_` guards the switches, log, events and install counter, and
 * `stopping_` makes running transfers give up.
 */
#include "service.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "form_sign.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace vlm::services {

namespace {

constexpr std::string_view kNcsiText = "VLM NCSI";
constexpr std::string_view kRobotsText = "User-agent: *\nDisallow: /\n";
constexpr std::string_view kGarbageText = "<html><body><h1>Temporarily moved</h1></body></html>\n";
constexpr std::string_view kStatisticsPath = "/api/vlm/v1/setData";
// The event numbers the program sends.
constexpr int kEventTypes[] = {2, 3, 4, 5, 6, 9};

// At most 19 digits keeps stoull from overflowing, since 19 nines is below 2^64. Signs, blanks and
// empty text give nullopt.
std::optional<uint64_t> ParseNumber(const std::string& text) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(text);
}

// A request path below a manifest prefix: "/v1/<relative>" or
// "/v1_<channel>/<relative>" with a channel of letters and digits.
struct KitPath {
  std::string channel, relative;
};

// "/v1/Data/UD.7z" gives no channel and "Data/UD.7z"; "/v1_beta/update.json" gives channel "beta".
// "/v10/x" and "/v1" give nullopt. "/v1/" gives an empty relative path, which KitFile refuses.
std::optional<KitPath> SplitKitPath(const std::string& path) {
  if (path.rfind("/v1", 0) != 0) return std::nullopt;
  size_t slash = path.find('/', 1);
  if (slash == std::string::npos) return std::nullopt;
  std::string prefix = path.substr(1, slash - 1);
  KitPath kp;
  if (prefix != "v1") {
    if (prefix.rfind("v1_", 0) != 0) return std::nullopt;
    kp.channel = prefix.substr(3);
    if (kp.channel.empty() ||
        !std::all_of(kp.channel.begin(), kp.channel.end(), [](unsigned char c) { return c < 0x80 && std::isalnum(c); }))
      return std::nullopt;
  }
  kp.relative = path.substr(slash + 1);
  return kp;
}

bool PathMatches(const std::vector<std::string>& list, const std::string& requestPath, const std::string* relative) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& v) {
    // An entry starting with '/' is compared with the whole request path. Any other entry is
    // compared with the kit-relative path, and only when the request has one.
    return v.front() == '/' ? v == requestPath : relative && v == *relative;
  });
}

// What a Range header asks of a file of `size` bytes.
struct ByteRange {
  enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
  uint64_t start = 0, length = 0;
};

// Understands "bytes=a-", "bytes=a-b" and "bytes=-n"; anything else
// (several ranges, bad syntax) is ignored and the whole file is sent.
ByteRange ParseRange(const std::string& header, uint64_t size) {
  // With a 1000-byte file: "bytes=-200" gives start 800, length 200; "bytes=500-" and
  // "bytes=500-2000" both give 500..999, length 500; "bytes=600-500" falls back to the whole file.
  ByteRange whole{ByteRange::kWhole, 0, size};
  if (header.rfind("bytes=", 0) != 0) return whole;
  std::string spec = header.substr(6);
  auto dash = spec.find('-');
  if (dash == std::string::npos || spec.find(',') != std::string::npos) return whole;
  auto first = spec.substr(0, dash), last = spec.substr(dash + 1);
  if (first.empty()) {
    auto n = ParseNumber(last);
    if (!n) return whole;
    // A suffix larger than the file is clamped: "bytes=-5000" on 1000 bytes is a kPart of all 1000
    // bytes, not the whole-file answer.
    if (*n == 0 || size == 0) return {ByteRange::kUnsatisfiable};
    uint64_t count = std::min(*n, size);
    return {ByteRange::kPart, size - count, count};
  }
  auto a = ParseNumber(first);
  if (!a) return whole;
  uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    auto b = ParseNumber(last);
    if (!b || *b < *a) return whole;
    end = std::min(*b, end);
  }
  // A start at or past the end is refused, so an empty file refuses every "a-" form, including
  // "bytes=0-".
  if (*a >= size) return {ByteRange::kUnsatisfiable};
  return {ByteRange::kPart, *a, end - *a + 1};
}

std::string ContentTypeOf(const fs::path& file) {
  std::string ext = file.extension().string();
  // The extension is lowercased first, so ".JSON" is also served as application/json.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".json") return "application/json";
  if (ext == ".txt" || ext == ".ini") return "text/plain";
  return "application/octet-stream";
}

// Up to 64 bytes around `center`, inside a file of `size` bytes.
std::pair<uint64_t, uint64_t> RunAround(uint64_t center, uint64_t size) {
  // Center 250 in 500 bytes gives [218, 282); center 10 gives [0, 42); the end never passes
  // `size`.
  uint64_t from = center > 32 ? center - 32 : 0;
  return {from, std::min(size, center + 32)};
}

void Answer(httplib::Response& res, int status, std::string_view body, const char* type = "text/plain") {
  res.status = status;
  res.set_content(std::string(body), type);
}

void AnswerJson(httplib::Response& res, int status, const json& body) {
  Answer(res, status, body.dump(), "application/json");
}

}  // namespace

bool Switches::Apply(const std::string& name, const std::string& value, std::string& error) {
  // "reset" ignores its value and drops every earlier switch, including those applied before it in
  // the same form.
  if (name == "reset") {
    *this = Switches{};
  } else if (name == "down") {
    // "primary" and "fallback" only set their flag; only "none" or "reset" clear one.
    if (value == "primary") primaryDown = true;
    else if (value == "fallback") fallbackDown = true;
    else if (value == "both") primaryDown = fallbackDown = true;
    else if (value == "none") primaryDown = fallbackDown = false;
    else {
      error = "down wants primary, fallback, both or none";
      return false;
    }
  } else if (name == "fail") {
    // The last colon splits, so a prefix may itself hold colons: "/v1/:503" fails every path under
    // "/v1/" with 503.
    auto colon = value.rfind(':');
    auto status = colon == std::string::npos ? std::nullopt : ParseNumber(value.substr(colon + 1));
    if (!status || *status < 100 || *status > 599 || value.front() != '/') {
      error = "fail wants /path-prefix:status with a status from 100 to 599";
      return false;
    }
    // Appended, so earlier prefixes win when several match, because Handle takes the first match.
    fail.emplace_back(value.substr(0, colon), static_cast<int>(*status));
  } else if (name == "garbage" || name == "cut" || name == "damage") {
    if (value.empty()) {
      error = name + " wants a path";
      return false;
    }
    (name == "garbage" ? garbage : name == "cut" ? cut : damage).push_back(value);
  } else if (name == "rate") {
    auto n = ParseNumber(value);
    if (!n) {
      error = "rate wants bytes per second (0 = no limit)";
      return false;
    }
    rate = *n;
  } else {
    error = "unknown switch " + name;
    return false;
  }
  return true;
}

json Switches::ToJson() const {
  json failJson = json::array();
  for (const auto& [prefix, status] : fail) failJson.push_back({{"prefix", prefix}, {"status", status}});
  // Both flags collapse into one word, the same word "down" accepts.
  std::string down = primaryDown && fallbackDown ? "both" : primaryDown ? "primary" : fallbackDown ? "fallback" : "none";
  return {{"down", down}, {"fail", failJson}, {"garbage", garbage}, {"cut", cut},
          {"damage", damage}, {"rate", rate}};
}

Service::Service(fs::path kit, std::string statsToken, Switches initial)
    : kit_(std::move(kit)), token_(std::move(statsToken)), switches_(std::move(initial)) {}

// A Service can be attached to two servers, each tagged with its endpoint, so both share the same
// switches and log.
void Service::Attach(httplib::Server& server, Endpoint endpoint) {
  // Ranges are answered here (the library's own handling neither clamps
  // nor refuses a range past the end), so its parsed copy is dropped.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const_cast<httplib::Request&>(req).ranges.clear();
    // Unhandled lets normal routing go on with the cleared ranges.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [this, endpoint](const httplib::Request& req, httplib::Response& res) { Handle(endpoint, req, res); };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Delete(".*", handler);
  // Idle connections must not hold up a stop for long.
  server.set_keep_alive_timeout(1);
}

void Service::Handle(Endpoint endpoint, const httplib::Request& req, httplib::Response& res) {
  // Control paths exist only on the fallback endpoint. An unknown "/_" path falls through to
  // normal handling, while a handled one returns early and is not logged.
  if (endpoint == Endpoint::kFallback && req.path.rfind("/_", 0) == 0 && HandleControl(req, res)) return;
  Switches switches;
  {
    std::lock_guard lock(mutex_);
    // A copy, so the lock is not held while a file streams and a switch change mid-request does
    // not affect it.
    switches = switches_;
  }
  const bool get = req.method == "GET" || req.method == "HEAD";
  const auto kitPath = SplitKitPath(req.path);
  const std::string* relative = kitPath ? &kitPath->relative : nullptr;
  auto fail = std::find_if(switches.fail.begin(), switches.fail.end(),
                           [&](const auto& f) { return req.path.rfind(f.first, 0) == 0; });

  // The cases are checked in order: down, failed prefix, garbage, probes, statistics, kit file,
  // then 404.
  if (endpoint == Endpoint::kPrimary ? switches.primaryDown : switches.fallbackDown) {
    Answer(res, 503, "Service Unavailable\n");
  } else if (fail != switches.fail.end()) {
    Answer(res, fail->second, "Error " + std::to_string(fail->second) + "\n");
  } else if (PathMatches(switches.garbage, req.path, relative)) {
    Answer(res, 200, kGarbageText, "text/html");
  } else if (get && req.path == "/ncsi.txt") {
    Answer(res, 200, kNcsiText);
  } else if (get && req.path == "/robots.txt") {
    Answer(res, 200, kRobotsText);
  } else if (req.method == "POST" && req.path == kStatisticsPath) {
    HandleStatistics(req, res);
  } else if (get && kitPath) {
    std::string file = kitPath->relative;
    // Only update.json is mapped per channel: "/v1_beta/update.json" serves "update_beta.json",
    // while other files come from the shared kit.
    if (!kitPath->channel.empty() && file == "update.json") file = "update_" + kitPath->channel + ".json";
    ServeKitFile(req, res, file, switches);
  } else {
    Answer(res, 404, "Not Found\n");
  }
  // The logged status is the one set before streaming, so a cut or aborted transfer still logs 200
  // or 206.
  Record(endpoint, req, res.status);
}

bool Service::HandleControl(const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  if (req.path == "/_control" && req.method == "POST") {
    // Every field is applied to a copy, and the copy is committed only if all of them pass.
    auto fields = ParseForm(req.body);
    if (!fields) {
      AnswerJson(res, 400, {{"error", "the body is not a form"}});
      return true;
    }
    // All or nothing: a bad field leaves the switches as they were.
    Switches next = switches_;
    for (const auto& [name, value] : *fields) {
      std::string error;
      if (!next.Apply(name, value, error)) {
        AnswerJson(res, 400, {{"error", error}});
        return true;
      }
    }
    switches_ = std::move(next);
    AnswerJson(res, 200, switches_.ToJson());
    return true;
  }
  if (req.path == "/_requests" && (req.method == "GET" || req.method == "DELETE")) {
    json list = json::array();
    // Clearing comes before listing, so DELETE answers with an empty list.
    if (req.method == "DELETE") log_.clear();
    for (const auto& e : log_)
      list.push_back({{"server", e.server == Endpoint::kPrimary ? "primary" : "fallback"},
                      {"method", e.method},
                      {"path", e.path},
                      {"range", e.range},
                      {"status", e.status}});
    AnswerJson(res, 200, list);
    return true;
  }
  if (req.path == "/_events" && (req.method == "GET" || req.method == "DELETE")) {
    if (req.method == "DELETE") events_.clear();
    AnswerJson(res, 200, json(events_));
    return true;
  }
  return false;
}

void Service::HandleStatistics(const httplib::Request& req, httplib::Response& res) {
  // Refusals still answer HTTP 200 and carry code -1 in the body.
  auto refuse = [&](const std::string& message) { AnswerJson(res, 200, {{"code", -1}, {"msg", message}}); };
  if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
    return refuse("the body must be application/x-www-form-urlencoded");
  auto fields = ParseForm(req.body);
  if (!fields) return refuse("the body is not a valid form");
  json event = json::object();
  std::string sign;
  for (const auto& [name, value] : *fields) {
    if (name == "token") return refuse("the token is never sent");
    // A duplicate field, including a second sign, refuses the whole report.
    if (event.contains(name) || (name == "sign" && !sign.empty())) return refuse("field " + name + " given twice");
    if (name == "sign") sign = value;
    else event[name] = value;
  }
  for (const char* required : {"timestamp", "echostr", "type", "uuid", "version"})
    if (!event.contains(required) || event[required].get<std::string>().empty())
      return refuse(std::string("missing field ") + required);
  if (sign.empty()) return refuse("missing field sign");
  auto type = ParseNumber(event["type"].get<std::string>());
  if (!type || std::find(std::begin(kEventTypes), std::end(kEventTypes), static_cast<int>(*type)) == std::end(kEventTypes))
    return refuse("unknown event type");
  // The signature is computed over the parsed fields with the configured token, which itself must
  // never appear in the form.
  if (sign != ComputeSign(*fields, token_)) return refuse("bad signature");

  // The lock is taken only after validation, so refused reports never touch the shared state.
  std::lock_guard lock(mutex_);
  // A report that already carries an install id keeps it.
  std::string id;
  if (event.contains("install_unid")) {
    auto given = ParseNumber(event["install_unid"].get<std::string>());
    // A positive numeric install_unid is echoed back. Anything else draws the next id from the
    // counter: 1001, then 1002, and so on.
    if (given && *given > 0) id = std::to_string(*given);
  }
  if (id.empty()) id = std::to_string(nextInstallId_++);
  // The stored event holds every field except sign.
  events_.push_back(std::move(event));
  AnswerJson(res, 200, {{"code", 0}, {"msg", "ok"}, {"data", id}});
}

std::optional<fs::path> Service::KitFile(const std::string& relative) const {
  if (kit_.empty() || relative.empty()) return std::nullopt;
  size_t start = 0;
  // Walks the '/'-separated parts. Using `<=` checks the part after a trailing slash too, so "a/"
  // and "a//b" are refused, as are ".", "..", backslashes, colons and NUL.
  while (start <= relative.size()) {
    size_t end = std::min(relative.find('/', start), relative.size());
    std::string part = relative.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || part.find_first_of(std::string("\\:\0", 3)) != std::string::npos)
      return std::nullopt;
    start = end + 1;
  }
  std::error_code ec;
  const fs::path root = fs::canonical(kit_, ec);
  if (ec) return std::nullopt;
  // Resolving links first keeps a link that points out of the kit out.
  const fs::path file = fs::canonical(root / relative, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  auto inside = file.lexically_relative(root);
  // A relative path starting with ".." means the resolved file lies outside the kit root.
  if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  return file;
}

void Service::ServeKitFile(const httplib::Request& req, httplib::Response& res, const std::string& relative,
                           const Switches& switches) {
  auto file = KitFile(relative);
  std::error_code ec;
  const uint64_t size = file ? fs::file_size(*file, ec) : 0;
  if (!file || ec) return Answer(res, 404, "Not Found\n");

  const std::string rangeHeader = req.get_header_value("Range");
  // Without a Range header the whole file is sent with status 200.
  ByteRange range = rangeHeader.empty() ? ByteRange{ByteRange::kWhole, 0, size} : ParseRange(rangeHeader, size);
  if (range.kind == ByteRange::kUnsatisfiable) {
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return Answer(res, 416, "Range Not Satisfiable\n");
  }
  res.status = 200;
  res.set_header("Accept-Ranges", "bytes");
  if (range.kind == ByteRange::kPart) {
    res.status = 206;
    // Start 800 and length 200 in a 1000-byte file gives "bytes 800-999/1000".
    res.set_header("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                        std::to_string(range.start + range.length - 1) + "/" + std::to_string(size));
  }

  struct Transfer {
    std::ifstream in;
    uint64_t start, length, stopAt, rate, sent = 0;
    std::vector<std::pair<uint64_t, uint64_t>> damaged;  // file offsets [from, to)
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  };
  // Shared, because the provider lambda outlives this call and keeps the stream open across
  // chunks.
  auto t = std::make_shared<Transfer>();
  t->in.open(*file, std::ios::binary);
  t->start = range.start;
  t->length = range.length;
  // A cut transfer announces the whole length and stops half-way.
  t->stopAt = PathMatches(switches.cut, req.path, &relative) ? range.length / 2 : range.length;
  t->rate = switches.rate;
  if (PathMatches(switches.damage, req.path, &relative) && size > 0) {
    // The middle of the file, and the middle of its first 64 KiB, which
    // every sampled digest reads.
    // Runs that overlap are joined: flipping a byte twice would undo it.
    auto middle = RunAround(size / 2, size), early = RunAround(std::min<uint64_t>(size, 65536) / 2, size);
    if (early.first < middle.second && middle.first < early.second) {
      t->damaged.emplace_back(std::min(early.first, middle.first), std::max(early.second, middle.second));
    } else {
      t->damaged.push_back(early);
      t->damaged.push_back(middle);
    }
  }

  res.set_content_provider(
      range.length, ContentTypeOf(*file),
      [this, t](size_t offset, size_t, httplib::DataSink& sink) {
        // `offset` counts from the range start, and returning false ends the response.
        if (stopping_ || offset >= t->stopAt) return false;
        uint64_t chunk = std::min<uint64_t>(65536, t->stopAt - offset);
        // The chunk is capped at rate/20 bytes, about twenty writes a second. Any rate below 20
        // gives 1-byte chunks.
        if (t->rate > 0) chunk = std::min<uint64_t>(chunk, std::max<uint64_t>(1, t->rate / 20));
        std::string buffer(chunk, '\0');
        const uint64_t at = t->start + offset;
        t->in.seekg(static_cast<std::streamoff>(at));
        t->in.read(buffer.data(), static_cast<std::streamsize>(chunk));
        // A short read, such as a file that shrank, ends the transfer instead of sending zero
        // bytes.
        if (static_cast<uint64_t>(t->in.gcount()) != chunk) return false;
        for (const auto& [from, to] : t->damaged)
          for (uint64_t i = std::max(from, at); i < std::min(to, at + chunk); ++i) buffer[i - at] ^= '\xff';
        if (t->rate > 0) {
          // The deadline follows from the total sent since the start: rate 1000 with 50 bytes due
          // gives 50 ms after `began`.
          auto due = t->began + std::chrono::microseconds((t->sent + chunk) * 1000000 / t->rate);
          while (std::chrono::steady_clock::now() < due) {
            if (stopping_ || !sink.is_writable()) return false;
            // The wait is at most 50 ms at a time, so a stop or a closed client is noticed
            // promptly.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                due - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
          }
        }
        if (!sink.write(buffer.data(), buffer.size())) return false;
        t->sent += chunk;
        return true;
      });
}

void Service::Record(Endpoint endpoint, const httplib::Request& req, int status) {
  std::lock_guard lock(mutex_);
  // The log grows until DELETE /_requests clears it; the Range header is stored raw, empty when
  // absent.
  log_.push_back({endpoint, req.method, req.path, req.get_header_value("Range"), status});
}

}  // namespace vlm::services
