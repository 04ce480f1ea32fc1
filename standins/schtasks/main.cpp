// SCHTASKS.EXE of the simulated PC: creates, deletes, lists and runs the
// machine's scheduled tasks (tasks.json), with the tool's messages and exit
// codes (0 on success, 1 with an "ERROR:" line otherwise).
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/sim/machine.h"
#include "platform/sim/sim_tasks.h"
#include "platform/winpath.h"

using namespace vlm;
namespace wp = platform::winpath;

namespace {

// Only a space or a tab separates tokens; other whitespace stays inside a token.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A quoted value may itself hold quoted parts: /TR ""C:\a b\x.exe" /arg".
// Inside the outer quotes a quote that is followed by a blank or the end
// closes the value only when the quotes seen inside it pair up; \" is a
// quote of the value.
std::string ReadQuoted(std::string_view line, size_t& i) {
  // Called with `i` on the opening quote; returns with `i` just past the closing quote. With the
  // comment's example, the second quote is followed by 'C', so inner becomes 1. The quote after
  // ".exe" is followed by a blank, but inner is odd, so it is kept and inner becomes 2. The last
  // quote is at the end with inner even, so it closes. The value is "C:\a b\x.exe" /arg, with its
  // inner quotes.
  std::string out;
  int inner = 0;
  ++i;
  while (i < line.size()) {
    char c = line[i];
    // A backslash before anything other than a quote is kept, so "C:\x" keeps its backslash. An
    // escaped quote is not counted in `inner`.
    if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
      out += '"';
      i += 2;
      continue;
    }
    if (c == '"') {
      // Worked out before `i` moves on, because it looks at the character after the quote.
      bool atEnd = i + 1 == line.size() || IsBlank(line[i + 1]);
      ++i;
      if (inner % 2 == 0 && atEnd) return out;
      ++inner;
      out += '"';
      continue;
    }
    out += c;
    ++i;
  }
  // Without a closing quote the rest of the line is the value.
  return out;
}

// Splits the raw command line into the tool's arguments. The first loop passes over the program
// name, honouring quotes, so it never becomes a token.
std::vector<std::string> Tokens(std::string_view line) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  bool quoted = false;
  while (i < line.size() && (quoted || !IsBlank(line[i]))) {
    if (line[i] == '"') quoted = !quoted;
    ++i;
  }
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) break;
    // A token that begins with a quote keeps the quotes nested inside it. In any other token,
    // quote marks only group blanks and are dropped: a"b c"d gives ab cd.
    if (line[i] == '"') {
      tokens.push_back(ReadQuoted(line, i));
      continue;
    }
    std::string token;
    quoted = false;
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
      if (line[i] == '"') {
        quoted = !quoted;
      } else {
        token += line[i];
      }
      ++i;
    }
    tokens.push_back(token);
  }
  return tokens;
}

// Thrown by the verb handlers and caught in Run, which prints it after "ERROR: " and exits with 1.
// It is not a std::exception, so main's handler never sees it.
struct Failure {
  std::string message;  // without "ERROR: "
};

class Tool {
 public:
  Tool(platform::Platform& p, const sim::Machine& m) : platform_(p), machine_(m) {}

  // Dispatches on the first token. An empty command line means /query, and a leading '-' counts as
  // '/'. Each verb lists the options that take a value and the flags it accepts, and Options
  // rejects anything else.
  int Run(const std::vector<std::string>& tokens) {
    std::string verb = tokens.empty() ? "/query" : wp::ToLowerAscii(tokens[0]);
    if (!verb.empty() && verb[0] == '-') verb[0] = '/';
    // The verb itself is left out of the options; with no tokens, `rest` is empty.
    std::vector<std::string> rest(tokens.empty() ? tokens.begin() : tokens.begin() + 1, tokens.end());
    try {
      if (verb == "/?") return Usage();
      if (verb == "/create") return Create(Options("CREATE", rest, {"tn", "tr", "ru", "rp", "sc", "st", "sd", "ed", "mo", "d", "m", "i", "du", "ri", "et", "rl", "delay", "s", "u", "p", "xml", "ec"}, {"f", "it", "z", "v1", "np", "k", "hresult"}));
      if (verb == "/delete") return Delete(Options("DELETE", rest, {"tn", "s", "u", "p"}, {"f", "hresult"}));
      if (verb == "/query") return Query(Options("QUERY", rest, {"tn", "fo", "s", "u", "p"}, {"nh", "v", "hresult"}));
      if (verb == "/run") return RunTask(Options("RUN", rest, {"tn", "s", "u", "p"}, {"i", "hresult"}));
      // tokens cannot be empty here, since an empty list became "/query" above.
      throw Failure{"Invalid argument/option - '" + tokens[0] + "'.\r\nType \"SCHTASKS /?\" for usage."};
    } catch (const Failure& f) {
      Err("ERROR: " + f.message + "\r\n");
      return 1;
    }
  }

