// Fuzzes whole requests: the query string is answered in process by the
// library's response frame, as html.cgi and html.fcgi answer it, with the
// query in the request's own environment, and the response checked for its
// size, its frame, its code and status line, and an echo that holds no markup
// of the query's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "frame.h"
#include "lookup_model.h"
#include "output.h"
#include "page_texts.h"
#include "request.h"
#include "written.h"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

const std::string kFrame = page::header + page::title + page::menu;

bool consume(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// An echoed value: no "<", ">" or quote, and every "&" begins a reference.
void checkEscaped(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    check(value[i] != '<' && value[i] != '>' && value[i] != '"');
    if (value[i] == '&') {
      const std::string_view rest = value.substr(i);
      check(rest.rfind("&amp;", 0) == 0 || rest.rfind("&lt;", 0) == 0 ||
            rest.rfind("&gt;", 0) == 0 || rest.rfind("&quot;", 0) == 0);
    }
  }
}

// The echo lines of a page, each its label, the escaped value the query holds
// for the field (none for a missing one), and "<br>".
template <std::size_t N>
void checkEcho(std::string_view& text, const std::string& query,
               const std::pair<const char*, const char*> (&lines)[N]) {
  for (const auto& [label, field] : lines) {
    check(consume(text, label));
    const std::size_t end = text.find("<br>");
    check(end != std::string_view::npos);
    const std::string_view value = text.substr(0, end);
    checkEscaped(value);
    const std::string found = modelLookup(query, field);
    check(value == htmlEscape(found == "-1" ? "" : found));
    text.remove_prefix(end + 4);
  }
}

// Answers query as a request whose environment holds it, as a server passes
// it. The environment is the run's own: setenv would keep every value it
// replaces for the rest of the process.
std::string respondTo(const std::string& query) {
  static const auto response = std::make_unique<Response>(appendToString, nullptr);
  std::string variable = "QUERY_STRING=" + query;
  char* environment[] = {variable.data(), nullptr};
  std::string out;
  response->to = &out;
  respond(query, environment, *response);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // An environment string ends at its first NUL byte.
  std::string query(reinterpret_cast<const char*>(data), size);
  query.resize(std::strlen(query.c_str()));

  const std::string response = respondTo(query);
  // html.fcgi takes this much room for the answer before it is written.
  check(response.size() <= responseBound(query.size()));
  std::string_view text = response;
  check(consume(text, kFrame));
  consume(text, page::notice);
  int code = 0;
  check(!text.empty() && text[0] >= '0' && text[0] <= '9');
  while (!text.empty() && text[0] >= '0' && text[0] <= '9') {
    code = code * 10 + (text[0] - '0');
    text.remove_prefix(1);
  }
  check(code >= 0 && code <= 11);
  check(consume(text, page::status[code]));
  if (code == AddItem) {
    const std::size_t formEnd = text.find("</body></html>");
    check(formEnd != std::string_view::npos);
    text.remove_prefix(formEnd + std::strlen("</body></html>"));
    while (consume(text, page::notice)) {
    }
    checkEcho(text, query, page::itemEcho);
  } else if (code == AddStudent) {
    const std::size_t formEnd = text.find("</body></html>");
    check(formEnd != std::string_view::npos);
    text.remove_prefix(formEnd + std::strlen("</body></html>"));
    checkEcho(text, query, page::studentEcho);
  }
  check(text == "here <br>");
  return 0;
}
