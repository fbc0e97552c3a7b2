// Fuzzes html.fcgi's HTTP codec over whole connections: one stream of
// bytes, read in pieces of the sizes the input picks (http_input.h), each
// answer held against what the grammar says the head it answers must get
// (http_model.h): its status or route, its query, whether the connection
// goes on, and where in the stream it ends; a head refused by the grammar
// ends the answers, whatever comes after it. How the pieces fall never
// changes an answer. Beside that: the memory the codec holds stays within
// its budget and within twice the head it holds, the answers stay within
// the room they are given and are well-formed HTTP/1.1 answers, and the
// connection ends where the model says it stands.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "http.h"
#include "http_input.h"
#include "http_model.h"

namespace {

// A rule broken: the line of the check says which.
#define check(holds) ((holds) ? void() : fault(__LINE__))
[[noreturn]] void fault(int line) {
  std::fprintf(stderr, "http_fuzzer.cpp:%d: a check failed\n", line);
  std::abort();
}

bool has(unsigned set, int status) {
  for (const unsigned r :
       {httpmodel::Bad, httpmodel::UriTooLong, httpmodel::FieldsTooLarge, httpmodel::Version}) {
    if ((set & r) != 0 && httpmodel::statusOf(r) == status) return true;
  }
  return false;
}

// An answer as written: its status line, its head's fields, its body.
void checkAnswer(std::string_view answer, int status, bool keep, bool http10, bool head,
                 std::size_t bodySize) {
  check(answer.substr(0, 9) == "HTTP/1.1 " && answer.size() > 12);
  check(std::stoi(std::string(answer.substr(9, 3))) == status);
  const std::size_t end = answer.find("\r\n\r\n");
  check(end != std::string_view::npos);
  const std::string_view fields = answer.substr(0, end + 2);
  const std::string_view body = answer.substr(end + 4);
  check(fields.find("\r\nDate: ") != std::string_view::npos);
  const std::size_t length = fields.find("\r\nContent-Length: ");
  check(length != std::string_view::npos);
  check(std::strtoull(fields.data() + length + 18, nullptr, 10) == bodySize);
  check(body.size() == (head ? 0 : bodySize));
  const bool close = fields.find("\r\nConnection: close\r\n") != std::string_view::npos;
  check(close == !keep);
  check((fields.find("\r\nConnection: keep-alive\r\n") != std::string_view::npos) ==
        (keep && http10));
  // No line of the head but its CRLF-ended ones.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == '\n') check(i > 0 && fields[i - 1] == '\r');
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("HTML_FCGI_HTTP_PATH");
  http::configure(httpmodel::kStatusPath, httpmodel::kPingPath);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const httpinput::Input in = httpinput::decode(data, size);
  const std::string_view bytes = in.bytes;
  const httpmodel::Reading model = httpmodel::read(bytes, in.statusPeer);

  Budget budget(in.budget);
  http::Context context;
  std::memcpy(context.date, "Sun, 06 Nov 1994 08:49:37 GMT", http::dateSize);
  std::size_t answers = 0;
  bool refused = false;  // the codec refused a head: nothing more may be answered
  bool ended = false;    // an answer ended the connection, or the codec closed it
  bool closed = false;   // the codec closed it
  std::string room;
  {
    Share share(budget, 0);
    http::Reader reader(share, http::Peer{in.statusPeer, {}}, context);
    httpinput::Reads reads(in);
    std::size_t at = 0;  // the bytes the codec has been handed
    while (at < bytes.size() && !ended) {
      const std::size_t n = reads.next(at);
      std::string_view piece = bytes.substr(at, n);
      at += n;
      while (!ended) {
        // Between requests, the codec writes no reply of its own.
        char replies[1];
        Out none{replies, replies};
        const Next next = reader.read(piece, none);
        check(none.at == replies);
        check(budget.held() <= budget.limit());
        const std::size_t taken = at - piece.size();
        if (next == Next::Close) {
          // Only for a head, or a query, that the budget cannot hold.
          check(in.smallBudget);
          ended = closed = true;
          break;
        }
        check(next != Next::Ended);
        if (next == Next::More) {
          check(piece.empty());
          if (reader.phase() == Phase::Reading) {
            // A head in pieces is held in room that grows with it: at most
            // twice what came of it, and never more than the longest head.
            // Before it, a CR may be held alone, until its LF says whether
            // it ends an empty line.
            const std::size_t begun =
                answers < model.heads.size() ? model.heads[answers].begin : model.partialBegin;
            if (taken < begun) {
              check(bytes[taken - 1] == '\r' && budget.held() <= 2);
            } else {
              check(budget.held() <= std::min(2 * (taken - begun), httpmodel::kMaxHead));
            }
          } else if (reader.phase() == Phase::Between) {
            check(budget.held() == 0);
          }
          break;
        }
        // An answer: to the head the model has at its turn, or to the one
        // still coming when its bytes broke a rule already.
        check(!refused);
        const Request& request = reader.request();
        const int status = reader.status();
        int answered = status;
        if (answers < model.heads.size() && taken == model.heads[answers].end) {
          const httpmodel::Verdict& v = model.heads[answers].verdict;
          if (v.refusals != 0) {
            check(has(v.refusals, status));
            check(request.fatal && !request.keep && request.route == Route::Own);
            refused = true;
          } else {
            check(status == v.status);
            check(request.route == v.route);
            check(request.keep == v.keep);
            check(!request.fatal);
            check(request.head == v.head);
            if (v.route != Route::Own) {
              check(request.query == v.query);
              check(request.uri == v.uri);
            }
            if (v.status == 417) refused = true;
          }
        } else {
          // Refused before its end came: what has come of it must earn that.
          const std::size_t begun =
              answers < model.heads.size() ? model.heads[answers].begin : model.partialBegin;
          check(answers <= model.heads.size() && taken >= begun);
          check(answers == model.heads.size() || taken < model.heads[answers].end);
          const httpmodel::Partial p = httpmodel::readPartial(bytes.substr(begun, taken - begun));
          check(has(p.refusals, status));
          check(request.fatal && !request.keep && request.route == Route::Own);
          refused = true;
        }
        // The answer, in the room a connection makes for it.
        std::size_t bodySize = 0;
        std::string answer;
        if (request.route == Route::Own) {
          room.assign(Codec::ownBound + 1, '\x7f');
          Out out{room.data(), room.data() + Codec::ownBound};
          reader.own(out, false);
          check(out.at <= room.data() + Codec::ownBound && room.back() == '\x7f');
          answer.assign(room.data(), static_cast<std::size_t>(out.at - room.data()));
          const std::size_t end = answer.find("\r\n\r\n");
          check(end != std::string::npos);
          const std::size_t length = answer.find("\r\nContent-Length: ");
          check(length != std::string::npos);
          bodySize = std::strtoull(answer.c_str() + length + 18, nullptr, 10);
          check(status != 302 || bodySize == 0);
        } else {
          answered = 200;
          const std::string cgi = request.route == Route::Page
                                      ? "Content-Type: text/html; charset=utf-8\n\n<p>" +
                                            std::string(request.query) + "</p>\n"
                                      : "Content-Type: text/plain\nCache-Control: no-store\n\nok\n";
          const std::size_t bound = reader.answerBound(cgi.size());
          room.assign(bound + 1, '\x7f');
          Out out{room.data(), room.data() + bound};
          reader.begin(out, false);
          // In two pieces, the header's end between them.
          const iovec pieces[2] = {
              {const_cast<char*>(cgi.data()), cgi.size() / 2},
              {const_cast<char*>(cgi.data()) + cgi.size() / 2, cgi.size() - cgi.size() / 2}};
          reader.body(out, pieces, 2);
          char* const start = reader.end(out, room.data());
          check(start >= room.data() && out.at <= room.data() + bound && room.back() == '\x7f');
          answer.assign(start, static_cast<std::size_t>(out.at - start));
          bodySize = cgi.size() - (cgi.find("\n\n") + 2);
        }
        const bool http10 = answers < model.heads.size() &&
                            model.heads[answers].verdict.refusals == 0 &&
                            model.heads[answers].verdict.http10;
        checkAnswer(answer, answered, request.keep, http10, request.head, bodySize);
        const bool keep = request.keep;
        reader.answered();
        ++answers;
        // A connection not kept ends with its answer; one refused reads on,
        // dropping all, to hold the codec to answering nothing more.
        if (!keep && !refused) ended = true;
      }
    }
    if (!closed && !ended) {
      // Where the bytes leave the connection.
      switch (model.end) {
        case httpmodel::End::Between:
          check(answers == model.heads.size() && !refused);
          check(reader.phase() == Phase::Between && !reader.inPiece());
          break;
        case httpmodel::End::Reading:
          check(answers == model.heads.size() && !refused);
          check(reader.phase() == Phase::Reading && reader.inPiece());
          break;
        case httpmodel::End::Refused:
          check(answers == model.heads.size() + 1 && refused);
          check(reader.phase() == Phase::PassingOver);
          break;
        case httpmodel::End::MayRefuse:
          check(answers == model.heads.size() + (refused ? 1 : 0));
          check(reader.phase() == (refused ? Phase::PassingOver : Phase::Reading));
          break;
        case httpmodel::End::PassingOver:
          check(answers == model.heads.size());
          check(reader.phase() == Phase::PassingOver);
          break;
        case httpmodel::End::Closed:
          check(false);  // an answer not kept ended the reading first
          break;
      }
    } else if (ended && !closed) {
      check(answers == model.heads.size() && !model.heads.back().verdict.keep);
    }
  }
  check(budget.held() == 0);
  check(budget.peak() <= budget.limit());
  return 0;
}
