#include "http.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "listen.h"

namespace http {

namespace {

constexpr char pathVariable[] = "HTML_FCGI_HTTP_PATH";
constexpr std::size_t maxPath = 1024;

// The page's path and the redirect to it, as configure() sets them; a
// function's static, since making a string can throw.
struct Page {
  std::string path = "/cgi-bin/html.cgi";
  std::string location = "Location: /cgi-bin/html.cgi\r\n";
};
Page& page() {
  static Page configured;
  return configured;
}
// The status's path and the ping's (empty for none).
std::string statusPath, pingPath;

constexpr std::string_view headEnd = "\r\n\r\n", lineEnd = "\r\n";
// The most a head may hold: its request line, its field lines and their ends.
constexpr std::size_t maxHead = maxLine + 2 + maxFieldBytes + 2;

// What every answer carries beside its own header lines, as deploy/'s rules
// have the web servers add them.
constexpr std::string_view securityHeaders =
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'\r\n";

constexpr std::string_view queryName = "QUERY_STRING=";

static_assert(64 + 6 + dateSize + 2 + 40 + securityHeaders.size() + 19 + 2 + std::size_t{2} * 256 +
                      16 <=
                  headRoom,
              "an answer's head fits the room before its body");

// (strchr finds a NUL in every set: its terminator.)
bool isTchar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A request target's bytes: visible ASCII, no fragment.
bool isTargetByte(unsigned char c) {
  return c > 0x20 && c < 0x7f && c != '#';
}

// A field value's bytes: visible, blanks, and bytes past ASCII (obs-text).
bool isValueByte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isRegNameByte(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != '\0' && std::strchr("-._~!$&'()*+,;=", c) != nullptr);
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet (RFC 3986).
bool isIpv4(std::string_view s) {
  for (int octet = 0; octet < 4; ++octet) {
    std::size_t n = 0;
    while (n < s.size() && n < 4 && isDigit(s[n]))
      ++n;
    if (n == 0 || n > 3 || (n > 1 && s[0] == '0') || std::stoi(std::string(s.substr(0, n))) > 255)
      return false;
    s.remove_prefix(n);
    if (octet < 3) {
      if (s.empty() || s[0] != '.') return false;
      s.remove_prefix(1);
    }
  }
  return s.empty();
}

// The 16-bit pieces of h16 *( ":" h16 ), the last perhaps an IPv4 address
// (two pieces) where v4 allows it; -1 if it is not that.
int ipv6Pieces(std::string_view s, bool v4) {
  if (s.empty()) return 0;
  int count = 0;
  while (true) {
    const std::size_t colon = std::min(s.find(':'), s.size());
    const std::string_view piece = s.substr(0, colon);
    if (colon == s.size() && v4 && piece.find('.') != std::string_view::npos)
      return isIpv4(piece) ? count + 2 : -1;
    if (piece.empty() || piece.size() > 4 || !std::all_of(piece.begin(), piece.end(), isHex))
      return -1;
    ++count;
    if (colon == s.size()) return count;
    s.remove_prefix(colon + 1);
  }
}

// IPv6address or IPvFuture, between an IP-literal's brackets.
bool isIpLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    std::size_t n = 1;
    while (n < s.size() && isHex(s[n]))
      ++n;
    return n > 1 && n + 1 < s.size() && s[n] == '.' &&
           std::all_of(s.begin() + static_cast<long>(n) + 1, s.end(),
                       [](char c) { return isRegNameByte(c) || c == ':'; });
  }
  const std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) return ipv6Pieces(s, true) == 8;
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  const int before = ipv6Pieces(s.substr(0, gap), false);
  const int after = ipv6Pieces(s.substr(gap + 2), true);
  return before >= 0 && after >= 0 && before + after <= 7;
}

