// A connection's bytes read the plain way, from RFC 9112's and RFC 9110's
// grammar, and what html.fcgi answers each request head with, for the HTTP
// fuzzer to hold the codec (src/server/http.h) against. It shares nothing
// with the codec but its limits: it splits a whole head into lines and
// reads each by the grammar's rules, with no care for speed.
//
// What html.fcgi chooses where the grammar leaves a choice, as its codec's
// header and its tests' tables say:
//   - request targets take every visible ASCII byte but '#': RFC 3986's
//     characters and those that browsers send unencoded in a query
//     ("<>[\]^`{|}, a '%' not followed by two hex digits);
//   - any number of empty lines before a request line are passed over;
//   - obs-fold, whitespace before a field's colon, a bare CR or LF, and a
//     version other than HTTP/1.0 and 1.1 are refused, never mended;
//   - no request has a body: a Transfer-Encoding is refused, and so is a
//     length on a GET or HEAD (400, nothing after it answered); another
//     method gets 405 with its body passed over;
//   - userinfo in an absolute-form target is refused, as RFC 9110 advises;
//   - Content-Length takes a list of one value, and values below 10^18;
//   - a head that breaks more than one rule may be answered by any of
//     them: which rule a reader meets first is its own affair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"
#include "http.h"

namespace httpmodel {

constexpr std::size_t kMaxLine = http::maxLine, kMaxField = http::maxField,
                      kMaxFields = http::maxFields, kMaxFieldBytes = http::maxFieldBytes;
// The longest head within the limits: its request line, the field lines
// (each counted with its CRLF) and the CRLFs after each.
constexpr std::size_t kMaxHead = kMaxLine + 2 + kMaxFieldBytes + 2;

constexpr char kPagePath[] = "/cgi-bin/html.cgi";
constexpr char kStatusPath[] = "/html-fcgi-status";
constexpr char kPingPath[] = "/html-fcgi-ping";

// The refusals a broken head may get, as a set.
enum Refusal : unsigned { Bad = 1, UriTooLong = 2, FieldsTooLarge = 4, Version = 8 };

inline int statusOf(unsigned refusal) {
  switch (refusal) {
    case Bad: return 400;
    case UriTooLong: return 414;
    case FieldsTooLarge: return 431;
    case Version: return 505;
  }
  return 0;
}

// What a head is answered with.
struct Verdict {
  unsigned refusals = 0;  // when not well formed: the statuses it may get
  // When well formed:
  int status = 0;  // the codec's own answer's, 0 for the page, the status and the ping
  Route route = Route::Own;
  bool keep = false;
  bool fatal = false;  // refused by the grammar: nothing after it is read
  bool head = false;   // a HEAD: answered without a body
  bool http10 = false;
  std::string query;       // the page's, the status's and the ping's
  std::string uri;         // the status's or the ping's path
  std::uint64_t body = 0;  // the bytes after it that are passed over
};

// ABNF's core rules and RFC 3986's, each byte by itself.
inline bool digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
inline bool alpha(unsigned char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
inline bool hexDigit(unsigned char c) {
  return digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline bool oneOf(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}
inline bool tchar(unsigned char c) {
  return digit(c) || alpha(c) || oneOf(c, "!#$%&'*+-.^_`|~");
}
inline bool unreserved(unsigned char c) {
  return digit(c) || alpha(c) || oneOf(c, "-._~");
}
inline bool subDelim(unsigned char c) {
  return oneOf(c, "!$&'()*+,;=");
}
inline bool fieldByte(unsigned char c) {  // VCHAR, obs-text, SP, HTAB
  return (c >= 0x21 && c <= 0x7e) || c >= 0x80 || c == ' ' || c == '\t';
}
inline bool targetByte(unsigned char c) {
  return unreserved(c) || subDelim(c) || oneOf(c, ":@/?%") || oneOf(c, "\"<>[\\]^`{|}");
}

inline bool token(std::string_view s) {
  if (s.empty()) return false;
  for (const unsigned char c : s) {
    if (!tchar(c)) return false;
  }
  return true;
}

inline char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

inline std::string_view ows(std::string_view s) {
  std::size_t from = 0, to = s.size();
  while (from < to && (s[from] == ' ' || s[from] == '\t'))
    ++from;
  while (to > from && (s[to - 1] == ' ' || s[to - 1] == '\t'))
    --to;
  return s.substr(from, to - from);
}

// A list's elements (#rule), OWS around each, the empty ones left out.
inline std::vector<std::string_view> elements(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (from <= value.size()) {
    std::size_t comma = value.find(',', from);
    if (comma == std::string_view::npos) comma = value.size();
    const std::string_view e = ows(value.substr(from, comma - from));
    if (!e.empty()) out.push_back(e);
    from = comma + 1;
  }
  return out;
}

// dec-octet "." dec-octet "." dec-octet "." dec-octet
inline bool ipv4(std::string_view s) {
  int octets = 0;
  std::size_t at = 0;
  while (true) {
    std::size_t end = at;
    while (end < s.size() && digit(s[end]))
      ++end;
    const std::string_view o = s.substr(at, end - at);
    if (o.empty() || o.size() > 3 || (o.size() > 1 && o[0] == '0')) return false;
    if (std::stoi(std::string(o)) > 255) return false;
    ++octets;
    if (end == s.size()) return octets == 4;
    if (s[end] != '.' || octets == 4) return false;
    at = end + 1;
  }
}

// The 16-bit pieces of one side of an IPv6 address's "::", each 1*4HEXDIG
// and the last perhaps an IPv4 address (two pieces); -1 when it is none.
inline int pieces(std::string_view s, bool v4last) {
  if (s.empty()) return 0;
  int count = 0;
  std::size_t at = 0;
  while (true) {
    std::size_t colon = s.find(':', at);
    const bool last = colon == std::string_view::npos;
    if (last) colon = s.size();
    const std::string_view p = s.substr(at, colon - at);
    if (last && v4last && p.find('.') != std::string_view::npos) {
      if (!ipv4(p)) return -1;
      return count + 2;
    }
    if (p.empty() || p.size() > 4) return -1;
    for (const unsigned char c : p) {
      if (!hexDigit(c)) return -1;
    }
    ++count;
    if (last) return count;
    at = colon + 1;
  }
}

inline bool ipv6(std::string_view s) {
  const std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) return pieces(s, true) == 8;
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  const int left = pieces(s.substr(0, gap), false), right = pieces(s.substr(gap + 2), true);
  return left >= 0 && right >= 0 && left + right <= 7;
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
inline bool ipvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] | 0x20) != 'v') return false;
  std::size_t at = 1;
  while (at < s.size() && hexDigit(s[at]))
    ++at;
  if (at == 1 || at + 1 >= s.size() || s[at] != '.') return false;
  for (const unsigned char c : s.substr(at + 1)) {
    if (!unreserved(c) && !subDelim(c) && c != ':') return false;
  }
  return true;
}

