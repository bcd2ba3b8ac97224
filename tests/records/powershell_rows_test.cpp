/*
 * Feeds JSON text to two row readers and compares either the rows written back as JSON or the
 * error with its line and column. Both tests go through one shared helper and differ in the row
 * type: one has a pid and a name, the other a pid, an optional command and a flag. The readers
 * take the raw text directly, which is why the tables also cover line endings, empty input and
 * trailing text.
 */
#include "records/powershell_rows.hpp"

#include <gtest/gtest.h>

#include "framework/json/codec.hpp"

namespace velq::records {
namespace {

// Templated on the row type so that both readers can share it. Writing the rows back puts the keys
// in a fixed order and leaves out unknown ones, so the expected text shows exactly what was kept.
template <class T>
std::string outcome(const std::expected<std::vector<T>, std::string>& r) {
    if (!r) return "err:" + r.error();
    return json::write_text(*r);
}

TEST(PowerShellRows, SocketOwners) {
    // Columns count from 1 and mark where reading stopped. In `[{"pid":4294967296` the digits fill
    // columns 9 to 18, so the range error is at 18; a missing field is reported at the closing
    // brace, and a repeated one at the end of its second key. Repeating a known key is an error,
    // while repeating an unknown one is ignored. White space around the array is accepted, but a
    // byte order mark or a second document is not, and a lone object is not taken as a list of
    // one.
    const std::pair<std::string, std::string> cases[] = {
        {"[]\r\n", "[]"},
        {" \t\r\n[]", "[]"},
        {R"([{"pid":4,"name":"System"}])", R"([{"pid":4,"name":"System"}])"},
        {R"([{"name":"x","pid":0,"LocalPort":4780,"extra":{"a":[]}},[4294967295,"Unknown process"]])"
         "\r\n",
         R"([{"pid":0,"name":"x"},{"pid":4294967295,"name":"Unknown process"}])"},
        {R"({"pid":4,"name":"System"})", "err:invalid type: map, expected a sequence at line 1 column 25"},
        {"null", "err:invalid type: null, expected a sequence at line 1 column 4"},
        {"5", "err:invalid type: integer `5`, expected a sequence at line 1 column 1"},
        {R"("x")", "err:invalid type: string \"x\", expected a sequence at line 1 column 3"},
        {"", "err:EOF while parsing a value at line 1 column 0"},
        {" \r\n", "err:EOF while parsing a value at line 2 column 0"},
        {R"([{"pid":4294967296,"name":"a"}])",
         "err:invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
        {R"([{"pid":-1,"name":"a"}])", "err:invalid value: integer `-1`, expected u32 at line 1 column 10"},
        {R"([{"pid":"4","name":"a"}])", "err:invalid type: string \"4\", expected u32 at line 1 column 11"},
        {R"([{"pid":4.0,"name":"a"}])", "err:invalid type: floating point `4.0`, expected u32 at line 1 column 11"},
        {R"([{"pid":4,"name":null}])", "err:invalid type: null, expected a string at line 1 column 21"},
        {R"([{}])", "err:missing field `pid` at line 1 column 3"},
        {R"([{"name":"a"}])", "err:missing field `pid` at line 1 column 13"},
        {R"([{"pid":1}])", "err:missing field `name` at line 1 column 10"},
        {R"([{"pid":1,"name":"a","pid":2}])", "err:duplicate field `pid` at line 1 column 26"},
        {R"([{"pid":1,"name":"a","x":1,"x":2}])", R"([{"pid":1,"name":"a"}])"},
        {R"([[1]])", "err:invalid length 1, expected struct Item with 2 elements at line 1 column 4"},
        {R"([[1,"a",2]])", "err:invalid length 3, expected fewer elements in array at line 1 column 10"},
        {"[][]", "err:trailing characters at line 1 column 3"},
        {"[]\r\n[]\r\n", "err:trailing characters at line 2 column 1"},
        {"\xEF\xBB\xBF[]", "err:expected value at line 1 column 1"},
        {R"([{"pid":1,"name":"a"},{"pid":2}])", "err:missing field `name` at line 1 column 31"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(outcome(read_item_rows(in)), out) << in;
}

TEST(PowerShellRows, CoreProcesses) {
    // "command" may be null or absent with the same result, but "parentAlive" must be present.
    // Positional rows cannot skip the optional field: in [9,true] the true lands in the command
    // slot and fails as "expected a string", so a null has to hold the place, as in [9,null,true].
    const std::pair<std::string, std::string> cases[] = {
        {R"([{"pid":7,"command":"C:\\bin\\mihomo.exe -d x","parentAlive":true}])",
         R"([{"pid":7,"command":"C:\\bin\\mihomo.exe -d x","parentAlive":true}])"},
        {R"([{"pid":7,"command":null,"parentAlive":false},{"pid":8,"parentAlive":true}])",
         R"([{"pid":7,"command":null,"parentAlive":false},{"pid":8,"command":null,"parentAlive":true}])"},
        {R"([[9,null,true],[10,"m",false]])",
         R"([{"pid":9,"command":null,"parentAlive":true},{"pid":10,"command":"m","parentAlive":false}])"},
        {R"([{"pid":7,"command":"m"}])", "err:missing field `parentAlive` at line 1 column 24"},
        {R"([{"command":"m"}])", "err:missing field `pid` at line 1 column 16"},
        {R"([{"pid":7,"parentAlive":1}])", "err:invalid type: integer `1`, expected a boolean at line 1 column 25"},
        {R"([{"pid":7,"parentAlive":"true"}])",
         "err:invalid type: string \"true\", expected a boolean at line 1 column 30"},
        {R"([{"pid":7,"command":5,"parentAlive":true}])",
         "err:invalid type: integer `5`, expected a string at line 1 column 21"},
        {R"([[9,true]])", "err:invalid type: boolean `true`, expected a string at line 1 column 8"},
        {R"([[9,"m"]])", "err:invalid length 2, expected struct Process with 3 elements at line 1 column 8"},
        {R"([[9,null,true,1]])", "err:invalid length 4, expected fewer elements in array at line 1 column 16"},
        {R"({"pid":7,"parentAlive":true})", "err:invalid type: map, expected a sequence at line 1 column 28"},
    };
    // The input is streamed on failure because many rows share the same error wording.
    for (const auto& [in, out] : cases) EXPECT_EQ(outcome(read_process_rows(in)), out) << in;
}

}  // namespace
}  // namespace velq::records
