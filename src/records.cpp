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

// Storage of requests answered, for the next ones read on this thread: each
// loop's connections are read on its thread alone. A few of them, and small
// ones, so that what a burst of requests took is given back when they end;
// in a fixed array, since giving one back must not fail for want of memory.
thread_local std::unique_ptr<Storage> spare[4];
thread_local std::size_t spares = 0;
constexpr std::size_t keptParams = std::size_t{16} * 1024;
constexpr std::size_t keptVariables = 256;

std::unique_ptr<Storage> takeSpare() {
  if (spares == 0) return std::make_unique<Storage>();
  return std::move(spare[--spares]);
}

void giveBack(std::unique_ptr<Storage> storage) {
  if (spares == std::size(spare)) return;
  storage->params.clear();
  if (storage->params.capacity() > keptParams) std::string().swap(storage->params);
  storage->environment.clear();
  if (storage->environment.capacity() > keptVariables)
    std::vector<char*>().swap(storage->environment);
  spare[spares++] = std::move(storage);
}

}  // namespace

Next Reader::read(std::string_view& bytes, std::string& replies) {
  for (;;) {
    std::string_view record;
    if (!record_.empty() || bytes.size() < headerSize ||
        bytes.size() < recordSize(bytes.substr(0, headerSize))) {
      // A record in pieces: gathered here until it is whole.
      if (!gather(headerSize, bytes) || !gather(recordSize(record_), bytes)) return Next::More;
      record = record_;
    } else {
      record = bytes.substr(0, recordSize(bytes.substr(0, headerSize)));
      bytes.remove_prefix(record.size());
    }
    const Next next = take(record, replies);
    if (!record_.empty()) std::string().swap(record_);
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
  if (byteAt(record, 0) != 1) return Next::Close;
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
  // Records of a request that is not the one being read are left alone; the
  // rest of one refused is no fault of the peer's.
  if (!active_ || id != request_.id) return id == refused_ ? Next::More : stray();
  switch (type) {
    case AbortRequest: {
      appendEndRequest(replies, id, RequestComplete);
      const bool keep = request_.keep;
      reset();
      ++ended_;
      if (stray() == Next::Close) return Next::Close;
      return keep ? Next::More : Next::Close;
    }
    case Params:
      if (paramsEnded_) return Next::More;
      if (content.empty()) {
        paramsEnded_ = true;
        if (!parseParams()) return Next::Close;
      } else if (storage_->params.size() + content.size() > maxParams) {
        return Next::Close;
      } else {
        storage_->params += content;
      }
      break;
    case Stdin:
      if (content.empty()) stdinEnded_ = true;
      break;
    default: return Next::More;
  }
  return paramsEnded_ && stdinEnded_ ? Next::Answer : Next::More;
}

Next Reader::begin(std::uint16_t id, std::string_view content, std::string& replies) {
  if (content.size() != 8) return Next::Close;
  if (active_) {
    if (id == request_.id) return Next::Close;
    appendEndRequest(replies, id, CantMpxConn);
    return stray();
  }
  const bool keep = (byteAt(content, 2) & keepConnectionFlag) != 0;
  const bool responder = (byteAt(content, 0) << 8 | byteAt(content, 1)) == responderRole;
  if (!responder || refuseNew_) {
    appendEndRequest(replies, id, responder ? Overloaded : UnknownRole);
    refused_ = id;
    ++ended_;
    if (stray() == Next::Close) return Next::Close;
    return keep ? Next::More : Next::Close;
  }
  refused_ = 0;
  active_ = true;
  storage_ = takeSpare();
  request_.id = id;
  request_.keep = keep;
  return Next::More;
}

// Turns the pairs into NAME=value strings where they stand, moving the names
// alone: each name moves back one byte, over the last byte of its lengths;
// '=' takes the place of the name's last byte; and the null that ends the
// value takes the first byte of the next pair once its lengths are read, or
// after the last pair the string's own null.
bool Reader::parseParams() {
  std::string& params = storage_->params;
  std::vector<char*>& environment = storage_->environment;
  std::string_view pairs = params;
  char* end = nullptr;  // where the null of the string before goes
  constexpr std::string_view queryName = "QUERY_STRING=";
  const char* query = nullptr;
  while (!pairs.empty()) {
    std::size_t name = 0, value = 0;
    // Each pair's pointer counts against the limit with the pairs.
    if (!readLength(pairs, name) || !readLength(pairs, value) || name > pairs.size() ||
        value > pairs.size() - name ||
        params.size() + (environment.size() + 2) * sizeof(char*) > maxParams) {
      return false;
    }
    if (end != nullptr) *end = '\0';
    char* const variable = params.data() + (pairs.data() - params.data()) - 1;
    std::memmove(variable, variable + 1, name);
    variable[name] = '=';
    environment.push_back(variable);
    // The first one counts, as for the page that reads it from the environment.
    if (query == nullptr &&
        std::string_view(variable, name + 1 + value).substr(0, queryName.size()) == queryName) {
      query = variable + queryName.size();
    }
    pairs.remove_prefix(name + value);
    end = variable + name + 1 + value;
  }
  if (end != nullptr) *end = '\0';
  environment.push_back(nullptr);
  request_.environment = environment.data();
  request_.query = query != nullptr ? query : std::string_view();
  return true;
}

void Reader::answered() {
  reset();
  ++ended_;
  strays_ = 0;
}

Next Reader::refuse(std::string& replies) {
  appendEndRequest(replies, request_.id, Overloaded);
  refused_ = request_.id;
  const bool keep = request_.keep;
  reset();
  ++ended_;
  if (stray() == Next::Close) return Next::Close;
  return keep ? Next::More : Next::Close;
}

// One more record that carried no page: the connection ends past the limit.
Next Reader::stray() {
  return ++strays_ > maxStray ? Next::Close : Next::More;
}

std::size_t Reader::held() const {
  std::size_t bytes = record_.capacity() > std::string().capacity() ? record_.capacity() : 0;
  if (storage_) {
    bytes += storage_->params.capacity() + storage_->environment.capacity() * sizeof(char*);
  }
  return bytes;
}

void Reader::reset() {
  active_ = paramsEnded_ = stdinEnded_ = false;
  if (storage_) giveBack(std::move(storage_));
  request_.environment = nullptr;
  request_.query = {};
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