// *( unreserved / pct-encoded / sub-delims ), which IPv4 addresses are too.
inline bool regName(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !hexDigit(s[i + 1]) || !hexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!unreserved(c) && !subDelim(c)) {
      return false;
    }
  }
  return true;
}

// uri-host [ ":" port ]: Host's value, and an authority without userinfo.
inline bool hostAndPort(std::string_view s, bool hostNeeded) {
  std::string_view host = s, port;
  if (!s.empty() && s[0] == '[') {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = s.substr(1, close - 1);
    if (!ipv6(literal) && !ipvFuture(literal)) return false;
    host = s.substr(0, close + 1);
    port = s.substr(close + 1);
  } else {
    const std::size_t colon = s.find(':');
    host = s.substr(0, colon);
    if (!regName(host)) return false;
    port = colon == std::string_view::npos ? "" : s.substr(colon);
  }
  if (hostNeeded && host.empty()) return false;
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const unsigned char c : port.substr(1)) {
    if (!digit(c)) return false;
  }
  return true;
}

// 1*DIGIT, below 10^18; -1 when it is not one.
inline long long number(std::string_view s) {
  if (s.empty()) return -1;
  long long n = 0;
  for (const unsigned char c : s) {
    if (!digit(c)) return -1;
    if (n >= 100'000'000'000'000'000) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

struct Field {
  std::string_view name, value;
};

// A request line: method SP request-target SP HTTP-version. The refusals
// it earns, none when it is the grammar.
struct Line {
  std::string_view method, target, version;
  unsigned refusals = 0;
};

inline Line readLine(std::string_view line) {
  Line l;
  if (line.size() > kMaxLine) l.refusals |= UriTooLong;
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    l.refusals |= Bad;
    return l;
  }
  l.method = line.substr(0, first);
  l.target = line.substr(first + 1, second - first - 1);
  l.version = line.substr(second + 1);
  bool targetOk = !l.target.empty();
  for (const unsigned char c : l.target)
    targetOk = targetOk && targetByte(c);
  const std::string_view v = l.version;
  const bool versionOk =
      v.size() == 8 && v.substr(0, 5) == "HTTP/" && digit(v[5]) && v[6] == '.' && digit(v[7]);
  if (!token(l.method) || !targetOk || !versionOk) {
    l.refusals |= Bad;
  } else if (v != "HTTP/1.1" && v != "HTTP/1.0") {
    l.refusals |= Version;
  }
  return l;
}

// A field line: field-name ":" OWS field-value OWS.
inline unsigned readField(std::string_view line, Field& field) {
  unsigned refusals = line.size() > kMaxField ? unsigned{FieldsTooLarge} : 0u;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !token(line.substr(0, colon))) return refusals | Bad;
  field = {line.substr(0, colon), ows(line.substr(colon + 1))};
  for (const unsigned char c : field.value) {
    if (!fieldByte(c)) return refusals | Bad;
  }
  return refusals;
}

// The lines of what has come of a head, each without its CRLF; the last
// one is what follows the last CRLF.
inline std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const std::size_t end = text.find("\r\n", from);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(from));
      return out;
    }
    out.push_back(text.substr(from, end - from));
    from = end + 2;
  }
}