 private:
  using OptionMap = std::map<std::string, std::string>;

  // Option names are matched in lower case, so /TN and /tn are the same option. A token without a
  // leading '/' or '-', or a lone "/", gets the empty name and is rejected as an invalid argument.
  // A valued option takes the next token whatever it is: "/tn /tr" makes "/tr" the task name.
  OptionMap Options(const std::string& verb, const std::vector<std::string>& tokens,
                    const std::set<std::string>& valued, const std::set<std::string>& flags) {
    OptionMap options;
    const std::string usage = "\r\nType \"SCHTASKS /" + verb + " /?\" for usage.";
    for (size_t i = 0; i < tokens.size(); ++i) {
      const std::string& t = tokens[i];
      std::string name = t.size() > 1 && (t[0] == '/' || t[0] == '-') ? wp::ToLowerAscii(t.substr(1)) : "";
      // "/?" after a verb prints the general usage and then still fails, so the exit code is 1.
      if (name == "?") {
        Usage();
        throw Failure{"Invalid syntax." + usage};
      }
      bool isValued = valued.count(name) > 0;
      if (!isValued && !flags.count(name)) throw Failure{"Invalid argument/option - '" + t + "'." + usage};
      if (options.count(name))
        throw Failure{"Invalid syntax. Option '/" + name + "' not allowed more than '1' time(s)." + usage};
      if (isValued) {
        if (i + 1 >= tokens.size()) throw Failure{"Invalid syntax. Value expected for '/" + name + "'." + usage};
        options[name] = tokens[++i];
      } else {
        options[name] = "";
      }
    }
    return options;
  }

  // Checks only that the option was given; an empty value such as /tn "" passes.
  static void Require(const OptionMap& options, const char* name, const std::string& verb) {
    if (!options.count(name))
      throw Failure{"Invalid syntax. Mandatory option '/" + std::string(name) + "' is missing.\r\nType \"SCHTASKS /" +
                    verb + " /?\" for usage."};
  }

  static std::string Get(const OptionMap& options, const char* name) {
    auto it = options.find(name);
    return it == options.end() ? std::string() : it->second;
  }

  // Leading backslashes are ignored; inner ones are allowed and make folders. "\" alone, a
  // trailing backslash or any of <>:"/|?* is refused.
  static void CheckName(const std::string& name) {
    std::string plain = name;
    while (!plain.empty() && plain.front() == '\\') plain.erase(0, 1);
    if (plain.empty() || plain.find_first_of("<>:\"/|?*") != std::string::npos || plain.back() == '\\')
      throw Failure{"The filename, directory name, or volume label syntax is incorrect."};
  }

  // The account a task runs as, in the form the tool shows it.
  std::string Account(const OptionMap& options) {
    // Without /ru the task runs as the current user. A given name is compared in upper case. An
    // empty /ru means SYSTEM. The user may be written as NAME, COMPUTER\NAME or .\NAME and is
    // stored in the system's own spelling; any other account fails.
    std::string user = platform_.system.GetUserName();
    if (!options.count("ru")) return user;
    std::string given = wp::ToUpperAscii(Get(options, "ru"));
    if (given.empty() || given == "SYSTEM" || given == "NT AUTHORITY\\SYSTEM") return "SYSTEM";
    for (const char* service : {"LOCAL SERVICE", "NETWORK SERVICE"})
      if (given == service || given == std::string("NT AUTHORITY\\") + service) return service;
    std::string computer = wp::ToUpperAscii(platform_.system.GetComputerName());
    std::string upperUser = wp::ToUpperAscii(user);
    if (given == upperUser || given == computer + "\\" + upperUser || given == ".\\" + upperUser) return user;
    throw Failure{"No mapping between account names and security IDs was done."};
  }

