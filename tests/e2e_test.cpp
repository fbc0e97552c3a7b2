// End-to-end tests: html.cgi and html.fcgi run as servers run them, whole responses compared.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "built_responses.h"
#include "emulator.h"
#include "fcgi_client.h"
#include "golden.h"
#include "http_client.h"
#include "page_texts.h"

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct CgiRun {
  std::string out;
  std::string err;
  int status = -1;
};

// The environment a server passes, with QUERY_STRING when the request has one.
std::vector<std::string> cgiEnvironment(const std::optional<std::string>& query) {
  std::vector<std::string> env = {"GATEWAY_INTERFACE=CGI/1.1",     "REQUEST_METHOD=GET",
                                  "SCRIPT_NAME=/cgi-bin/html.cgi", "SERVER_PROTOCOL=HTTP/1.1",
                                  "SERVER_NAME=127.0.0.1",         "SERVER_PORT=8080",
                                  "REMOTE_ADDR=127.0.0.1",         "SERVER_SOFTWARE=e2e-test"};
  if (query) env.push_back("QUERY_STRING=" + *query);
  return env;
}

// Runs html.cgi with standard input closed and its output streams drained.
// With stdoutFd given, standard output goes there instead and is not read.
CgiRun runCgi(const std::optional<std::string>& query, int stdoutFd = -1) {
  CgiRun run;
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if ((stdoutFd < 0 && pipe2(out, O_CLOEXEC) != 0) || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, 0);
  posix_spawn_file_actions_adddup2(&actions, stdoutFd < 0 ? out[1] : stdoutFd, 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> env = cgiEnvironment(query);
  std::vector<char*> envp;
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> command = emulator::command(HTML_CGI_PATH);
  std::vector<char*> argv;
  for (std::string& a : command)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* const path = argv[0];

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (out[1] >= 0) close(out[1]);
  close(err[1]);
  if (spawned != 0) ADD_FAILURE() << "cannot run " << path << ": " << std::strerror(spawned);

  pollfd fds[2] = {{spawned == 0 ? out[0] : -1, POLLIN, 0},
                   {spawned == 0 ? err[0] : -1, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        fds[i].fd = -1;
      }
    }
  }
  if (out[0] >= 0) close(out[0]);
  close(err[0]);
  if (spawned == 0) waitpid(pid, &run.status, 0);
  return run;
}

using golden::expected;

// Which program answers: html.cgi, one process per request, or html.fcgi,
// one process answering request after request, over FastCGI or HTTP.
enum class Program { Cgi, FastCgi, Http };

const Program kPrograms[] = {
    Program::Cgi,
#ifdef HTML_FCGI_PATH
    Program::FastCgi,
    Program::Http,
#endif
};

std::string programName(Program program) {
  switch (program) {
    case Program::Cgi: return "Cgi";
    case Program::FastCgi: return "FastCgi";
    case Program::Http: return "Http";
  }
  return "";
}

void PrintTo(Program program, std::ostream* os) {
  *os << programName(program);
}

// What a request got: the response, what went to standard error, and the
// exit status of html.cgi or the application status of html.fcgi's request
// (-1 when there is none). Over HTTP, the response is the answer's
// Content-Type and body as a CGI response, and its status 1 for a 200; a
// query that no request target can carry is refused.
struct Answer {
  std::string out;
  std::string err;
  int status = -1;
  bool refused = false;
};

#ifdef HTML_FCGI_PATH
std::unique_ptr<fcgi::Server>& sharedServer() {
  static std::unique_ptr<fcgi::Server> server;
  return server;
}

// One html.fcgi for the tests of this process, started when first needed.
fcgi::Server& fastcgiServer() {
  auto& server = sharedServer();
  if (!server) {
    server = std::make_unique<fcgi::Server>(
        HTML_FCGI_PATH, std::vector<std::string>{golden::kProcessQuery, "HTML_FCGI_THREADS=4",
                                                 "HTML_FCGI_HTTP_LISTEN=@/http.sock"});
  }
  return *server;
}

