/*
 * Sums the counts that the event loops keep and writes them as plain text, OpenMetrics or JSON,
 * for requests whose path matches a configured one. configure sets the two paths and watch hands
 * over the tallies and the budget; both must run before the loops do, because what they store is
 * plain data that is later read without a lock. A request then goes through asked, which picks the
 * route, and answer, which picks the format and has the body built from a fresh snapshot. Nothing
 * is cached between requests, so a status costs the loops nothing until somebody asks for one.
 */
#include "status.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "listen.h"
#include "records.h"

namespace status {

namespace {

constexpr char statusVariable[] = "HTML_FCGI_STATUS_PATH";
constexpr char pingVariable[] = "HTML_FCGI_PING_PATH";
constexpr std::size_t maxPath = 1024;

std::string statusPath, pingPath;
// Borrowed, not owned: the tallies and the budget must outlive every status answer.
std::vector<const Tally*> loops;
const Budget* budget = nullptr;
// Two clocks: the wall clock gives the date of the start, the steady one the time since, which a
// change of the system's clock must not bend.
const std::time_t startedAt = std::time(nullptr);
const auto startedSteady = std::chrono::steady_clock::now();

// The states as Connection::State numbers them, and the rules as Tally does,
// with the names each format gives them.
struct Name {
  const char* key;   // OpenMetrics' label value and JSON's key
  const char* text;  // the plain text's
};
// Indexed by the state's number, so the order must follow it. A state added to Tally without a row
// here would leave null names, which the string building below cannot take.
constexpr Name stateNames[Tally::states] = {
    {"fresh", "fresh"},         {"idle", "idle"},   {"reading", "reading"},
    {"refused", "refused"},     {"ready", "ready"}, {"answering", "answering"},
    {"finishing", "finishing"},
};
// In the order of Tally::Rule: index 3, Reclaimed, gives "reclaimed" and "for a new connection".
constexpr Name ruleNames[Tally::rules] = {
    {"request_deadline", "at the request deadline"},  {"pace", "at the answer's pace"},
    {"idle_deadline", "at the idle deadline"},        {"reclaimed", "for a new connection"},
    {"stray_records", "for stray records"},           {"protocol_error", "for a protocol error"},
    {"failed_allocation", "for a failed allocation"}, {"over_budget", "over the budget"},
};

// Unset and empty both come back as an empty path, which means off; the early return also makes
// path[0] below a real character.
std::string pathFrom(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return {};
  std::string path = value;
  bool plain = path[0] == '/' && path.size() <= maxPath;
  // The cast matters where char is signed: a byte from 0x80 up would be negative and count as a
  // control character, while here it is accepted.
  for (const char c : path)
    plain = plain && static_cast<unsigned char>(c) > ' ' && c != 0x7f && c != '?' && c != '#';
  if (!plain) {
    fail(configError, std::string(variable) +
                          " must be an absolute path of at most 1024 bytes, without a query, "
                          "spaces or control characters, not '" +
                          path + "'");
  }
  return path;
}

// What the loops hold and did at the moment, summed.
struct Snapshot {
  std::uint64_t inState[Tally::states] = {};
  std::uint64_t open = 0, accepted = 0, answered = 0, refused = 0;
  std::uint64_t closed[Tally::rules] = {};
};

// Takes no lock, so the loops may go on counting during the sum: the totals lie close together but
// need not be of one instant. Relaxed loads are enough, since no other data is read on the
// strength of a count.
Snapshot take() {
  Snapshot s;
  for (const Tally* t : loops) {
    for (int i = 0; i < Tally::states; ++i) {
      s.inState[i] += t->inState[i].load(std::memory_order_relaxed);
      // No tally keeps a total of open connections; it is the sum over the states, so 3 idle and 2
      // reading make 5.
      s.open += t->inState[i].load(std::memory_order_relaxed);
    }
    s.accepted += Tally::read(t->accepted);
    s.answered += Tally::read(t->answered);
    s.refused += Tally::read(t->refused);
    for (int i = 0; i < Tally::rules; ++i)
      s.closed[i] += Tally::read(t->closed[i]);
  }
  return s;
}

// The soft limit, or -1 both when it cannot be read and when there is none.
long descriptorLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return -1;
  return files.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(files.rlim_cur);
}

// The descriptors open at the start, its own: the listening socket, the
// loops' epoll, timer and eventfd, and whatever it was given. Counted once:
// beside them, each connection holds one.
long ownDescriptors = -1;

long countDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  long count = -1;  // the directory's own descriptor is among them
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..". With 12 descriptors open before the call, the directory lists 13
    // numbers, and a count begun at -1 ends at 12.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

enum class Format { Text, OpenMetrics, Json };

// The query's first name says the format; without one, an Accept header that
// names OpenMetrics (Prometheus sends one) asks for it.
Format formatOf(const Request& request) {
  const std::string_view query = request.query;
  // Without a separator, find_first_of gives npos and substr takes the whole query. "json",
  // "json=1" and "json&x=1" all name json; "&json" has an empty first name and leaves the choice
  // to Accept.
  const std::string_view name = query.substr(0, query.find_first_of("=&"));
  if (name == "openmetrics") return Format::OpenMetrics;
  if (name == "json") return Format::Json;
  // A name that is not a known format gets plain text, even if the Accept header asks for
  // OpenMetrics.
  if (!name.empty()) return Format::Text;
  return request.accept.find("application/openmetrics-text") != std::string_view::npos
             ? Format::OpenMetrics
             : Format::Text;
}

template <typename Number>
std::string number(Number n) {
  return std::to_string(n);
}

std::string statusBody(Format format) {
  const Snapshot s = take();
  const double since =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - startedSteady).count();
  const long sinceSeconds = static_cast<long>(since);
  // Until watch has run there is no budget, and its three figures are 0.
  const std::size_t held = budget != nullptr ? budget->held() : 0;
  const std::size_t peak = budget != nullptr ? budget->peak() : 0;
  const std::size_t limit = budget != nullptr ? budget->limit() : 0;
  const long fdLimit = descriptorLimit();
  // Worked out rather than counted again: 12 of its own and 5 open connections give 17. An unknown
  // first count stays -1 instead of passing for a small number.
  const long fds = ownDescriptors < 0 ? -1 : ownDescriptors + static_cast<long>(s.open);
  std::string out;
  if (format == Format::Text) {
    // Stays an empty string if the time cannot be converted.
    char started[32] = "";
    std::tm utc{};
    if (gmtime_r(&startedAt, &utc) != nullptr)
      std::strftime(started, sizeof started, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const auto line = [&out](const std::string& name, const std::string& value) {
      out += name + ": " + value + "\n";
    };
    line("start time", started);
    line("start since", number(sinceSeconds));
    line("loops", number(loops.size()));
    for (int i = 0; i < Tally::states; ++i)
      line(std::string("connections ") + stateNames[i].text, number(s.inState[i]));
    line("accepted connections", number(s.accepted));
    line("requests answered", number(s.answered));
    line("requests refused", number(s.refused));
    for (int i = 0; i < Tally::rules; ++i)
      line(std::string("closed ") + ruleNames[i].text, number(s.closed[i]));
    line("budget held", number(held));
    line("budget peak", number(peak));
    line("budget limit", number(limit));
    // An unknown or unlimited value is printed as -1 here and in the JSON; only OpenMetrics leaves
    // it out.
    line("descriptors open", number(fds));
    line("descriptors limit", number(fdLimit));
    return out;
  }
  if (format == Format::Json) {
    // Pairs names[i] with values[i], so both arrays need count entries in the same order. The keys
    // go in unescaped, which holds as long as the tables keep to plain letters and underscores.
    const auto group = [](const Name* names, const std::uint64_t* values, int count) {
      std::string g = "{";
      for (int i = 0; i < count; ++i)
        g += std::string(i > 0 ? ", " : "") + "\"" + names[i].key + "\": " + number(values[i]);
      return g + "}";
    };
    out += "{\"start_time\": " + number(static_cast<long>(startedAt));
    out += ", \"start_since\": " + number(sinceSeconds);
    out += ", \"loops\": " + number(loops.size());
    out += ", \"connections\": " + group(stateNames, s.inState, Tally::states);
    out += ", \"accepted_connections\": " + number(s.accepted);
    out += ", \"requests_answered\": " + number(s.answered);
    out += ", \"requests_refused\": " + number(s.refused);
    out += ", \"closed\": " + group(ruleNames, s.closed, Tally::rules);
    out += ", \"budget\": {\"held\": " + number(held) + ", \"peak\": " + number(peak) +
           ", \"limit\": " + number(limit) + "}";
    // The last two braces close the descriptors and then the whole object.
    out +=
        ", \"descriptors\": {\"open\": " + number(fds) + ", \"limit\": " + number(fdLimit) + "}}\n";
    return out;
  }
  // OpenMetrics: each family's metadata, then its samples; a counter's
  // samples end in _total. A value not known (-1) is left out.
  const auto family = [&out](const char* name, const char* type, const char* unit,
                             const char* help) {
    out += std::string("# TYPE ") + name + " " + type + "\n";
    // OpenMetrics wants a family's name to end in its unit, so a name given a unit must carry it
    // as its suffix, as in _seconds and _bytes.
    if (unit != nullptr) out += std::string("# UNIT ") + name + " " + unit + "\n";
    out += std::string("# HELP ") + name + " " + help + "\n";
  };
  const auto sample = [&out](const std::string& name, const std::string& value) {
    out += name + " " + value + "\n";
  };
  family("html_fcgi_start_time_seconds", "gauge", "seconds", "When html.fcgi started.");
  sample("html_fcgi_start_time_seconds", number(static_cast<long>(startedAt)));
  family("html_fcgi_uptime_seconds", "gauge", "seconds", "How long html.fcgi has run.");
  sample("html_fcgi_uptime_seconds", number(sinceSeconds));
  family("html_fcgi_loops", "gauge", nullptr, "Event loops.");
  sample("html_fcgi_loops", number(loops.size()));
  family("html_fcgi_connections", "gauge", nullptr, "Connections open, by state.");
  for (int i = 0; i < Tally::states; ++i)
    sample(std::string("html_fcgi_connections{state=\"") + stateNames[i].key + "\"}",
           number(s.inState[i]));
  // The family is named without _total and its sample with it; the format asks for both.
  family("html_fcgi_connections_accepted", "counter", nullptr, "Connections accepted.");
  sample("html_fcgi_connections_accepted_total", number(s.accepted));
  family("html_fcgi_requests_answered", "counter", nullptr, "Requests answered with the page.");
  sample("html_fcgi_requests_answered_total", number(s.answered));
  family("html_fcgi_requests_refused", "counter", nullptr,
         "Requests refused with FCGI_OVERLOADED for the memory budget.");
  sample("html_fcgi_requests_refused_total", number(s.refused));
  family("html_fcgi_connections_closed", "counter", nullptr,
         "Connections html.fcgi closed, by the rule that closed them.");
  for (int i = 0; i < Tally::rules; ++i)
    sample(std::string("html_fcgi_connections_closed_total{rule=\"") + ruleNames[i].key + "\"}",
           number(s.closed[i]));
  family("html_fcgi_budget_held_bytes", "gauge", "bytes", "Memory the connections hold.");
  sample("html_fcgi_budget_held_bytes", number(held));
  family("html_fcgi_budget_peak_bytes", "gauge", "bytes", "The most they have held at once.");
  sample("html_fcgi_budget_peak_bytes", number(peak));
  family("html_fcgi_budget_limit_bytes", "gauge", "bytes", "The most they may hold.");
  sample("html_fcgi_budget_limit_bytes", number(limit));
  family("html_fcgi_descriptors", "gauge", nullptr, "File descriptors open.");
  // Only the sample is dropped when the value is unknown; the family's metadata is written all the
  // same.
  if (fds >= 0) sample("html_fcgi_descriptors", number(fds));
  family("html_fcgi_descriptors_limit", "gauge", nullptr, "File descriptors it may open.");
  if (fdLimit >= 0) sample("html_fcgi_descriptors_limit", number(fdLimit));
  // The format requires this as the last line: a reader can tell by it that the body was not cut
  // short.
  out += "# EOF\n";
  return out;
}

}  // namespace