  // Mandatory options are checked in the order /sc, /tn, /tr, so the first missing one is
  // reported. All checks run before the task list is touched, so a bad option leaves the stored
  // tasks unchanged.
  int Create(const OptionMap& options) {
    Require(options, "sc", "CREATE");
    Require(options, "tn", "CREATE");
    Require(options, "tr", "CREATE");
    sim::ScheduledTask task;
    task.name = Get(options, "tn");
    CheckName(task.name);
    while (!task.name.empty() && task.name.front() == '\\') task.name.erase(0, 1);
    task.command = Get(options, "tr");
    if (task.command.empty()) throw Failure{"Invalid syntax. Value expected for '/tr'."};
    if (task.command.size() > 261) throw Failure{"Invalid value for /TR option; it must not exceed 261 characters."};
    task.schedule = wp::ToUpperAscii(Get(options, "sc"));
    static const std::set<std::string> kSchedules = {"MINUTE", "HOURLY", "DAILY",  "WEEKLY",  "MONTHLY",
                                                      "ONCE",   "ONSTART", "ONLOGON", "ONIDLE", "ONEVENT"};
    if (!kSchedules.count(task.schedule))
      throw Failure{"Invalid Schedule Type specified.\r\nType \"SCHTASKS /CREATE /?\" for usage."};
    // Only ONCE demands a start time; other schedules accept none. A given time must pass
    // ValidTime.
    if (task.schedule == "ONCE") Require(options, "st", "CREATE");
    task.startTime = Get(options, "st");
    if (!task.startTime.empty() && !ValidTime(task.startTime)) throw Failure{"Invalid Start Time."};
    task.startDate = Get(options, "sd");
    task.modifier = Get(options, "mo");
    task.runLevel = wp::ToUpperAscii(Get(options, "rl"));
    // No /rl means LIMITED; any value other than LIMITED or HIGHEST fails.
    if (task.runLevel.empty()) task.runLevel = "LIMITED";
    if (task.runLevel != "LIMITED" && task.runLevel != "HIGHEST")
      throw Failure{"Invalid value specified for /RL option."};
    task.runAs = Account(options);

    const bool force = options.count("f") > 0;
    {
      // The list is read, changed and written back while the lock is held.
      sim::Machine::WriteLock lock(machine_);
      auto tasks = sim::ReadTasks(machine_);
      bool replaced = false;
      // Without /f the first matching name fails before anything is written. With /f every entry
      // whose name matches is replaced.
      for (auto& existing : tasks) {
        if (!sim::SameTaskName(existing.name, task.name)) continue;
        if (!force) throw Failure{"Cannot create a file when that file already exists."};
        existing = task;
        replaced = true;
      }
      if (!replaced) tasks.push_back(task);
      sim::WriteTasks(machine_, tasks);
    }
    Out("SUCCESS: The scheduled task \"" + task.name + "\" has successfully been created.\r\n");
    return 0;
  }

  // Accepts HH:MM or HH:MM:SS with hours up to 23 and minutes and seconds up to 59. "9:30" fails
  // on length and "12:00:60" fails on the seconds.
  static bool ValidTime(const std::string& t) {
    auto two = [&](size_t at, int max) {
      if (at + 2 > t.size() || !isdigit(static_cast<unsigned char>(t[at])) ||
          !isdigit(static_cast<unsigned char>(t[at + 1])))
        return false;
      return (t[at] - '0') * 10 + (t[at + 1] - '0') <= max;
    };
    if (t.size() == 5) return two(0, 23) && t[2] == ':' && two(3, 59);
    if (t.size() == 8) return two(0, 23) && t[2] == ':' && two(3, 59) && t[5] == ':' && two(6, 59);
    return false;
  }

  int Delete(const OptionMap& options) {
    Require(options, "tn", "DELETE");
    std::string name = Get(options, "tn");
    // "*" clears the whole list without looking up any name.
    if (name == "*") {
      // Any answer but one starting with y or Y ends the call with exit code 0 and no message.
      if (!options.count("f") && !Confirm("WARNING: Are you sure you want to remove all the tasks (Y/N)? "))
        return 0;
      sim::Machine::WriteLock lock(machine_);
      sim::WriteTasks(machine_, {});
      Out("SUCCESS: The scheduled task \"*\" was successfully deleted.\r\n");
      return 0;
    }
    // Looked up first so the question and the message show the task's stored name rather than the
    // spelling typed.
    auto found = sim::FindTask(machine_, name);
    if (!found) throw Failure{platform::ErrorMessage(platform::kErrorFileNotFound)};
    if (!options.count("f") &&
        !Confirm("WARNING: Are you sure you want to remove the task \"" + found->name + "\" (Y/N)? "))
      return 0;
    {
      sim::Machine::WriteLock lock(machine_);
      auto tasks = sim::ReadTasks(machine_);
      std::vector<sim::ScheduledTask> kept;
      bool removed = false;
      for (auto& t : tasks) {
        if (sim::SameTaskName(t.name, name)) {
          removed = true;
        } else {
          kept.push_back(std::move(t));
        }
      }
      // Another process may have removed it since it was looked up.
      if (!removed) throw Failure{platform::ErrorMessage(platform::kErrorFileNotFound)};
      sim::WriteTasks(machine_, kept);
    }
    Out("SUCCESS: The scheduled task \"" + found->name + "\" was successfully deleted.\r\n");
    return 0;
  }