// A whole head, from its request line to the CRLF CRLF that ends it.
inline Verdict readHead(std::string_view head, bool statusPeer) {
  Verdict v;
  std::vector<std::string_view> ls = lines(head.substr(0, head.size() - 4));
  // A CR or LF that is not a line's end breaks every rule that holds it.
  for (const std::string_view l : ls) {
    if (l.find_first_of("\r\n") != std::string_view::npos) v.refusals |= Bad;
  }
  const Line line = readLine(ls[0]);
  v.refusals |= line.refusals;
  std::vector<Field> fields;
  std::size_t bytes = 0;
  for (std::size_t i = 1; i < ls.size(); ++i) {
    Field f;
    v.refusals |= readField(ls[i], f);
    fields.push_back(f);
    bytes += ls[i].size() + 2;
  }
  if (fields.size() > kMaxFields || bytes > kMaxFieldBytes) v.refusals |= FieldsTooLarge;
  // A head past a limit may be refused for a rule below, which a reader
  // meets as it reads the fields, before it has counted them all.
  const unsigned grammar = v.refusals;

  v.http10 = line.version == "HTTP/1.0";
  v.head = line.method == "HEAD";
  int hosts = 0, codings = 0;
  bool hostOk = true, lengthOk = true, expectation = false, close = false, keepAlive = false;
  long long length = -1;
  for (const Field& f : fields) {
    if (same(f.name, "Host")) {
      ++hosts;
      hostOk = hostOk && hostAndPort(f.value, false);
    } else if (same(f.name, "Content-Length")) {
      // A list of the same number, no element of it empty.
      std::size_t from = 0;
      while (from <= f.value.size()) {
        std::size_t comma = f.value.find(',', from);
        if (comma == std::string_view::npos) comma = f.value.size();
        const long long n = number(ows(f.value.substr(from, comma - from)));
        lengthOk = lengthOk && n >= 0 && (length < 0 || n == length);
        if (n >= 0) length = n;
        from = comma + 1;
      }
    } else if (same(f.name, "Transfer-Encoding")) {
      ++codings;
    } else if (same(f.name, "Connection")) {
      for (const std::string_view e : elements(f.value)) {
        close = close || same(e, "close");
        keepAlive = keepAlive || same(e, "keep-alive");
      }
    } else if (same(f.name, "Expect")) {
      for (const std::string_view e : elements(f.value))
        expectation = expectation || !same(e, "100-continue");
    }
  }
  v.keep = v.http10 ? keepAlive && !close : !close;
  // RFC 9112 3.2: Host once, valid, and in every HTTP/1.1 request; a body's
  // framing that cannot be read as one length.
  if (hosts > 1 || (hosts == 0 && !v.http10) || !hostOk || !lengthOk || codings > 0) {
    v.refusals = grammar | Bad;
    return v;
  }
  // The path asked for, by the target's form, and its query.
  std::string path;
  const std::string_view t = line.target;
  if (t.empty()) {
    v.refusals = grammar | Bad;  // no request line to read it from
    return v;
  } else if (t == "*" && line.method == "OPTIONS") {
    // None: the server itself.
  } else if (t[0] == '/') {
    path = std::string(t);
  } else {
    // absolute-form, of http and https alone: scheme "://" authority
    // path-abempty [ "?" query ].
    const std::size_t colon = t.find(':');
    const std::string_view scheme = t.substr(0, colon);
    const bool web =
        colon != std::string_view::npos && (same(scheme, "http") || same(scheme, "https"));
    if (!web || t.substr(colon + 1, 2) != "//") {
      v.refusals = grammar | Bad;
      return v;
    }
    const std::string_view rest = t.substr(colon + 3);
    const std::size_t end = std::min(rest.find('/'), rest.find('?'));
    if (!hostAndPort(rest.substr(0, end), true)) {
      v.refusals = grammar | Bad;
      return v;
    }
    // RFC 9112 3.2.1: an empty path is "/".
    path = end == std::string_view::npos ? "" : std::string(rest.substr(end));
    if (path.empty() || path[0] == '?') path = "/" + path;
  }
  if (grammar != 0) {
    v.refusals = grammar;
    return v;
  }
  // An expectation it does not meet, of a request that is the grammar.
  if (expectation) {
    v.status = 417;
    v.keep = false;
    return v;
  }
  const std::size_t mark = path.find('?');
  const std::string query = mark == std::string::npos ? "" : path.substr(mark + 1);
  path = path.substr(0, mark);
  if (line.method != "GET" && line.method != "HEAD") {
    v.status = 405;
    v.body = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    return v;
  }
  if (length > 0) {
    v.refusals |= Bad;
    return v;
  }
  if (path == kPagePath) {
    v.route = Route::Page;
    v.query = query;
  } else if (path == "/") {
    v.status = 302;
  } else if (statusPeer && (path == kStatusPath || path == kPingPath)) {
    v.route = path == kStatusPath ? Route::Status : Route::Ping;
    v.query = query;
    v.uri = path;
  } else {
    v.status = 404;
  }
  return v;
}