// uri-host [ ":" port ] (RFC 9110's Host, and an authority without
// userinfo): an IP literal, or a reg-name, which IPv4 addresses are too,
// its percent signs each before two hex digits; an empty host where it is
// allowed.
bool isHost(std::string_view s, bool empty) {
  std::size_t end = 0;
  if (!s.empty() && s[0] == '[') {
    end = s.find(']');
    if (end == std::string_view::npos || !isIpLiteral(s.substr(1, end - 1))) return false;
    ++end;
  } else {
    while (end < s.size() && s[end] != ':') {
      if (s[end] == '%') {
        if (end + 2 >= s.size() || !isHex(s[end + 1]) || !isHex(s[end + 2])) return false;
        end += 2;
      } else if (!isRegNameByte(s[end])) {
        return false;
      }
      ++end;
    }
    if (end == 0 && !empty) return false;
  }
  const std::string_view port = s.substr(end);
  return port.empty() || (port[0] == ':' && std::all_of(port.begin() + 1, port.end(), isDigit));
}

bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 414: return "URI Too Long";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
  }
  return "Error";
}

// The request line of a head, or what has come of it.
std::string_view firstLine(std::string_view head) {
  return head.substr(0, std::min(head.find_first_of("\r\n"), head.size()));
}

std::size_t put(char* to, std::string_view text) {
  if (text.empty()) return 0;  // its data may be null, which memcpy must not see
  std::memcpy(to, text.data(), text.size());
  return text.size();
}

std::string pathFrom(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return fallback;
  std::string path = value;
  bool plain = path[0] == '/' && path.size() <= maxPath && path.size() >= 9 &&
               path.compare(path.size() - 8, 8, "html.cgi") == 0;
  for (const char c : path)
    plain = plain && isTargetByte(static_cast<unsigned char>(c)) && c != '?';
  if (!plain) {
    fail(configError, std::string(variable) +
                          " must be an absolute path of at most 1024 bytes ending in html.cgi, "
                          "since the page's links and forms are relative to it, without a query, "
                          "spaces or control characters, not '" +
                          path + "'");
  }
  return path;
}

}  // namespace

void configure(std::string_view status, std::string_view ping) {
  page().path = pathFrom(pathVariable, "/cgi-bin/html.cgi");
  page().location = "Location: " + page().path + "\r\n";
  statusPath = status;
  pingPath = ping;
}

Next Reader::read(std::string_view& bytes, Out&) {
  if (dropAll_) {
    bytes = {};
    return Next::More;
  }
  if (dropLeft_ > 0) {
    const std::size_t part =
        static_cast<std::size_t>(std::min<std::uint64_t>(dropLeft_, bytes.size()));
    bytes.remove_prefix(part);
    dropLeft_ -= part;
    if (dropLeft_ > 0) return Next::More;
  }
  // Empty lines before a request line are passed over, as RFC 9112 asks:
  // some clients end a body with one more. One split between two reads
  // leaves its CR held, which no request line begins with: its LF ends it.
  while (true) {
    if (head_.empty() && bytes.substr(0, 2) == lineEnd) {
      bytes.remove_prefix(2);
    } else if (head_.size() == 1 && head_.data()[0] == '\r' && !bytes.empty() && bytes[0] == '\n') {
      head_.release();
      scanned_ = 0;
      bytes.remove_prefix(1);
    } else {
      break;
    }
  }
  if (bytes.empty()) return Next::More;
  return scan(bytes);
}