// Afterwards it stops on SIGTERM, cleanly and without a word on standard error.
class StopFastcgiServer : public testing::Environment {
 public:
  void TearDown() override {
    auto& server = sharedServer();
    if (!server) return;
    const int status = server->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(server->errors(), "");
    server.reset();
  }
};
testing::Environment* const kStopFastcgiServer =
    testing::AddGlobalTestEnvironment(new StopFastcgiServer);

Answer answerOf(const fcgi::Reply& reply) {
  for (const std::string& problem : reply.problems)
    ADD_FAILURE() << problem;
  // FCGI_REQUEST_COMPLETE is 0.
  return {reply.out, reply.err, reply.ended && reply.protocolStatus == 0 ? reply.appStatus : -1};
}

// A byte that a request target holds as it is: visible ASCII but "#".
bool carried(const std::string& query) {
  for (const char c : query)
    if (c <= ' ' || c >= 0x7f || c == '#') return false;
  return true;
}

Answer answerOverHttp(const std::string& where, const std::optional<std::string>& query) {
  const std::string target = "/cgi-bin/html.cgi" + (query ? "?" + *query : "");
  const http::Answer got = http::ask(where, http::get(target, "Connection: close\r\n"));
  for (const std::string& problem : got.problems)
    ADD_FAILURE() << problem;
  if (query && !carried(*query)) {
    EXPECT_EQ(got.status, 400) << "a target with a byte that is not visible ASCII";
    return {"", "", -1, true};
  }
  return {"Content-Type:" + got.value("content-type") + "\n\n" + got.body, "",
          got.status == 200 ? 1 : -1};
}
#endif

Answer answer(Program program, const std::optional<std::string>& query) {
  if (program == Program::Cgi) {
    const CgiRun run = runCgi(query);
    const bool exited = WIFEXITED(run.status);
    return {run.out, run.err, exited ? WEXITSTATUS(run.status) : -1};
  }
#ifdef HTML_FCGI_PATH
  // HTML_FCGI_ADDRESS (HOST:PORT or a unix socket's path) is an html.fcgi
  // started elsewhere, in an image or on another host, asked in place of one
  // started here.
  // HTML_FCGI_HTTP_ADDRESS is its HTTP listener's.
  static const char* const address = std::getenv("HTML_FCGI_ADDRESS");
  static const char* const httpAddress = std::getenv("HTML_FCGI_HTTP_ADDRESS");
  if (program == Program::FastCgi && address != nullptr) return answerOf(fcgi::ask(address, query));
  if (program == Program::Http && httpAddress != nullptr) return answerOverHttp(httpAddress, query);
  fcgi::Server& server = fastcgiServer();
  if (!server.started()) {
    ADD_FAILURE() << "html.fcgi did not start";
    return {};
  }
  if (program == Program::Http) return answerOverHttp(server.http(), query);
  return answerOf(server.ask(query));
#else
  return {};
#endif
}

void expectAnswered(const Answer& got, const std::string& expected) {
  if (got.refused) return;
  EXPECT_EQ(got.out, expected);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "");
}

struct ResponseCase {
  const char* name;
  std::optional<std::string> query;
  const char* expectedFile;
};