// What has come of a head whose end has not: the refusals it has earned
// already, and whether it must be refused now (a bare LF, a request line or
// a head longer than any within the limits) or may wait for the rest.
struct Partial {
  unsigned refusals = 0;
  bool must = false;
};

inline Partial readPartial(std::string_view text) {
  Partial p;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
      p.refusals |= Bad;
      p.must = true;
    }
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] != '\n') p.refusals |= Bad;
  }
  const std::vector<std::string_view> ls = lines(text);
  // The request line so far, less a CR that may begin its CRLF.
  std::string_view first = ls[0];
  if (ls.size() == 1 && !first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (first.size() > kMaxLine) {
    p.refusals |= UriTooLong;
    p.must = true;
  }
  if (text.size() >= kMaxHead) {
    p.refusals |= ls.size() == 1 ? UriTooLong : FieldsTooLarge;
    p.must = true;
  }
  if (ls.size() > 1) p.refusals |= readLine(ls[0]).refusals;
  std::size_t bytes = 0;
  for (std::size_t i = 1; i < ls.size(); ++i) {
    Field f;
    const bool whole = i + 1 < ls.size();
    // A line not whole yet, less a CR that may begin its CRLF, may still be
    // mended by what comes, but for its length.
    std::string_view l = ls[i];
    if (!whole && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    const unsigned r = readField(l, f);
    p.refusals |= whole ? r : (r & FieldsTooLarge);
    bytes += l.size() + (whole ? 2 : 0);
  }
  if (ls.size() > 2 && ls.size() - 2 > kMaxFields) p.refusals |= FieldsTooLarge;
  if (bytes > kMaxFieldBytes) p.refusals |= FieldsTooLarge;
  return p;
}

// A connection's bytes, head by head: what each is answered with and where
// it lies, then where the bytes stand when they end.
struct Head {
  std::size_t begin = 0, end = 0;  // its bytes, CRLF CRLF included
  Verdict verdict;
};

enum class End {
  Between,      // every byte read, no head begun
  Reading,      // a head begun, with no rule broken that must refuse it now
  Refused,      // a head begun that must be refused (partial, below)
  MayRefuse,    // a head begun that may be refused now or wait for the rest
  PassingOver,  // a body, or all after a refusal, passed over
  Closed,       // the last head was answered and its connection ends
};

struct Reading {
  std::vector<Head> heads;
  End end = End::Between;
  std::size_t partialBegin = 0;  // where the head at the end begins
  Partial partial;
};

inline Reading read(std::string_view bytes, bool statusPeer) {
  Reading r;
  std::size_t at = 0;
  while (true) {
    while (bytes.substr(at, 2) == "\r\n")
      at += 2;
    if (at == bytes.size()) {
      r.end = End::Between;
      return r;
    }
    const std::size_t end = bytes.find("\r\n\r\n", at);
    if (end == std::string_view::npos) {
      r.partialBegin = at;
      r.partial = readPartial(bytes.substr(at));
      r.end = r.partial.must            ? End::Refused
              : r.partial.refusals != 0 ? End::MayRefuse
                                        : End::Reading;
      return r;
    }
    Head h{at, end + 4, readHead(bytes.substr(at, end + 4 - at), statusPeer)};
    r.heads.push_back(h);
    const Verdict& v = h.verdict;
    if (v.refusals != 0 || v.status == 417) {
      r.end = End::PassingOver;
      return r;
    }
    at = h.end;
    if (v.body > bytes.size() - at) {
      r.end = End::PassingOver;
      return r;
    }
    at += v.body;
    if (!v.keep) {
      r.end = End::Closed;
      return r;
    }
  }
}

}  // namespace httpmodel
