#include "records.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace records {

namespace {

enum Type : unsigned char {
  BeginRequest = 1,
  AbortRequest = 2,
  EndRequest = 3,
  Params = 4,
  Stdin = 5,
  Stdout = 6,
  GetValues = 9,
  GetValuesResult = 10,
  UnknownType = 11,
};

enum ProtocolStatus : unsigned char {
  RequestComplete = 0,
  CantMpxConn = 1,
  Overloaded = overloaded,
  UnknownRole = 3
};

constexpr std::size_t headerSize = 8;
constexpr std::size_t maxContent = 65535;
constexpr unsigned responderRole = 1;
constexpr unsigned char keepConnectionFlag = 1;

unsigned byteAt(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

std::size_t recordSize(std::string_view header) {
  return headerSize + (byteAt(header, 4) << 8 | byteAt(header, 5)) + byteAt(header, 6);
}

void appendHeader(std::string& out, unsigned char type, std::uint16_t id, std::size_t size) {
  const char header[headerSize] = {1,
                                   static_cast<char>(type),
                                   static_cast<char>(id >> 8),
                                   static_cast<char>(id & 0xff),
                                   static_cast<char>(size >> 8),
                                   static_cast<char>(size & 0xff),
                                   0,
                                   0};
  out.append(header, headerSize);
}

void appendEndRequest(std::string& out, std::uint16_t id, unsigned char status) {
  appendHeader(out, EndRequest, id, 8);
  const char body[8] = {0, 0, 0, 1, static_cast<char>(status), 0, 0, 0};
  out.append(body, sizeof body);
}

// A name-value pair's length: one byte below 128, else four with the top bit set.
bool readLength(std::string_view& pairs, std::size_t& length) {
  if (pairs.empty()) return false;
  if (byteAt(pairs, 0) < 0x80) {
    length = byteAt(pairs, 0);
    pairs.remove_prefix(1);
    return true;
  }
  if (pairs.size() < 4) return false;
  length = (byteAt(pairs, 0) & 0x7f) << 24 | byteAt(pairs, 1) << 16 | byteAt(pairs, 2) << 8 |
           byteAt(pairs, 3);
  pairs.remove_prefix(4);
  return true;
}

void appendPair(std::string& out, std::string_view name, std::string_view value) {
  out += static_cast<char>(name.size());
  out += static_cast<char>(value.size());
  out += name;
  out += value;
}

// FCGI_GET_VALUES_RESULT with the values asked for that html.fcgi knows, each
// once however often it is asked, so that the answer fits one record.
void answerGetValues(std::string_view content, std::string& replies) {
  constexpr std::string_view known[] = {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"};
  bool answered[std::size(known)] = {};
  std::string values;
  const std::string connections = std::to_string(maxConnections);
  std::size_t name = 0, value = 0;
  while (readLength(content, name) && readLength(content, value) && name <= content.size() &&
         value <= content.size() - name) {
    const std::string_view asked = content.substr(0, name);
    for (std::size_t i = 0; i < std::size(known); ++i) {
      if (asked != known[i] || answered[i]) continue;
      answered[i] = true;
      // Connections and requests are one: a connection carries one request at a time.
      appendPair(values, asked, known[i] == "FCGI_MPXS_CONNS" ? "0" : connections);
    }
    content.remove_prefix(name + value);
  }
  appendHeader(replies, GetValuesResult, 0, values.size());
  replies += values;
}

}  // namespace

Reader::~Reader() {
  reset();
  share_.release(record_, held_);
}

Next Reader::read(std::string_view& bytes, std::string& replies) {
  for (;;) {
    std::string_view record;
    if (!record_.empty() || bytes.size() < headerSize ||
        bytes.size() < recordSize(bytes.substr(0, headerSize))) {
      // A record in pieces: gathered here until it is whole, in room taken
      // for all of it once its header tells its size.
      if (!gather(headerSize, bytes)) return Next::More;
      const std::size_t size = recordSize(record_);
      if (!share_.grow(record_, size, size, held_)) {
        Tally::add(share_.tally().closed[Tally::OverBudget]);
        return Next::Close;
      }
      if (!gather(size, bytes)) return Next::More;
      record = record_;
    } else {
      record = bytes.substr(0, recordSize(bytes.substr(0, headerSize)));
      bytes.remove_prefix(record.size());
    }
    const Next next = take(record, replies);
    if (!record_.empty()) share_.release(record_, held_);
    if (next != Next::More) return next;
    if (bytes.empty()) return Next::More;
  }
}

// Moves bytes into record_ until it holds size of them; false if they run out first.
bool Reader::gather(std::size_t size, std::string_view& bytes) {
  const std::size_t part = std::min(size - std::min(size, record_.size()), bytes.size());
  record_.append(bytes.data(), part);
  bytes.remove_prefix(part);
  return record_.size() >= size;
}

Next Reader::take(std::string_view record, std::string& replies) {
  if (byteAt(record, 0) != 1) return malformed();
  const auto type = static_cast<unsigned char>(record[1]);
  const auto id = static_cast<std::uint16_t>(byteAt(record, 2) << 8 | byteAt(record, 3));
  const std::string_view content =
      record.substr(headerSize, byteAt(record, 4) << 8 | byteAt(record, 5));
  if (id == 0) {
    if (type == GetValues) {
      answerGetValues(content, replies);
    } else {
      appendHeader(replies, UnknownType, 0, 8);
      const char body[8] = {static_cast<char>(type)};
      replies.append(body, sizeof body);
    }
    return stray();
  }
  if (type == BeginRequest) return begin(id, content, replies);
  if (id == refused_ && !active_) return passOver(type, content);
  // Records of a request that is not the one being read are left alone.
  if (!active_ || id != request_.id) return stray();
  switch (type) {
    case AbortRequest: {
      appendEndRequest(replies, id, RequestComplete);
      const bool keep = request_.keep;
      reset();
      if (stray() == Next::Close) return Next::Close;
      return keep ? Next::Ended : Next::Close;
    }
    case Params:
      if (paramsEnded_) return Next::More;
      if (!content.empty()) return params(content, replies);
      paramsEnded_ = true;
      if (const Next next = makeEnvironment(replies); next != Next::More) return next;
      break;
    case Stdin:
      if (content.empty()) stdinEnded_ = true;
      break;
    default: return Next::More;
  }
  return paramsEnded_ && stdinEnded_ ? Next::Answer : Next::More;
}

Next Reader::begin(std::uint16_t id, std::string_view content, std::string& replies) {
  if (content.size() != 8) return malformed();
  if (active_) {
    if (id == request_.id) return malformed();
    appendEndRequest(replies, id, CantMpxConn);
    return stray();
  }
  const bool keep = (byteAt(content, 2) & keepConnectionFlag) != 0;
  request_.id = id;
  request_.keep = keep;
  if ((byteAt(content, 0) << 8 | byteAt(content, 1)) != responderRole) {
    appendEndRequest(replies, id, UnknownRole);
    refused_ = id;
    refusedParamsEnded_ = refusedStdinEnded_ = false;
    if (stray() == Next::Close) return Next::Close;
    return keep ? Next::More : Next::Close;
  }
  refused_ = 0;
  active_ = true;
  return Next::More;
}

// One more record of the request's parameters, in room its share grants.
Next Reader::params(std::string_view content, std::string& replies) {
  const std::size_t size = params_.size() + content.size();
  if (size > maxParams) return malformed();
  if (!share_.grow(params_, size, maxParams, held_)) return refuse(replies);
  params_ += content;
  return Next::More;
}

// A record of the request refused: it ends once both its streams have.
Next Reader::passOver(unsigned char type, std::string_view content) {
  if (type == Params && content.empty()) refusedParamsEnded_ = true;
  if (type == Stdin && content.empty()) refusedStdinEnded_ = true;
  if (type != AbortRequest && !(refusedParamsEnded_ && refusedStdinEnded_)) return Next::More;
  refused_ = 0;
  return Next::Ended;
}

// Turns the pairs into NAME=value strings where they stand, moving the names
// alone: each name moves back one byte, over the last byte of its lengths;
// '=' takes the place of the name's last byte; and the null that ends the
// value takes the first byte of the next pair once its lengths are read, or
// after the last pair the string's own null. The pairs are counted first,
// with their pointers against the limit, so that the environment's room is
// granted before it is made.
Next Reader::makeEnvironment(std::string& replies) {
  std::size_t count = 0;
  for (std::string_view pairs = params_; !pairs.empty(); ++count) {
    std::size_t name = 0, value = 0;
    if (!readLength(pairs, name) || !readLength(pairs, value) || name > pairs.size() ||
        value > pairs.size() - name || params_.size() + (count + 2) * sizeof(char*) > maxParams) {
      return malformed();
    }
    pairs.remove_prefix(name + value);
  }
  if (!share_.grow(environment_, count + 1, count + 1, held_)) return refuse(replies);
  std::string_view pairs = params_;
  char* end = nullptr;  // where the null of the string before goes
  constexpr std::string_view queryName = "QUERY_STRING=", uriName = "REQUEST_URI=";
  const char* query = nullptr;
  const char* uri = findUri ? nullptr : "";
  while (!pairs.empty()) {
    std::size_t name = 0, value = 0;
    readLength(pairs, name);
    readLength(pairs, value);
    if (end != nullptr) *end = '\0';
    char* const variable = params_.data() + (pairs.data() - params_.data()) - 1;
    std::memmove(variable, variable + 1, name);
    variable[name] = '=';
    environment_.push_back(variable);
    // The first one counts, as for the page that reads it from the environment.
    if (query == nullptr &&
        std::string_view(variable, name + 1 + value).substr(0, queryName.size()) == queryName) {
      query = variable + queryName.size();
    }
    if (uri == nullptr &&
        std::string_view(variable, name + 1 + value).substr(0, uriName.size()) == uriName) {
      uri = variable + uriName.size();
    }
    pairs.remove_prefix(name + value);
    end = variable + name + 1 + value;
  }
  if (end != nullptr) *end = '\0';
  environment_.push_back(nullptr);
  request_.environment = environment_.data();
  request_.query = query != nullptr ? query : std::string_view();
  request_.uri = uri != nullptr ? std::string_view(uri) : std::string_view();
  request_.uri = request_.uri.substr(0, request_.uri.find('?'));
  return Next::More;
}

void Reader::answered() {
  reset();
  strays_ = 0;
}

Phase Reader::phase() const {
  if (active_) return Phase::Reading;
  return refused_ != 0 ? Phase::PassingOver : Phase::Between;
}

// Ends the request being read with FCGI_OVERLOADED and lets its parameters
// go; the rest of its records are passed over.
Next Reader::refuse(std::string& replies) {
  appendEndRequest(replies, request_.id, Overloaded);
  Tally::add(share_.tally().refused);
  refused_ = request_.id;
  refusedParamsEnded_ = paramsEnded_;
  refusedStdinEnded_ = stdinEnded_;
  const bool keep = request_.keep;
  reset();
  if (stray() == Next::Close) return Next::Close;
  return keep ? Next::More : Next::Close;
}

// One more record that carried no page: the connection ends past the limit.
Next Reader::stray() {
  if (++strays_ <= maxStray) return Next::More;
  Tally::add(share_.tally().closed[Tally::StrayRecords]);
  return Next::Close;
}

Next Reader::malformed() {
  Tally::add(share_.tally().closed[Tally::ProtocolError]);
  return Next::Close;
}

void Reader::reset() {
  active_ = paramsEnded_ = stdinEnded_ = false;
  share_.release(params_, held_);
  share_.release(environment_, held_);
  request_.environment = nullptr;
  request_.query = {};
  request_.uri = {};
}

void appendStdout(std::string& out, std::uint16_t id, const iovec* pieces, int count) {
  std::size_t left = 0;
  for (int i = 0; i < count; ++i)
    left += pieces[i].iov_len;
  int piece = 0;
  std::size_t at = 0;  // in pieces[piece]
  while (left > 0) {
    std::size_t size = std::min(left, maxContent);
    appendHeader(out, Stdout, id, size);
    left -= size;
    while (size > 0) {
      const std::size_t part = std::min(size, pieces[piece].iov_len - at);
      out.append(static_cast<const char*>(pieces[piece].iov_base) + at, part);
      size -= part;
      at += part;
      if (at == pieces[piece].iov_len) {
        ++piece;
        at = 0;
      }
    }
  }
}

void appendOverloaded(std::string& out, std::uint16_t id) {
  appendEndRequest(out, id, Overloaded);
}

void appendEnd(std::string& out, std::uint16_t id) {
  appendHeader(out, Stdout, id, 0);
  appendEndRequest(out, id, RequestComplete);
}

}  // namespace records
