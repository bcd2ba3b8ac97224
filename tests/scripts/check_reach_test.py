#!/usr/bin/env python3
"""The reach checker on small trees: a tree whose tests reach everything passes; a command or an
event that only a comment, a wiring-only test or nothing names fails and is named.

    check_reach_test.py path/to/check-reach
"""

import contextlib
import importlib.machinery
import importlib.util
import io
import pathlib
import sys
import tempfile
import unittest

TREE = {
    "src/lib/dispatcher_table.cpp": """
std::vector<CommandSpec> make_table() {
    return {
        {"start_core", {}, start_core},
        {"select_node",
         {{"group", K::Text}, {"node", K::Text}},
         select_node},
    };
}
""",
    "src/lib/dispatcher.cpp": """
bool dispatch(const Request& request) {
    if (request.name() == "get_platform") return answer_platform(request);
    return false;
}
""",
    "src/core/events.hpp": 'inline constexpr std::string_view kStoppedEvent = "core-stopped";\n',
    "src/core/events.cpp": """
// Emitting "never-sent" is only talked about here.
void started(App app) { app.emit("core-started", true); }
void stopped(const Context& ctx) { emit_event(ctx, core::kStoppedEvent, "null"); }
""",
    "tests/core/start_test.cpp": """
TEST(Start, AnswersAndAnnounces) {
    EXPECT_TRUE(f.call("start_core").ok);
    EXPECT_THAT(f.events(), ElementsAre("core-started true"));
    EXPECT_EQ(f.last_event(), kStoppedEvent);
}
""",
    "tests/lib/table_test.cpp": """
const std::vector<Row> rows = {
    {"select_node", R"({"group": "Proxy", "node": "a"})", "null"},
};
TEST(Platform, Answers) { EXPECT_EQ(program.invoke("get_platform"), "x"); }
""",
}

START = "tests/core/start_test.cpp"
TABLE = "tests/lib/table_test.cpp"


def load_checker(path):
    loader = importlib.machinery.SourceFileLoader("check_reach", path)
    spec = importlib.util.spec_from_loader("check_reach", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


class CheckReach(unittest.TestCase):
    checker = None

    def run_on(self, edit):
        """Writes the tree, lets `edit(files)` change it, runs the checker: (exit code, output)."""
        files = dict(TREE)
        edit(files)
        with tempfile.TemporaryDirectory() as root:
            for name, text in files.items():
                if text is None:
                    continue
                path = pathlib.Path(root, name)
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text, encoding="utf-8")
            out = io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
                code = self.checker.main(["check-reach", root])
        return code, out.getvalue()

    def test_cases(self):
        def replace(name, old, new):
            def edit(files):
                assert old in files[name], old
                files[name] = files[name].replace(old, new)
            return edit

        def rename(old, new):
            def edit(files):
                files[new] = files.pop(old)
            return edit

        def drop(name):
            def edit(files):
                files[name] = None
            return edit

        cases = [
            ("every name reached", lambda files: None, 0, ""),
            ("command named by no test", replace(START, 'EXPECT_TRUE(f.call("start_core").ok);', ""), 1,
             "check-reach: command `start_core` is invoked by no test\n"),
            ("command named only in a comment",
             replace(START, 'EXPECT_TRUE(f.call("start_core").ok);', '// f.call("start_core")'), 1,
             "command `start_core`"),
            ("command named only inside a longer string",
             replace(START, 'f.call("start_core")', 'f.call("is start_core")'), 1, "command `start_core`"),
            ("command named only by a wiring test", rename(TABLE, "tests/lib/dispatcher_every_command_test.cpp"), 1,
             "command `select_node`"),
            ("the dispatcher's own command unreached",
             replace(TABLE, 'EXPECT_EQ(program.invoke("get_platform"), "x");', ""), 1,
             "command `get_platform` is invoked by no test"),
            ("event emitted as a string unreached", replace(START, '"core-started true"', '"other"'), 1,
             "event `core-started` is awaited by no test"),
            ("event held by a constant unreached", replace(START, "kStoppedEvent", "kOther"), 1,
             "event `core-stopped` is awaited by no test"),
            ("a longer name that begins with the event's is not the event",
             replace(START, '"core-started true"', '"core-started-late"'), 1, "event `core-started`"),
            ("no command table", drop("src/lib/dispatcher_table.cpp"), 2, "no command table"),
        ]
        for name, edit, want_code, want_text in cases:
            with self.subTest(name):
                code, out = self.run_on(edit)
                self.assertEqual(code, want_code, out)
                if want_code == 0:
                    self.assertEqual(out, "")
                elif want_text.endswith("\n"):
                    self.assertEqual(out, want_text)
                else:
                    self.assertIn(want_text, out)


if __name__ == "__main__":
    CheckReach.checker = load_checker(sys.argv.pop(1))
    unittest.main()
