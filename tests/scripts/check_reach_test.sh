#!/usr/bin/env bash
# The reach checker on small trees: a tree whose tests reach everything passes; a command or
# an event that only a comment, a wiring-only test or nothing names fails and is named.
set -uo pipefail

checker=${1:?usage: check_reach_test.sh path/to/check-reach}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

# Two table commands and the dispatcher's own one; one event as a string, one through a constant.
make_tree() {
    local dir=$1
    rm -rf "$dir"; mkdir -p "$dir/src/lib" "$dir/src/core" "$dir/tests/lib" "$dir/tests/core"
    cat > "$dir/src/lib/dispatcher_table.cpp" <<'SRC'
std::vector<CommandSpec> make_table() {
    return {
        {"start_core", {}, start_core},
        {"select_node",
         {{"group", K::Text}, {"node", K::Text}},
         select_node},
    };
}
SRC
    cat > "$dir/src/lib/dispatcher.cpp" <<'SRC'
bool dispatch(const Request& request) {
    if (request.name() == "get_platform") return answer_platform(request);
    return false;
}
SRC
    cat > "$dir/src/core/events.hpp" <<'SRC'
inline constexpr std::string_view kStoppedEvent = "core-stopped";
SRC
    cat > "$dir/src/core/events.cpp" <<'SRC'
// Emitting "never-sent" is only talked about here.
void started(App app) { app.emit("core-started", true); }
void stopped(const Context& ctx) { emit_event(ctx, core::kStoppedEvent, "null"); }
SRC
    cat > "$dir/tests/core/start_test.cpp" <<'SRC'
TEST(Start, AnswersAndAnnounces) {
    EXPECT_TRUE(f.call("start_core").ok);
    EXPECT_THAT(f.events(), ElementsAre("core-started true"));
    EXPECT_EQ(f.last_event(), kStoppedEvent);
}
SRC
    cat > "$dir/tests/lib/table_test.cpp" <<'SRC'
const std::vector<Row> rows = {
    {"select_node", R"({"group": "Proxy", "node": "a"})", "null"},
};
TEST(Platform, Answers) { EXPECT_EQ(program.invoke("get_platform"), "x"); }
SRC
}

# name | shell edit of the tree (run in it) | expected exit | expected text in the report
cases=(
  "every name reached||0|"
  "command named by no test|sed -i '/start_core/d' tests/core/start_test.cpp|1|command \`start_core\` is invoked by no test"
  "command named only in a comment|sed -i 's#EXPECT_TRUE(f.call(\"start_core\").ok);#// f.call(\"start_core\")#' tests/core/start_test.cpp|1|command \`start_core\`"
  "command named only in a string's text|sed -i 's#f.call(\"start_core\")#f.call(\"is start_core\")#' tests/core/start_test.cpp|1|command \`start_core\`"
  "command named only by a wiring test|mv tests/lib/table_test.cpp tests/lib/dispatcher_every_command_test.cpp|1|command \`select_node\`"
  "the dispatcher's own command unreached|sed -i '/get_platform/d' tests/lib/table_test.cpp|1|command \`get_platform\` is invoked by no test"
  "event emitted as a string unreached|sed -i '/core-started/d' tests/core/start_test.cpp|1|event \`core-started\` is awaited by no test"
  "event held by a constant unreached|sed -i '/kStoppedEvent/d' tests/core/start_test.cpp|1|event \`core-stopped\` is awaited by no test"
  "event prefix of a longer name is not the event|sed -i 's#core-started true#core-started-late#' tests/core/start_test.cpp|1|event \`core-started\`"
  "no command table|rm src/lib/dispatcher_table.cpp|2|no command table"
)

for row in "${cases[@]}"; do
    IFS='|' read -r name edit want_rc want_text <<< "$row"
    tree=$scratch/tree
    make_tree "$tree"
    [[ -n $edit ]] && (cd "$tree" && eval "$edit")
    out=$("$checker" "$tree" 2>&1); rc=$?
    if [[ $rc != "$want_rc" ]]; then
        echo "FAIL [$name]: exit $rc, expected $want_rc; output:"; echo "$out"; failed=1
    elif [[ -n $want_text && $out != *"$want_text"* ]]; then
        echo "FAIL [$name]: report lacks: $want_text; output:"; echo "$out"; failed=1
    elif [[ $want_rc == 0 && -n $out ]]; then
        echo "FAIL [$name]: a clean tree printed:"; echo "$out"; failed=1
    fi
done
# A report names only what is unreached: one edit, one line.
make_tree "$scratch/tree"; sed -i '/start_core/d' "$scratch/tree/tests/core/start_test.cpp"
out=$("$checker" "$scratch/tree" 2>&1)
if [[ $out != 'check-reach: command `start_core` is invoked by no test' ]]; then
    echo "FAIL [one unreached command]: output:"; echo "$out"; failed=1
fi

exit $failed