// Looks for the end of a head: in bytes where they stand when no part of it
// is held, else in what is held with them.
Next Reader::scan(std::string_view& bytes) {
  if (head_.empty()) {
    const std::size_t end = bytes.substr(0, maxHead).find(headEnd);
    if (end != std::string_view::npos) {
      const std::string_view head = bytes.substr(0, end + headEnd.size());
      bytes.remove_prefix(head.size());
      return take(head);
    }
  }
  const std::size_t room = maxHead - head_.size();
  const std::string_view part = bytes.substr(0, room);
  if (!head_.grow(head_.size() + part.size(), maxHead)) return Next::Close;
  head_.append(part.data(), part.size());
  bytes.remove_prefix(part.size());
  const std::string_view whole(head_.data(), head_.size());
  const std::size_t from = scanned_ >= 3 ? scanned_ - 3 : 0;
  const std::size_t end = whole.find(headEnd, from);
  if (end == std::string_view::npos) {
    // The request line, for the access log, is looked for only when the
    // head is refused: at every read, a long one would be scanned again
    // each time, which a peer sending it a byte at a time makes quadratic.
    const auto refuse = [&](int status) {
      line_ = firstLine(whole);
      return refuseHead(status);
    };
    // A line feed without its carriage return, which never ends a head
    // here, is refused at once rather than at the deadline.
    // A request line or a field line too long, too many field lines or
    // too many bytes of them are refused as soon as they are, rather than
    // held up to the most a head may take.
    for (std::size_t feed = whole.find('\n', scanned_); feed != std::string_view::npos;
         feed = whole.find('\n', feed + 1)) {
      if (feed == 0 || whole[feed - 1] != '\r') return refuse(400);
      const std::size_t length = feed - 1 - lineAt_;
      if (lines_ == 0 && length > maxLine) return refuse(414);
      if (lines_ == 0) fieldsAt_ = static_cast<std::uint32_t>(feed + 1);
      if (lines_ > 0 && length > maxField) return refuse(431);
      ++lines_;
      lineAt_ = static_cast<std::uint32_t>(feed + 1);
    }
    scanned_ = whole.size();
    // The line not ended yet, less a CR that may be its end's.
    const std::size_t open = whole.size() - lineAt_ - (whole.back() == '\r' ? 1 : 0);
    if (lines_ == 0) return open > maxLine ? refuse(414) : Next::More;
    if (open > maxField || lines_ > maxFields + 1 || whole.size() - fieldsAt_ > maxFieldBytes + 2)
      return refuse(431);
    return Next::More;
  }
  // What came after the head is the next request's: back to bytes.
  const std::size_t after = whole.size() - (end + headEnd.size());
  bytes = {bytes.data() - after, bytes.size() + after};
  return take(whole.substr(0, end + headEnd.size()));
}

// A whole head, CRLF CRLF included, read strictly.
Next Reader::take(std::string_view head) {
  const std::size_t lineEnds = head.find(lineEnd);
  const std::string_view line = head.substr(0, lineEnds);
  line_ = firstLine(line);
  if (line.size() > maxLine) return refuseHead(414);
  // method SP request-target SP HTTP-version
  std::size_t at = 0;
  while (at < line.size() && isTchar(static_cast<unsigned char>(line[at])))
    ++at;
  if (at == 0 || at == line.size() || line[at] != ' ') return refuseHead(400);
  const std::string_view method = line.substr(0, at);
  const std::string_view rest = line.substr(at + 1);
  const std::size_t space = rest.find(' ');
  if (space == 0 || space == std::string_view::npos) return refuseHead(400);
  const std::string_view target = rest.substr(0, space);
  for (const char c : target) {
    if (!isTargetByte(static_cast<unsigned char>(c))) return refuseHead(400);
  }
  const std::string_view version = rest.substr(space + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !digit(version[5]) ||
      version[6] != '.' || !digit(version[7])) {
    return refuseHead(400);
  }
  if (version[5] != '1' || (version[7] != '0' && version[7] != '1')) return refuseHead(505);
  http10_ = version[7] == '0';
  // *( field-name ":" OWS field-value OWS CRLF ), then CRLF.
  std::string_view fields = head.substr(lineEnds + lineEnd.size());
  fields.remove_suffix(lineEnd.size());
  if (fields.size() > maxFieldBytes) return refuseHead(431);
  std::size_t count = 0;
  while (!fields.empty()) {
    const std::size_t ends = fields.find(lineEnd);
    const std::string_view fieldLine = fields.substr(0, ends);
    fields.remove_prefix(ends + lineEnd.size());
    if (++count > maxFields || fieldLine.size() > maxField) return refuseHead(431);
    const std::size_t colon = fieldLine.find(':');
    if (colon == 0 || colon == std::string_view::npos) return refuseHead(400);
    const std::string_view name = fieldLine.substr(0, colon);
    for (const char c : name) {
      if (!isTchar(static_cast<unsigned char>(c))) return refuseHead(400);
    }
    const std::string_view value = trimmed(fieldLine.substr(colon + 1));
    for (const char c : value) {
      if (!isValueByte(static_cast<unsigned char>(c))) return refuseHead(400);
    }
    if (!field(name, value)) return refuseHead(400);
  }
  if (hosts_ > 1 || (!http10_ && hosts_ == 0)) return refuseHead(400);
  // No request here has a body: one sent by chunks has no length to read
  // and drop by, and one with two framings is a smuggling attempt.
  if (chunked_) return refuseHead(400);
  request_.keep = http10_ ? keepAlive_ && !close_ : !close_;
  return route(method, target);
}