  // A date and time are shown only for the calendar schedules. A start time of "09:00" without a
  // date gives "09:00". A date without a time leaves a trailing blank.
  static std::string NextRun(const sim::ScheduledTask& t) {
    if (t.schedule == "ONCE" || t.schedule == "DAILY" || t.schedule == "WEEKLY" || t.schedule == "MONTHLY") {
      std::string when = t.startDate.empty() ? t.startTime : t.startDate + " " + t.startTime;
      return when.empty() ? "N/A" : when;
    }
    return "N/A";
  }

  // A schedule type not in the table is shown as stored.
  static std::string ScheduleText(const std::string& schedule) {
    static const std::map<std::string, std::string> kText = {
        {"ONLOGON", "At logon time"}, {"ONSTART", "At system start up"}, {"ONCE", "One Time Only"},
        {"ONIDLE", "At idle time"},   {"ONEVENT", "When an event occurs"}, {"MINUTE", "One Time Only, Minute"},
        {"HOURLY", "One Time Only, Hourly"}, {"DAILY", "Daily"}, {"WEEKLY", "Weekly"}, {"MONTHLY", "Monthly"}};
    auto it = kText.find(schedule);
    return it == kText.end() ? schedule : it->second;
  }

  // Never shortens, so a name longer than the column pushes the later columns to the right.
  static std::string Pad(std::string s, size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
  }

  // "A\B\T" gives folder "\A\B" and leaf "T"; a name without a backslash lies in the root folder
  // "\".
  static std::string FolderOf(const std::string& name) {
    size_t slash = name.rfind('\\');
    return slash == std::string::npos ? "\\" : "\\" + name.substr(0, slash);
  }

  static std::string LeafOf(const std::string& name) {
    size_t slash = name.rfind('\\');
    return slash == std::string::npos ? name : name.substr(slash + 1);
  }

  // A missing /tn task is reported before the /fo and /nh values are checked. Status is always
  // "Ready", and /v adds details only to the LIST format.
  int Query(const OptionMap& options) {
    std::vector<sim::ScheduledTask> tasks;
    if (options.count("tn")) {
      auto found = sim::FindTask(machine_, Get(options, "tn"));
      if (!found) throw Failure{platform::ErrorMessage(platform::kErrorFileNotFound)};
      tasks.push_back(*found);
    } else {
      tasks = sim::ReadTasks(machine_);
    }
    std::string format = wp::ToUpperAscii(Get(options, "fo"));
    if (format.empty()) format = "TABLE";
    if (format != "TABLE" && format != "LIST" && format != "CSV")
      throw Failure{"Invalid value for /FO option. Valid values are TABLE, LIST, CSV."};
    const bool header = !options.count("nh"), verbose = options.count("v") > 0;
    if (format == "LIST" && options.count("nh"))
      throw Failure{"The /NH option is valid only for \"TABLE\" and \"CSV\" formats."};
    // An empty result is not an error: the message goes to standard output and the exit code is 0.
    if (tasks.empty()) {
      Out("INFO: There are no scheduled tasks presently available at your access level.\r\n");
      return 0;
    }
    std::string out;
    const std::string host = platform_.system.GetComputerName();
    if (format == "CSV") {
      if (header) out += "\"TaskName\",\"Next Run Time\",\"Status\"\r\n";
      for (const auto& t : tasks) out += "\"\\" + t.name + "\",\"" + NextRun(t) + "\",\"Ready\"\r\n";
    } else if (format == "LIST") {
      for (const auto& t : tasks) {
        out += "\r\nFolder: " + FolderOf(t.name) + "\r\n";
        out += "HostName:      " + host + "\r\n";
        out += "TaskName:      \\" + t.name + "\r\n";
        out += "Next Run Time: " + NextRun(t) + "\r\n";
        out += "Status:        Ready\r\n";
        if (verbose) {
          out += "Task To Run:   " + t.command + "\r\n";
          out += "Run As User:   " + t.runAs + "\r\n";
          out += "Schedule Type: " + ScheduleText(t.schedule) + "\r\n";
          out += "Start Time:    " + (t.startTime.empty() ? std::string("N/A") : t.startTime) + "\r\n";
          out += "Start Date:    " + (t.startDate.empty() ? std::string("N/A") : t.startDate) + "\r\n";
        }
      }
    } else {
      // The map orders the folders by name; within a folder tasks keep their stored order. The
      // pointers stay valid because `tasks` is not changed after this point.
      std::map<std::string, std::vector<const sim::ScheduledTask*>> byFolder;
      for (const auto& t : tasks) byFolder[FolderOf(t.name)].push_back(&t);
      for (const auto& [folder, list] : byFolder) {
        out += "\r\nFolder: " + folder + "\r\n";
        if (header) {
          out += Pad("TaskName", 40) + " " + Pad("Next Run Time", 22) + " " + Pad("Status", 15) + "\r\n";
          out += std::string(40, '=') + " " + std::string(22, '=') + " " + std::string(15, '=') + "\r\n";
        }
        for (const auto* t : list)
          out += Pad(LeafOf(t->name), 40) + " " + Pad(NextRun(*t), 22) + " " + Pad("Ready", 15) + "\r\n";
      }
    }
    Out(out);
    return 0;
  }