void configure() {
  statusPath = pathFrom(statusVariable);
  pingPath = pathFrom(pingVariable);
  // asked compares with the status path first, so with equal paths a ping would never be answered.
  if (!statusPath.empty() && statusPath == pingPath) {
    fail(configError, std::string(statusVariable) + " and " + pingVariable +
                          " must be different paths, not both '" + statusPath + "'");
  }
  records::findUri = !statusPath.empty() || !pingPath.empty();
}

// A view of the stored string, valid only while configure does not set it again.
std::string_view statusAt() {
  return statusPath;
}

std::string_view pingAt() {
  return pingPath;
}

Route asked(const Request& request) {
  // Has to come first: a path that is off is empty too, and an empty URI would match it and get
  // the status in place of the page.
  if (request.uri.empty()) return Route::Page;
  if (request.uri == statusPath) return Route::Status;
  if (request.uri == pingPath) return Route::Ping;
  return Route::Page;
}

// Keeps the address of the budget, not a copy. The descriptors are counted at this moment, so one
// opened later that is not a connection's is missing from the figure.
void watch(std::vector<const Tally*> tallies, const Budget& watched) {
  loops = std::move(tallies);
  budget = &watched;
  ownDescriptors = countDescriptors();
}

std::string answer(Route asked, const Request& request) {
  constexpr char noStore[] = "Cache-Control: no-store\n";
  // A ping reads no tally and ignores the query and the Accept header.
  if (asked == Route::Ping) return std::string("Content-Type: text/plain\n") + noStore + "\npong\n";
  const Format format = formatOf(request);
  const char* type = "text/plain; charset=utf-8";
  if (format == Format::OpenMetrics)
    type = "application/openmetrics-text; version=1.0.0; charset=utf-8";
  if (format == Format::Json) type = "application/json";
  // The header lines end in a newline each, and the one after noStore makes the blank line that
  // ends the header. The type and the body come from the same format, so they cannot disagree.
  return std::string("Content-Type: ") + type + "\n" + noStore + "\n" + statusBody(format);
}

std::string summary() {
  const Snapshot s = take();
  return number(s.open) + " connections, " + number(s.answered) + " requests answered, " +
         number(s.refused) + " refused";
}

}  // namespace status