// One field of the head; false when it breaks the grammar of its kind.
bool Reader::field(std::string_view name, std::string_view value) {
  if (sameLetters(name, "Host")) {
    ++hosts_;
    return isHost(value, true);
  }
  if (sameLetters(name, "Content-Length")) {
    // 1*DIGIT, or a list of the same, which some clients send; no member
    // of it empty, the last no more than the others.
    while (true) {
      const std::size_t comma = std::min(value.find(','), value.size());
      std::string_view number = trimmed(value.substr(0, comma));
      if (number.empty()) return false;
      // Leading zeros add nothing; 18 digits more are 10^18 or more.
      while (number.size() > 1 && number[0] == '0')
        number.remove_prefix(1);
      if (number.size() > 18) return false;
      std::uint64_t n = 0;
      for (const char c : number) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (hasLength_ && n != length_) return false;
      hasLength_ = true;
      length_ = n;
      if (comma == value.size()) return true;
      value.remove_prefix(comma + 1);
    }
  }
  if (sameLetters(name, "Transfer-Encoding")) {
    chunked_ = true;
  } else if (sameLetters(name, "Connection")) {
    while (!value.empty()) {
      const std::size_t comma = std::min(value.find(','), value.size());
      const std::string_view option = trimmed(value.substr(0, comma));
      value.remove_prefix(std::min(comma + 1, value.size()));
      if (sameLetters(option, "close")) close_ = true;
      if (sameLetters(option, "keep-alive")) keepAlive_ = true;
    }
  } else if (sameLetters(name, "Expect")) {
    // A list (#expectation): any member but 100-continue is one not met; an
    // empty one has none.
    while (!value.empty()) {
      const std::size_t comma = std::min(value.find(','), value.size());
      const std::string_view member = trimmed(value.substr(0, comma));
      value.remove_prefix(std::min(comma + 1, value.size()));
      if (!member.empty() && !sameLetters(member, "100-continue")) expectation_ = true;
    }
  } else if (sameLetters(name, "Accept") && request_.accept.empty()) {
    request_.accept = value;
  } else if (sameLetters(name, "Referer") && referer_.empty()) {
    referer_ = value;
  } else if (sameLetters(name, "User-Agent") && agent_.empty()) {
    agent_ = value;
  }
  return true;
}

// A head that is not the grammar, or past a limit: its answer, and the
// connection's end; all that comes after it is read and dropped.
Next Reader::refuseHead(int status) {
  status_ = status;
  // A refused HEAD's answer has no body either: its head may be refused
  // before its method is read, but never before its request line begins.
  request_.head = line_.substr(0, 5) == "HEAD ";
  request_.keep = false;
  request_.route = Route::Own;
  request_.fatal = true;
  dropAll_ = true;
  return Next::Answer;
}

