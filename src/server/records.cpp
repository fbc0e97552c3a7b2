#include "records.h"

#include <algorithm>
#include <cstdio>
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

void appendHeader(Out& out, unsigned char type, std::uint16_t id, std::size_t size) {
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

void appendEndRequest(Out& out, std::uint16_t id, unsigned char status) {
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

// FCGI_GET_VALUES_RESULT with the values asked for that html.fcgi knows, each
// once however often it is asked, so that the answer fits one record.
void answerGetValues(std::string_view content, Out& replies) {
  constexpr std::string_view known[] = {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS"};
  char connections[24];
  const std::size_t digits = static_cast<std::size_t>(
      std::snprintf(connections, sizeof connections, "%ld", maxConnections));
  bool answered[std::size(known)] = {};
  char values[maxReply - headerSize] = {};
  std::size_t size = 0;
  std::size_t name = 0, value = 0;
  while (readLength(content, name) && readLength(content, value) && name <= content.size() &&
         value <= content.size() - name) {
    const std::string_view asked = content.substr(0, name);
    for (std::size_t i = 0; i < std::size(known); ++i) {
      if (asked != known[i] || answered[i]) continue;
      answered[i] = true;
      // Connections and requests are one: a connection carries one request at a time.
      const std::string_view answer =
          known[i] == "FCGI_MPXS_CONNS" ? "0" : std::string_view(connections, digits);
      values[size++] = static_cast<char>(asked.size());
      values[size++] = static_cast<char>(answer.size());
      std::memcpy(values + size, asked.data(), asked.size());
      std::memcpy(values + size + asked.size(), answer.data(), answer.size());
      size += asked.size() + answer.size();
    }
    content.remove_prefix(name + value);
  }
  appendHeader(replies, GetValuesResult, 0, size);
  replies.append(values, size);
}

}  // namespace

Next Reader::read(std::string_view& bytes, Out& replies) {
  while (!bytes.empty()) {
    if (headerHave_ < headerSize) {
      const std::size_t part = std::min(headerSize - headerHave_, bytes.size());
      std::memcpy(header_ + headerHave_, bytes.data(), part);
      bytes.remove_prefix(part);
      headerHave_ += part;
      if (headerHave_ < headerSize) return Next::More;
      if (const Next next = start(); next != Next::More) return next;
    }
    if (contentLeft_ > 0 && !bytes.empty()) {
      const std::string_view content = bytes.substr(0, contentLeft_);
      bytes.remove_prefix(content.size());
      contentLeft_ -= content.size();
      if (const Next next = feed(content, replies); next != Next::More) return next;
    }
    if (contentLeft_ == 0 && paddingLeft_ > 0) {
      const std::size_t part = std::min(paddingLeft_, bytes.size());
      bytes.remove_prefix(part);
      paddingLeft_ -= part;
    }
    if (contentLeft_ > 0 || paddingLeft_ > 0) return Next::More;
    headerHave_ = 0;
    if (const Next next = finish(replies); next != Next::More) return next;
  }
  return Next::More;
}

// A record's header is in: where its content goes.
Next Reader::start() {
  if (header_[0] != 1) return close(Tally::ProtocolError);
  const unsigned char type = header_[1];
  const auto id = static_cast<std::uint16_t>(header_[2] << 8 | header_[3]);
  contentSize_ = contentLeft_ = header_[4] << 8 | header_[5];
  paddingLeft_ = header_[6];
  sink_ = Sink::Nowhere;
  if (id == 0) {
    if (type == GetValues) sink_ = Sink::Values;
  } else if (type == BeginRequest) {
    if (contentSize_ != sizeof begin_) return close(Tally::ProtocolError);
    sink_ = Sink::Begin;
  } else if (type == Params && stage_ == Stage::Reading && id == request_.id && !paramsEnded_) {
    sink_ = Sink::Params;
  }
  return Next::More;
}

// A piece of the content of the record being read.
Next Reader::feed(std::string_view content, Out& replies) {
  const std::size_t size = content.size();
  switch (sink_) {
    case Sink::Nowhere: break;
    case Sink::Begin:
      std::memcpy(begin_ + (contentSize_ - contentLeft_ - size), content.data(), size);
      break;
    case Sink::Values:
      if (!values_.grow(values_.size() + size, contentSize_)) return close(Tally::OverBudget);
      values_.append(content.data(), size);
      break;
    case Sink::Params:
      // One byte more than the pairs, for the null that ends the last value.
      if (params_.size() + size > maxParams) return close(Tally::ProtocolError);
      if (!params_.grow(params_.size() + size + 1, maxParams + 1)) {
        sink_ = Sink::Nowhere;
        return refuseOverloaded(replies);
      }
      params_.append(content.data(), size);
      break;
  }
  return Next::More;
}

// A record is whole: what it does.
Next Reader::finish(Out& replies) {
  const unsigned char type = header_[1];
  const auto id = static_cast<std::uint16_t>(header_[2] << 8 | header_[3]);
  if (id == 0) {
    if (type == GetValues) {
      answerGetValues({values_.data(), values_.size()}, replies);
      values_.release();
    } else {
      appendHeader(replies, UnknownType, 0, 8);
      const char body[8] = {static_cast<char>(type)};
      replies.append(body, sizeof body);
    }
    return stray();
  }
  if (type == BeginRequest) return beginRequest(replies);
  // Records of a request that is not the one being read are left alone.
  if (stage_ == Stage::None || id != request_.id) return stray();
  if (type == AbortRequest) {
    if (stage_ == Stage::Refused) return ended(false);
    appendEndRequest(replies, id, RequestComplete);
    return ended(true);
  }
  if (contentSize_ == 0 && (type == Params || type == Stdin)) return streamEnded(replies);
  return Next::More;
}

Next Reader::beginRequest(Out& replies) {
  const auto id = static_cast<std::uint16_t>(header_[2] << 8 | header_[3]);
  if (stage_ == Stage::Reading) {
    if (id == request_.id) return close(Tally::ProtocolError);
    appendEndRequest(replies, id, CantMpxConn);
    return stray();
  }
  // A request refused before is left for this one.
  reset();
  request_.id = id;
  request_.keep = (begin_[2] & keepConnectionFlag) != 0;
  stage_ = Stage::Reading;
  if ((begin_[0] << 8 | begin_[1]) == responderRole) return Next::More;
  appendEndRequest(replies, id, UnknownRole);
  return refused();
}

// The empty record that ends a stream of the request being read or passed
// over: the request is complete, or over, once both have ended.
Next Reader::streamEnded(Out& replies) {
  const unsigned char type = header_[1];
  if (type == Params && !paramsEnded_) {
    paramsEnded_ = true;
    if (stage_ == Stage::Reading) {
      if (const Next next = makeEnvironment(replies); next != Next::More) return next;
    }
  }
  if (type == Stdin) stdinEnded_ = true;
  if (!paramsEnded_ || !stdinEnded_) return Next::More;
  return stage_ == Stage::Reading ? Next::Answer : ended(false);
}

// Turns the pairs into NAME=value strings where they stand, moving the names
// alone: each name moves back one byte, over the last byte of its lengths;
// '=' takes the place of the name's last byte; and the null that ends the
// value takes the first byte of the next pair once its lengths are read, or
// after the last pair the byte kept for it. The pairs are counted first,
// with their pointers against the limit, so that the environment's room is
// granted before it is made.
Next Reader::makeEnvironment(Out& replies) {
  std::size_t count = 0;
  for (std::string_view pairs(params_.data(), params_.size()); !pairs.empty(); ++count) {
    std::size_t name = 0, value = 0;
    if (!readLength(pairs, name) || !readLength(pairs, value) || name > pairs.size() ||
        value > pairs.size() - name || params_.size() + (count + 2) * sizeof(char*) > maxParams) {
      return close(Tally::ProtocolError);
    }
    pairs.remove_prefix(name + value);
  }
  // The parameters are whole: what their buffer took beyond them goes back
  // for the environment and the answer.
  // Shrinking may move them, so they are viewed only after it.
  params_.shrink(params_.size() + 1);
  const std::string_view all(params_.data(), params_.size());
  if (!environment_.reserve(count + 1)) return refuseOverloaded(replies);
  char* end = nullptr;  // where the null of the string before goes
  constexpr std::string_view queryName = "QUERY_STRING=", uriName = "REQUEST_URI=",
                             acceptName = "HTTP_ACCEPT=";
  const char* query = nullptr;
  const char* uri = findUri ? nullptr : "";
  const char* accept = findUri ? nullptr : "";
  for (std::string_view pairs = all; !pairs.empty();) {
    std::size_t name = 0, value = 0;
    readLength(pairs, name);
    readLength(pairs, value);
    if (end != nullptr) *end = '\0';
    char* const variable = params_.data() + (pairs.data() - all.data()) - 1;
    std::memmove(variable, variable + 1, name);
    variable[name] = '=';
    environment_.push(variable);
    const std::string_view pair(variable, name + 1 + value);
    // The first one counts, as for the page that reads it from the environment.
    if (query == nullptr && pair.substr(0, queryName.size()) == queryName) {
      query = variable + queryName.size();
    }
    if (uri == nullptr && pair.substr(0, uriName.size()) == uriName) {
      uri = variable + uriName.size();
    }
    if (accept == nullptr && pair.substr(0, acceptName.size()) == acceptName) {
      accept = variable + acceptName.size();
    }
    pairs.remove_prefix(name + value);
    end = variable + name + 1 + value;
  }
  if (end != nullptr) *end = '\0';
  environment_.push(nullptr);
  request_.environment = environment_.data();
  request_.query = query != nullptr ? query : std::string_view();
  request_.uri = uri != nullptr ? std::string_view(uri) : std::string_view();
  request_.uri = request_.uri.substr(0, request_.uri.find('?'));
  request_.accept = accept != nullptr ? std::string_view(accept) : std::string_view();
  return Next::More;
}

void Reader::answered() {
  reset();
  strays_ = 0;
}

Phase Reader::phase() const {
  switch (stage_) {
    case Stage::Reading: return Phase::Reading;
    case Stage::Refused: return Phase::PassingOver;
    case Stage::None: break;
  }
  return Phase::Between;
}

// Ends the request being read with FCGI_OVERLOADED and lets its parameters
// go.
Next Reader::refuseOverloaded(Out& replies) {
  appendOverloaded(replies, request_.id);
  Tally::add(share_.tally().refused);
  params_.release();
  environment_.release();
  request_.environment = nullptr;
  return refused();
}

// The request being read is refused, its refusal in the replies: one more
// request that carries no page. The rest of its records are passed over,
// if it keeps its connection, until both its streams have ended.
Next Reader::refused() {
  if (stray() == Next::Close) return Next::Close;
  stage_ = Stage::Refused;
  return request_.keep ? Next::More : ended(false);
}

// The request ends without a page; asStray counts it as a record that
// carried none, which a refused request was when it was refused.
Next Reader::ended(bool asStray) {
  Request over;
  over.id = request_.id;
  over.keep = request_.keep;
  reset();
  request_ = over;
  if (asStray && stray() == Next::Close) return Next::Close;
  return Next::Ended;
}

// One more record that carried no page: the connection ends past the limit.
Next Reader::stray() {
  return ++strays_ <= maxStray ? Next::More : close(Tally::StrayRecords);
}

Next Reader::close(Tally::Rule rule) {
  closedFor_ = rule;
  return Next::Close;
}

void Reader::reset() {
  stage_ = Stage::None;
  paramsEnded_ = stdinEnded_ = false;
  params_.release();
  environment_.release();
  request_ = Request();
}

std::size_t Reader::answerBound(std::size_t size) const {
  return records::answerBound(size);
}

void Reader::body(Out& out, const iovec* pieces, int count) {
  appendStdout(out, request_.id, pieces, count);
}

char* Reader::end(Out& out, char* start) {
  appendEnd(out, request_.id);
  return start;
}

void Reader::refuse(Out& out, bool) {
  appendOverloaded(out, request_.id);
}

void appendStdout(Out& out, std::uint16_t id, const iovec* pieces, int count) {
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

void appendOverloaded(Out& out, std::uint16_t id) {
  appendEndRequest(out, id, Overloaded);
}

void appendEnd(Out& out, std::uint16_t id) {
  appendHeader(out, Stdout, id, 0);
  appendEndRequest(out, id, RequestComplete);
}

}  // namespace records
