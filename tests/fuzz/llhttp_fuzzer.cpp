// Holds html.fcgi's HTTP codec against llhttp, Node.js's parser, in its
// strict mode: for each input's first head, both must accept it or both
// refuse it, and when both accept it, agree on where it ends, its method,
// its target (the route and the query the codec answers with), its version
// and whether the connection is kept. Where they part by design, the
// exceptions below say why; any other parting is a finding.
//
// Built where Debian packages llhttp (Debian 13 on), in a Debian 13 root
// (scripts/test).
#include <llhttp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http.h"
#include "http_model.h"

namespace {

// A rule broken: the line of the check says which.
#define check(holds) ((holds) ? void() : fault(__LINE__))
[[noreturn]] void fault(int line) {
  std::fprintf(stderr, "llhttp_fuzzer.cpp:%d: a check failed\n", line);
  std::abort();
}

// What llhttp made of the input's first head.
struct Parsed {
  bool done = false;   // the head was read whole
  bool error = false;  // llhttp refused it
  std::size_t end = 0;
  std::string method, url;
  int major = 0, minor = 0;
  bool keep = false;
};

int onUrl(llhttp_t* parser, const char* at, std::size_t length) {
  static_cast<Parsed*>(parser->data)->url.append(at, length);
  return 0;
}

int onHeadersComplete(llhttp_t* parser) {
  auto& p = *static_cast<Parsed*>(parser->data);
  p.done = true;
  p.method = llhttp_method_name(static_cast<llhttp_method_t>(llhttp_get_method(parser)));
  p.major = llhttp_get_http_major(parser);
  p.minor = llhttp_get_http_minor(parser);
  p.keep = llhttp_should_keep_alive(parser) != 0;
  return HPE_PAUSED;
}

Parsed parse(std::string_view bytes) {
  Parsed p;
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_url = onUrl;
  settings.on_headers_complete = onHeadersComplete;
  llhttp_t parser;
  llhttp_init(&parser, HTTP_REQUEST, &settings);
  parser.data = &p;
  const llhttp_errno_t err = llhttp_execute(&parser, bytes.data(), bytes.size());
  if (err == HPE_PAUSED) {
    p.end = static_cast<std::size_t>(llhttp_get_error_pos(&parser) - bytes.data());
  } else if (err != HPE_OK) {
    p.done = false;
    p.error = true;
  }
  return p;
}

// What the codec made of it.
struct Read {
  bool answered = false;
  bool accepted = false;  // answered, and not refused for its grammar
  std::size_t end = 0;
  int status = 0;
  Route route = Route::Own;
  bool head = false, keep = false;
  std::string query;
};

Read readCodec(std::string_view bytes) {
  Read r;
  Budget budget(std::size_t{1} << 30);
  http::Context context;
  Share share(budget, 0);
  http::Reader reader(share, http::Peer{}, context);
  std::string_view rest = bytes;
  Out none{nullptr, nullptr};
  if (reader.read(rest, none) != Next::Answer) return r;
  const Request& request = reader.request();
  r.answered = true;
  r.accepted = !request.fatal;
  r.end = bytes.size() - rest.size();
  r.status = reader.status();
  r.route = request.route;
  r.head = request.head;
  r.keep = request.keep;
  r.query = std::string(request.query);
  reader.answered();
  return r;
}

// The first head's lines, as the grammar splits them, and its fields.
struct Head {
  bool whole = false;
  std::string_view text;
  httpmodel::Line line;
  std::vector<httpmodel::Field> fields;
};

Head firstHead(std::string_view bytes) {
  Head h;
  std::size_t at = 0;
  while (bytes.substr(at, 2) == "\r\n")
    at += 2;
  const std::size_t end = bytes.find("\r\n\r\n", at);
  if (end == std::string_view::npos) return h;
  h.whole = true;
  const std::string_view text = bytes.substr(at, end + 4 - at);
  h.text = text;
  const std::vector<std::string_view> ls = httpmodel::lines(text.substr(0, text.size() - 4));
  h.line = httpmodel::readLine(ls[0]);
  for (std::size_t i = 1; i < ls.size(); ++i) {
    httpmodel::Field f;
    if (httpmodel::readField(ls[i], f) == 0) h.fields.push_back(f);
  }
  return h;
}

std::string_view firstLine(const Head& h) {
  return h.text.substr(0, h.text.find("\r\n"));
}

std::size_t count(const Head& h, std::string_view name) {
  std::size_t n = 0;
  for (const httpmodel::Field& f : h.fields)
    n += httpmodel::same(f.name, name) ? 1 : 0;
  return n;
}

bool valueHas(const Head& h, std::string_view name, std::string_view bytes) {
  for (const httpmodel::Field& f : h.fields) {
    if (httpmodel::same(f.name, name) && f.value.find_first_of(bytes) != std::string_view::npos)
      return true;
  }
  return false;
}

// The request targets html.fcgi reads.
bool targetTaken(std::string_view method, std::string_view t) {
  if (t.empty()) return false;
  if (t[0] == '/' || (t == "*" && method == "OPTIONS")) return true;
  const std::size_t colon = t.find("://");
  if (colon == std::string_view::npos || !(httpmodel::same(t.substr(0, colon), "http") ||
                                           httpmodel::same(t.substr(0, colon), "https")))
    return false;
  const std::string_view rest = t.substr(colon + 3);
  return httpmodel::hostAndPort(rest.substr(0, std::min(rest.find('/'), rest.find('?'))), true);
}

// Where html.fcgi refuses what llhttp takes, by design: the head llhttp
// read, what html.fcgi made of the input.
bool codecStricter(std::string_view head, const Head& h, const Read& r) {
  // A bare LF or CR ends no line here: llhttp passes over either before a
  // request line.
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return true;
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return true;
  }
  // It speaks HTTP/1.0 and 1.1 alone: 505 to the rest, which llhttp reads
  // as heads of their own (0.9, 2.0 and more).
  if (r.status == 505) return true;
  // One space between the request line's parts, as the grammar has it;
  // llhttp takes runs of them.
  if (h.line.refusals != 0 && firstLine(h).find("  ") != std::string_view::npos) return true;
  // A target's bytes are RFC 3986's, and those browsers send in a query,
  // with no fragment; llhttp takes a fragment, and more.
  const std::string_view line = firstLine(h);
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first != last) {
    for (const char c : line.substr(first + 1, last - first - 1)) {
      if (c != ' ' && !httpmodel::targetByte(static_cast<unsigned char>(c))) return true;
    }
  }
  // HTTP/0.9's request line, without a version, which llhttp reads.
  if (firstLine(h).find(' ') == firstLine(h).rfind(' ')) return true;
  // RTSP's heads, which llhttp reads with HTTP's.
  if (h.line.version.substr(0, 5) == "RTSP/") return true;
  // Past its limits: llhttp has none.
  if (r.status == 414 || r.status == 431) return true;
  // RFC 9112's rules for Host, which llhttp leaves to its caller: once,
  // valid, and in every HTTP/1.1 request.
  if (count(h, "Host") != 1 && !(count(h, "Host") == 0 && h.line.version == "HTTP/1.0"))
    return true;
  for (const httpmodel::Field& f : h.fields) {
    if (httpmodel::same(f.name, "Host") && !httpmodel::hostAndPort(f.value, false)) return true;
  }
  // It takes no bodies: a Transfer-Encoding has no length to drop them by,
  // and a length on a GET or HEAD is refused, not read past.
  if (count(h, "Transfer-Encoding") > 0) return true;
  if (h.line.method == "GET" || h.line.method == "HEAD") {
    for (const httpmodel::Field& f : h.fields) {
      if (!httpmodel::same(f.name, "Content-Length")) continue;
      const std::string_view first = f.value.substr(0, f.value.find(','));
      if (httpmodel::number(httpmodel::ows(first)) != 0) return true;
    }
  }
  // Its targets: origin-form, absolute-form of http and https naming a host
  // with no userinfo, and * for OPTIONS; llhttp takes any URL.
  if (h.line.refusals == 0 && !targetTaken(h.line.method, h.line.target)) return true;
  // A length of 10^18 or more, which llhttp takes up to 2^64.
  for (const httpmodel::Field& f : h.fields) {
    if (httpmodel::same(f.name, "Content-Length") && httpmodel::ows(f.value).size() > 18)
      return true;
  }
  return false;
}

