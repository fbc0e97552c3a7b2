// Fuzzes whole requests: the query string is answered in process by the
// program's own main, its standard output caught in memory, and the response
// checked for its frame, its code and status line, and an echo that holds no
// markup of the query's.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "model.h"
#include "page_texts.h"
#include "pages.h"
#include "request.h"

int htmlCgiMain(int argc, char** argv, char** envp);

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

// Runs the program's main with standard output on an in-memory file, so that
// its writes take the very path they take to a server's pipe.
std::string respond(const std::string& query) {
  static const int memory = [] {
    const int fd = memfd_create("response", 0);
    check(fd >= 0 && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO);
    return fd;
  }();
  check(ftruncate(memory, 0) == 0 && lseek(STDOUT_FILENO, 0, SEEK_SET) == 0);
  setenv("QUERY_STRING", query.c_str(), 1);
  check(htmlCgiMain(0, nullptr, nullptr) == 1);
  std::fflush(stdout);  // what the process exit would do
  std::string response(static_cast<std::size_t>(lseek(memory, 0, SEEK_END)), '\0');
  check(pread(memory, response.data(), response.size(), 0) ==
        static_cast<ssize_t>(response.size()));
  return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // An environment string ends at its first NUL byte.
  std::string query(reinterpret_cast<const char*>(data), size);
  query.resize(std::strlen(query.c_str()));

  const std::string response = respond(query);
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