const ResponseCase kResponses[] = {
    {"EmptyQuery", "", "empty.txt"},
    {"MissingQueryString", std::nullopt, "empty.txt"},
    {"PrintAllStudents", "command=PrintAllStudents", "print-all-students.txt"},
    {"PrintAllItems", "command=PrintAllItems", "print-all-items.txt"},
    {"PrintOneStudent", "command=PrintOneStudent", "print-one-student.txt"},
    {"AddItem", "command=AddItem", "add-item.txt"},
    {"AddStudent", "command=AddStudent", "add-student.txt"},
    {"DeleteStudent", "command=DeleteStudent", "delete-student.txt"},
    {"SortStudents", "command=SortStudents", "sort-students.txt"},
    {"SortItems", "command=SortItems", "sort-items.txt"},
    {"Quit", "command=Quit", "quit.txt"},
    {"SubmittingStudent", "command=Submit&name=SubmitStudent", "submitting-student.txt"},
    {"SubmittingItem", "name=SubmitItem&command=Submit", "submitting-item.txt"},
    {"UnknownName", "command=Submit&name=submitItem", "unknown-name.txt"},
    {"SubmittedItemForm",
     "Title=a&Type=b&Artist=c&Owner=d&Price=e&Availability=f&submitItem=Submit+Item", "empty.txt"},
    {"SubmittedStudentForm",
     "studentName=a&studentNumber=b&studentEmail=c&studentStreet1=d&studentStreet2=e&"
     "studentCity=f&studentState=g&studentZipCode=h&studentOther=i&submitStudent=Submit+Student",
     "empty.txt"},
    {"ItemWithTypeOnly", "command=AddItem&Type=CD", "add-item-type-cd.txt"},
    {"ItemWithEveryField",
     "command=AddItem&Title=Abbey+Road&Type=CD&Artist=The%20Beatles&Owner=Zeb&Price=12.50&"
     "Availability=yes",
     "add-item-all.txt"},
    {"ItemLookupRules",
     "command=AddItem&Title=first&Title=second&Type=&Artist=a=b=c&owner=x&Price=-1&Availability=",
     "add-item-rules.txt"},
    {"ItemEscaping",
     "command=AddItem&Title=<script>alert(1)</script>&Type=\"CD\"&"
     "Artist=<img/src=x/onerror=alert(1)>&Owner='single'&Price=1<2>0&Availability=a+b%3Cc",
     "add-item-escaping.txt"},
    {"ItemAmpersandInName", "command=AddItem&Artist=Tom & Jerry&Owner=x&Price=1",
     "add-item-ampersand.txt"},
    {"StudentWithEveryField",
     "command=AddStudent&studentName=Ann+Lee&studentNumber=555-0100&studentEmail=ann%40example.org&"
     "studentStreet1=1+Main+St&studentStreet2=Apt%202&studentCity=Springfield&studentState=IL&"
     "studentZipCode=62701&studentOther=none",
     "add-student-all.txt"},
    {"StudentWithSomeFields", "command=AddStudent&studentCity=Paris&studentZipCode=75001&x=-1",
     "add-student-some.txt"},
    {"StudentEscaping",
     "command=AddStudent&studentName=\"><svg/onload=alert(1)>&studentEmail=a<b>c&"
     "studentOther=</title><script>x()</script>&studentNumber=-1&studentName=second",
     "add-student-escaping.txt"},
};

void PrintTo(const ResponseCase& c, std::ostream* os) {
  *os << c.name;
}

class ResponseTest : public testing::TestWithParam<std::tuple<Program, ResponseCase>> {};

TEST_P(ResponseTest, MatchesTheExpectedFile) {
  const auto& [program, c] = GetParam();
  expectAnswered(answer(program, c.query), expected(c.expectedFile));
}