// The methods llhttp reads in an HTTP request; it refuses any other token.
bool llhttpMethod(std::string_view method) {
#define HTML_FCGI_METHOD(number, name, text) \
  if (method == #text) return true;
  HTTP_METHOD_MAP(HTML_FCGI_METHOD)
#undef HTML_FCGI_METHOD
  return false;
}

// Where llhttp refuses what html.fcgi takes, by design.
bool llhttpStricter(const Head& h) {
  if (!llhttpMethod(h.line.method)) return true;
  // One length repeated, in a list or in more field lines, which RFC 9110
  // allows to be taken as one.
  if (valueHas(h, "Content-Length", ",") || count(h, "Content-Length") > 1) return true;
  // A tab after a length, which is OWS; llhttp takes spaces alone there.
  for (const httpmodel::Field& f : h.fields) {
    if (httpmodel::same(f.name, "Content-Length") && f.value.data()[f.value.size()] != '\r') {
      const std::string_view after(f.value.data() + f.value.size(),
                                   h.text.data() + h.text.size() - f.value.data() - f.value.size());
      if (after.substr(0, after.find('\r')).find('\t') != std::string_view::npos) return true;
    }
  }
  return false;
}

// HTTP/1.0's close beside its keep-alive: the close holds (RFC 9112 9.3),
// where llhttp keeps the connection.
bool closeOverKeepAlive(const Head& h) {
  bool close = false, keepAlive = false;
  for (const httpmodel::Field& f : h.fields) {
    if (!httpmodel::same(f.name, "Connection")) continue;
    for (const std::string_view e : httpmodel::elements(f.value)) {
      close = close || httpmodel::same(e, "close");
      keepAlive = keepAlive || httpmodel::same(e, "keep-alive");
    }
  }
  return h.line.version == "HTTP/1.0" && close && keepAlive;
}

// A tab beside a Connection option, which is OWS: llhttp, which takes spaces
// alone there, does not see the option.
bool tabInConnection(const Head& h) {
  for (const httpmodel::Field& f : h.fields) {
    if (!httpmodel::same(f.name, "Connection")) continue;
    const std::size_t end =
        h.text.find("\r\n", static_cast<std::size_t>(f.name.data() - h.text.data()));
    const std::string_view line =
        h.text.substr(static_cast<std::size_t>(f.name.data() - h.text.data()),
                      end - static_cast<std::size_t>(f.name.data() - h.text.data()));
    if (line.find('\t') != std::string_view::npos) return true;
  }
  return false;
}

// The route html.fcgi answers a target with, from llhttp's URL.
Route routeOf(std::string_view url, std::string& query, int& status) {
  std::string_view path = url;
  if (url[0] != '/') {
    const std::size_t authority = url.find("://");
    const std::size_t after = url.find_first_of("/?", authority + 3);
    path = after == std::string_view::npos ? "/" : url.substr(after);
    if (path[0] == '?') path = "/";
  }
  const std::size_t mark = path.find('?');
  query = mark == std::string_view::npos ? "" : std::string(path.substr(mark + 1));
  path = path.substr(0, mark);
  status = path == httpmodel::kPagePath ? 0 : path == "/" ? 302 : 404;
  return status == 0 ? Route::Page : Route::Own;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("HTML_FCGI_HTTP_PATH");
  http::configure("", "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Read r = readCodec(bytes);
  const Parsed p = parse(bytes);
  const Head h = firstHead(bytes);

  if (!r.answered) {
    // The codec waits for the head's end: llhttp must not have seen it.
    check(!p.done);
    return 0;
  }
  if (!r.accepted) {
    check(!p.done || codecStricter(bytes.substr(0, p.end), h, r));
    return 0;
  }
  if (!p.done) {
    // llhttp refused it, or waits for more of a head the codec read whole.
    check(llhttpStricter(h));
    return 0;
  }
  // Both took it: the same head, read the same way.
  check(r.end == p.end);
  check(p.major == 1 && (p.minor == 0 || p.minor == 1));
  check(r.keep == p.keep || r.status == 400 || r.status == 417 || closeOverKeepAlive(h) ||
        tabInConnection(h));
  if (r.status == 400 || r.status == 417) return 0;  // a body, or an expectation
  const bool getOrHead = p.method == "GET" || p.method == "HEAD";
  check(r.head == (p.method == "HEAD"));
  check((r.status == 405) == !getOrHead);
  if (!getOrHead) return 0;
  std::string query;
  int status = 0;
  check(r.route == routeOf(p.url, query, status));
  check(r.status == status);
  if (r.route == Route::Page) check(r.query == query);
  return 0;
}
