/*
 * Checks ReasonPhrase row by row: each entry of the table becomes its own test, which looks up the
 * code and compares the result with the expected text. The code also names the test, so a failure
 * points straight at its row. Covering another code takes one more row and no new test body.
 */
#include "component/http/reason.h"

#include <gtest/gtest.h>

#include <string>

namespace lunvo::component::http {
namespace {

struct ReasonCase {
  int code;
  // A view is enough because the rows pass string literals, which live as long as the program.
  std::string_view phrase;
};

class ReasonTable : public ::testing::TestWithParam<ReasonCase> {};

// Every code the HTTP listener, XHTTP and the Sudoku HTTP mask answer with keeps its phrase;
// a code without one gives "".
TEST_P(ReasonTable, Phrase) { EXPECT_EQ(ReasonPhrase(GetParam().code), GetParam().phrase); }

// The lambda turns a row into a name suffix, so 404 runs as Codes/ReasonTable.Phrase/404. Codes
// must stay unique, since gtest refuses two instances with one name.
INSTANTIATE_TEST_SUITE_P(
    Codes, ReasonTable,
    ::testing::Values(ReasonCase{100, "Continue"}, ReasonCase{101, "Switching Protocols"}, ReasonCase{200, "OK"},
                      ReasonCase{201, "Created"}, ReasonCase{202, "Accepted"}, ReasonCase{204, "No Content"},
                      ReasonCase{206, "Partial Content"}, ReasonCase{301, "Moved Permanently"},
                      ReasonCase{302, "Found"}, ReasonCase{304, "Not Modified"},
                      ReasonCase{307, "Temporary Redirect"}, ReasonCase{308, "Permanent Redirect"},
                      ReasonCase{400, "Bad Request"}, ReasonCase{401, "Unauthorized"}, ReasonCase{403, "Forbidden"},
                      ReasonCase{404, "Not Found"}, ReasonCase{405, "Method Not Allowed"},
                      ReasonCase{407, "Proxy Authentication Required"}, ReasonCase{408, "Request Timeout"},
                      ReasonCase{409, "Conflict"}, ReasonCase{410, "Gone"},
                      ReasonCase{413, "Request Entity Too Large"}, ReasonCase{429, "Too Many Requests"},
                      ReasonCase{500, "Internal Server Error"}, ReasonCase{501, "Not Implemented"},
                      ReasonCase{502, "Bad Gateway"}, ReasonCase{503, "Service Unavailable"},
                      ReasonCase{504, "Gateway Timeout"}, ReasonCase{0, ""}, ReasonCase{418, ""},
                      ReasonCase{599, ""}),
    [](const auto& info) { return std::to_string(info.param.code); });

}  // namespace
}  // namespace lunvo::component::http