// What a well-formed request is answered with.
Next Reader::route(std::string_view method, std::string_view target) {
  const bool get = method == "GET";
  request_.head = method == "HEAD";
  request_.route = Route::Own;
  // The path of an absolute-form target is the one asked for; an asterisk
  // or an authority alone names none.
  std::string_view path = target;
  if (target == "*") {
    if (method != "OPTIONS") return refuseHead(400);
    path = {};
  } else if (target.front() != '/') {
    const std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || (!sameLetters(target.substr(0, scheme), "http") &&
                                             !sameLetters(target.substr(0, scheme), "https"))) {
      return refuseHead(400);
    }
    // After the authority, the path; an empty one is "/". The authority
    // must name a host, and no userinfo: RFC 9110 has a recipient treat
    // one as an error, lest it be shown as the host.
    const std::size_t after = target.find_first_of("/?", scheme + 3);
    if (!isHost(
            target.substr(scheme + 3, after == std::string_view::npos ? after : after - scheme - 3),
            false)) {
      return refuseHead(400);
    }
    path = after == std::string_view::npos ? "/" : target.substr(after);
    if (path.front() == '?') path = "/";
  }
  // An expectation not met, once the head is known to be the grammar.
  if (expectation_) {
    // Refused as a head is, though no rule of the grammar was broken.
    refuseHead(417);
    request_.fatal = false;
    return Next::Answer;
  }
  const std::size_t mark = path.find('?');
  const std::string_view query = mark == std::string_view::npos ? "" : path.substr(mark + 1);
  path = path.substr(0, mark);
  if (!get && !request_.head) {
    status_ = 405;
    // The body of a request the connection ends with is dropped with all
    // that follows it, as a refused head's: nothing after an answer that
    // says Connection: close is answered.
    dropLeft_ = hasLength_ ? length_ : 0;
    dropAll_ = !request_.keep && dropLeft_ > 0;
    return Next::Answer;
  }
  // A body on a GET or HEAD: 400, as lighttpd answers it, and the end.
  if (hasLength_ && length_ > 0) return refuseHead(400);
  if (path == page().path) {
    // The environment the page reads its query from, as html.cgi's.
    if (!query_.reserve(queryName.size() + query.size() + 1)) return Next::Close;
    query_.append(queryName.data(), queryName.size());
    query_.append(query.data(), query.size());
    query_.push('\0');
    environment_[0] = query_.data();
    environment_[1] = nullptr;
    request_.environment = environment_;
    request_.query = {query_.data() + queryName.size(), query.size()};
    request_.route = Route::Page;
  } else if (path == "/") {
    status_ = 302;
  } else if (peer_.status && !path.empty() && (path == statusPath || path == pingPath)) {
    request_.query = query;
    request_.uri = path;
    request_.route = path == statusPath ? Route::Status : Route::Ping;
  } else {
    status_ = 404;
  }
  return Next::Answer;
}

void Reader::answered() {
  head_.release();
  query_.release();
  scanned_ = 0;
  lines_ = lineAt_ = fieldsAt_ = 0;
  request_ = Request();
  status_ = 0;
  http10_ = keepAlive_ = close_ = chunked_ = hasLength_ = expectation_ = false;
  length_ = 0;
  hosts_ = 0;
  line_ = referer_ = agent_ = {};
}

Phase Reader::phase() const {
  if (dropAll_ || dropLeft_ > 0) return Phase::PassingOver;
  return head_.empty() ? Phase::Between : Phase::Reading;
}

