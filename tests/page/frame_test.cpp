// Unit tests of the response frame: whole responses written to a string.
#include "frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "page_texts.h"
#include "written.h"

namespace {

// A request's environment as the frame gets it: NAME=value strings and a null.
class Environment {
 public:
  explicit Environment(std::vector<std::string> variables) : variables_(std::move(variables)) {
    for (std::string& v : variables_)
      pointers_.push_back(v.data());
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> variables_;
  std::vector<char*> pointers_;
};

std::string response(const std::string& query, Environment environment) {
  std::string out;
  const auto r = std::make_unique<Response>(appendToString, &out);
  respond(query, environment.get(), *r);
  return out;
}

const std::string kFrame = page::header + page::title + page::menu;

std::string studentEcho(const std::string& name) {
  std::string echo;
  for (const auto& [label, field] : page::studentEcho) {
    echo += std::string(label) + (std::string(field) == "studentName" ? name : "") + "<br>";
  }
  return echo;
}

// The frame writes the whole response: header, title, menu, code, status
// line and the closing line, and ends it there.
TEST(Frame, WritesTheWholeResponse) {
  EXPECT_EQ(response("command=Quit", Environment({"QUERY_STRING=command=Quit"})),
            kFrame + "9" + page::status[9] + "here <br>");
  EXPECT_EQ(response("", Environment({})),
            kFrame + page::notice + "0" + page::status[0] + "here <br>");
}

// The student page reads its fields from the request's own environment, not
// from the query the frame was given (within a real request they agree).
TEST(Frame, StudentPageReadsTheRequestEnvironment) {
  const std::string form = kFrame + "5" + page::status[5] + page::studentForm;
  EXPECT_EQ(response("command=AddStudent&studentName=given",
                     Environment({"PATH=/bin", "QUERY_STRING=studentName=fromRequest"})),
            form + studentEcho("fromRequest") + "here <br>");
  // A request without QUERY_STRING has an empty query on that second read.
  EXPECT_EQ(response("command=AddStudent&studentName=given", Environment({"PATH=/bin"})),
            form + studentEcho("") + "here <br>");
  // A variable whose name only starts like it is another variable.
  EXPECT_EQ(response("command=AddStudent",
                     Environment({"QUERY_STRINGS=studentName=no", "QUERY_STRING=studentName=yes"})),
            form + studentEcho("yes") + "here <br>");
}

// Outside a request there is no query to read.
TEST(Frame, NoRequestNoQuery) {
  EXPECT_EQ(requestQuery(), "");
}

}  // namespace