  // Starts the stored command line as given, in the system directory, and does not wait for it to
  // end. Hence the message says only that the run was attempted.
  int RunTask(const OptionMap& options) {
    Require(options, "tn", "RUN");
    auto found = sim::FindTask(machine_, Get(options, "tn"));
    if (!found) throw Failure{platform::ErrorMessage(platform::kErrorFileNotFound)};
    platform::ProcessStartInfo start;
    start.commandLine = found->command;
    start.currentDirectory = platform_.files.GetSystemDirectory();
    if (!platform_.processes.CreateProcess(start)) throw Failure{platform::ErrorMessage(platform::LastError())};
    Out("SUCCESS: Attempted to run the scheduled task \"" + found->name + "\".\r\n");
    return 0;
  }

  // Exits with 0 when used as the verb; from Options it is followed by a Failure.
  int Usage() {
    Out("\r\nSCHTASKS /parameter [arguments]\r\n\r\n"
        "Description:\r\n    Enables an administrator to create, delete, query, change, run and\r\n"
        "    end scheduled tasks on a local or remote system.\r\n\r\n"
        "Parameter List:\r\n"
        "    /Create         Creates a new scheduled task.\r\n"
        "    /Delete         Deletes the scheduled task(s).\r\n"
        "    /Query          Displays all scheduled tasks.\r\n"
        "    /Run            Runs the scheduled task on demand.\r\n"
        "    /?              Displays this help message.\r\n");
    return 0;
  }

  // Reads standard input one byte at a time up to a newline or end of input. Only the first
  // character of the answer counts, and no input at all means no.
  bool Confirm(const std::string& question) {
    Out(question);
    std::string answer;
    char c;
    while (::read(0, &c, 1) == 1 && c != '\n') answer += c;
    Out("\r\n");
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
  }

  void Out(const std::string& text) { Write(1, text); }
  void Err(const std::string& text) { Write(2, text); }
  // Text is converted to the ANSI code page before writing. Partial writes are continued, and a
  // failed write drops the rest without an error.
  void Write(int fd, const std::string& text) {
    std::string bytes = platform_.system.Utf8ToAnsi(text);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  platform::Platform& platform_;
  const sim::Machine& machine_;
};

}  // namespace

// Failures are handled inside Run. Any std::exception escaping from setup or the machine calls is
// printed here unconverted, with exit code 1.
int main() {
  try {
    platform::Platform& platform = platform::Current();
    const sim::Machine& machine = sim::Machine::Current();
    Tool tool(platform, machine);
    // Splits the process's whole command line; Tokens drops the program name.
    return tool.Run(Tokens(platform.processes.GetCommandLine()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR: %s\r\n", e.what());
    return 1;
  }
}