INSTANTIATE_TEST_SUITE_P(Request, ResponseTest,
                         testing::Combine(testing::ValuesIn(kPrograms),
                                          testing::ValuesIn(kResponses)),
                         [](const auto& info) {
                           return programName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

// The tests below ask each program the same.
class ProgramTest : public testing::TestWithParam<Program> {
 protected:
  void expectAnswer(const std::string& query, const std::string& expected) {
    expectAnswered(answer(GetParam(), query), expected);
  }
};
class LongQuery : public ProgramTest {};
class InputLimits : public ProgramTest {};

const auto kProgramName = [](const auto& info) { return programName(info.param); };
INSTANTIATE_TEST_SUITE_P(Program, LongQuery, testing::ValuesIn(kPrograms), kProgramName);
INSTANTIATE_TEST_SUITE_P(Program, InputLimits, testing::ValuesIn(kPrograms), kProgramName);

// 100 KiB of query in 25,000 pairs, with the fields the page echoes at the
// end, so that every lookup reads (nearly) the whole query.
TEST_P(LongQuery, IsAnsweredInFull) {
  std::string query = "command=AddStudent&";
  for (int i = 0; i < 24996; ++i)
    query += "a=1&";
  query += "studentZipCode=99999&studentOther=last&studentCity=x";
  // A tail without "=" is no pair: it only pads the query to 100 KiB.
  query += "&" + std::string(102400 - query.size() - 1, 'b');
  expectAnswer(query, expected("long-query.txt"));
}

// A server that has stopped reading: the pipe's reading end is closed before
// the program writes a response larger than the pipe holds (one environment
// string holds at most 128 KiB, so the value is one and a half pipes long). The run must
// still end normally, with status 1, and not from SIGPIPE.
TEST(ClosedPipe, ChangesNothing) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  close(out[0]);
  const int pipeSize = fcntl(out[1], F_GETPIPE_SZ);
  ASSERT_GT(pipeSize, 0);
  const CgiRun run =
      runCgi("command=AddItem&Title=" + std::string(pipeSize + pipeSize / 2, 'x'), out[1]);
  close(out[1]);
  EXPECT_FALSE(WIFSIGNALED(run.status)) << "killed by signal " << WTERMSIG(run.status);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << "status " << run.status;
  EXPECT_EQ(run.err, "");
}

// Input limits. These queries are generated, so their expected responses are
// built from the pages' texts as the tests write them out (built_responses.h):
// first the built texts themselves, against two of the hand-written files.
TEST(BuiltResponses, MatchTheExpectedFiles) {
  EXPECT_EQ(built::item({{"Type", "CD"}}), expected("add-item-type-cd.txt"));
  EXPECT_EQ(built::student({{"studentCity", "Paris"}, {"studentZipCode", "75001"}}),
            expected("add-student-some.txt"));
}

// Every byte but NUL, which no environment string can hold, as a value: only
// "&" ends it and only the four characters are escaped.
TEST_P(InputLimits, EveryByteAsAValue) {
  for (int b = 1; b <= 255; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    const std::string value = c == '&' ? "" : std::string(1, c) + "z";
    expectAnswer(std::string("command=AddItem&Title=") + c + "z", built::item({{"Title", value}}));
  }
}

// Every byte inside a name: an "=" there ends the name early and an "&" joins
// the pieces, but the pair behind it is read all the same.
TEST_P(InputLimits, EveryByteInsideAName) {
  for (int b = 1; b <= 255; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    expectAnswer(std::string("command=AddStudent&n") + c + "m=1&studentName=ok&studentOther=" + c,
                 built::student(
                     {{"studentName", "ok"}, {"studentOther", c == '&' ? "" : std::string(1, c)}}));
  }
}

// Invalid UTF-8 goes out byte for byte.
TEST_P(InputLimits, InvalidUtf8IsEchoedUnchanged) {
  expectAnswer(
      "command=AddItem&Title=\xC3\x28&Artist=\xF0\x28\x8C\xBC&Owner=\xED\xA0\x80&Price=\xFF\xFE"
      "&Availability=\xC0\xAF\x80",
      built::item({{"Title", "\xC3\x28"},
                   {"Artist", "\xF0\x28\x8C\xBC"},
                   {"Owner", "\xED\xA0\x80"},
                   {"Price", "\xFF\xFE"},
                   {"Availability", "\xC0\xAF\x80"}}));
}

// One environment string holds at most 128 KiB with its name: these queries
// come close to that.
constexpr std::size_t nearLimit = 131000;

TEST_P(InputLimits, OneLongValueNearTheLimit) {
  std::string value;
  while (value.size() < nearLimit - 22)
    value += "<a href=\"x\">+%20</a> ";
  value.resize(nearLimit - 22);
  const std::string query = "command=AddItem&Title=" + value;
  ASSERT_EQ(query.size(), nearLimit);
  expectAnswer(query, built::item({{"Title", value}}));
}

TEST_P(InputLimits, ThirtyThousandPairsNearTheLimit) {
  std::string query = "command=AddStudent&";
  for (int i = 0; i < 29998; ++i)
    query += "a=1&";
  query += "studentOther=last";
  // A tail without "=" is no pair: it only brings the query near the limit.
  query += "&" + std::string(nearLimit - query.size() - 1, 'z');
  ASSERT_EQ(query.size(), nearLimit);
  expectAnswer(query, built::student({{"studentOther", "last"}}));
}

}  // namespace