// The answer's head, written to to: its status line, the Date, the lines
// of its kind, its length, the security headers, and whether the
// connection ends with it.
std::size_t Reader::writeHead(char* to, int status, std::size_t length, std::string_view type,
                              std::string_view more, bool last) const {
  char line[64];
  const int n =
      std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\nDate: ", status, reason(status));
  std::size_t at = put(to, {line, static_cast<std::size_t>(n)});
  at += put(to + at, {context_.date, dateSize});
  at += put(to + at, lineEnd);
  if (!type.empty()) {
    at += put(to + at, "Content-Type: ");
    at += put(to + at, type);
    at += put(to + at, lineEnd);
  }
  at += put(to + at, more);
  const int digits = std::snprintf(line, sizeof line, "Content-Length: %zu\r\n", length);
  at += put(to + at, {line, static_cast<std::size_t>(digits)});
  at += put(to + at, securityHeaders);
  if (!request_.keep || last) {
    at += put(to + at, "Connection: close\r\n");
  } else if (http10_) {
    at += put(to + at, "Connection: keep-alive\r\n");
  }
  at += put(to + at, lineEnd);
  return at;
}

void Reader::begin(Out& out, bool last) {
  answerAt_ = out.at;
  out.at += headRoom;
  last_ = last;
  inCgiHeader_ = true;
  cgiHeaderSize_ = 0;
}

// The CGI response's header lines are kept, up to the blank line that ends
// them, for the answer's head; the rest is its body.
void Reader::body(Out& out, const iovec* pieces, int count) {
  for (int i = 0; i < count; ++i) {
    std::string_view piece(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
    while (inCgiHeader_ && !piece.empty()) {
      if (cgiHeaderSize_ < sizeof cgiHeader_) cgiHeader_[cgiHeaderSize_++] = piece.front();
      piece.remove_prefix(1);
      inCgiHeader_ = !(cgiHeaderSize_ >= 2 && cgiHeader_[cgiHeaderSize_ - 1] == '\n' &&
                       cgiHeader_[cgiHeaderSize_ - 2] == '\n');
    }
    out.append(piece.data(), piece.size());
  }
}

char* Reader::end(Out& out, char* /*start*/) {
  char* const body = answerAt_ + headRoom;
  const auto length = static_cast<std::size_t>(out.at - body);
  // Its header lines as the answer's: Content-Type by its name, the others
  // as they are, each ended by CRLF.
  std::string_view type;
  char more[sizeof cgiHeader_ * 2];
  std::size_t moreSize = 0;
  std::string_view lines(cgiHeader_, cgiHeaderSize_);
  while (!lines.empty()) {
    const std::size_t end = std::min(lines.find('\n'), lines.size());
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(std::min(end + 1, lines.size()));
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon), value = trimmed(line.substr(colon + 1));
    if (sameLetters(name, "Content-Type")) {
      type = value;
      continue;
    }
    moreSize += put(more + moreSize, name);
    moreSize += put(more + moreSize, ": ");
    moreSize += put(more + moreSize, value);
    moreSize += put(more + moreSize, lineEnd);
  }
  char head[headRoom];
  const std::size_t size = writeHead(head, 200, length, type, {more, moreSize}, last_);
  char* const at = body - size;
  std::memcpy(at, head, size);
  if (request_.head) out.at = body;
  log(request_.head ? 0 : length);
  return at;
}

void Reader::own(Out& out, bool last) {
  std::string_view more;
  if (status_ == 302) more = page().location;
  if (status_ == 405) more = "Allow: GET, HEAD\r\n";
  char text[64];
  const int size = std::snprintf(text, sizeof text, "%d %s\n", status_, reason(status_));
  const std::string_view body = status_ == 302 ? std::string_view() : std::string_view(text, size);
  out.at += writeHead(out.at, status_, body.size(), body.empty() ? "" : "text/plain", more, last);
  if (!request_.head) out.append(body.data(), body.size());
  log(request_.head ? 0 : body.size());
}

void Reader::log(std::size_t bytes) const {
  if (context_.log == nullptr) return;
  context_.log->add({peer_.who, line_, status_ == 0 ? 200 : status_, bytes, referer_, agent_});
}

void Reader::refuse(Out& out, bool last) {
  status_ = 503;
  own(out, last);
}

}  // namespace http
