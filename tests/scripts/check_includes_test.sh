#!/usr/bin/env bash
# The include-order checker on small trees: a clean tree passes; each way of pointing the
# wrong way fails and names the include.
set -uo pipefail

checker=${1:?usage: check_includes_test.sh path/to/check-includes}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

# A tree with the order top-first: app, the application state (a folder inside config), then core
# and config beside each other, then records; framework at the bottom. Extra files come as
# "path:include" pairs.
make_tree() {
    local dir=$1; shift
    rm -rf "$dir"; mkdir -p "$dir"
    cat > "$dir/order.md" <<'ORDER'
# Layout
<!-- module-order -->
```text
app
config/app_state
core config   # side by side
records
framework
```
ORDER
    local spec dirs=()
    local specs=( "app/app.cpp:core/core.hpp" "app/app.cpp:config/app_state/app_state.hpp" "core/core.hpp:records/r.hpp" \
                "core/core.cpp:core/core.hpp" "config/settings.cpp:records/r.hpp" "config/app_state/app_state.hpp:core/core.hpp" \
                "records/r.hpp:framework/json.hpp" "framework/json.hpp:" "$@")
    for spec in "${specs[@]}"; do dirs+=("$dir/src/$(dirname "${spec%%:*}")"); done
    mkdir -p "${dirs[@]}"
    for spec in "${specs[@]}"; do
        local file=${spec%%:*} inc=${spec#*:}
        : >> "$dir/src/$file"
        [[ -n $inc ]] && printf '#include <vector>\n#include "%s"\n' "$inc" >> "$dir/src/$file"
    done
}

# name | extra file:include | expected exit | expected text in the report
cases=(
  "clean tree||0|"
  "cycle reintroduced|records/r.cpp:core/core.hpp|1|records/r.cpp:2: records includes \"core/core.hpp\" of core, which is above it"
  "folder includes its subfolder above it|config/settings.cpp:config/app_state/app_state.hpp|1|config/settings.cpp:4: config includes \"config/app_state/app_state.hpp\" of config/app_state, which is above it"
  "same level|core/core.cpp:config/settings.hpp|1|core includes \"config/settings.hpp\" of config, on the same level"
  "subfolders of one unit in a circle|framework/json/json.cpp:framework/yaml/yaml.hpp framework/yaml/yaml.cpp:framework/json/json.hpp|1|folder cycle: framework/json -> framework/yaml -> framework/json (framework/json/json.cpp:2, framework/yaml/yaml.cpp:2)"
  "a folder and its own subfolder in a circle|framework/json.hpp:framework/yaml/yaml.hpp framework/yaml/yaml.cpp:framework/json.hpp|1|folder cycle: framework -> framework/yaml -> framework (framework/json.hpp:2, framework/yaml/yaml.cpp:2)"
  "subfolders of one unit one way|framework/json/json.cpp:framework/yaml/yaml.hpp framework/yaml/yaml.cpp:framework/text.hpp|0|"
  "framework includes the program|framework/json.cpp:records/r.hpp|1|framework/json.cpp:2: framework includes \"records/r.hpp\" of records, which is above it"
  "module missing from the order|tray/tray.cpp:records/r.hpp|1|tray/tray.cpp:1: not in any module of the order"
  "include of an unknown path|core/extra.cpp:gen/version.hpp|1|core/extra.cpp:2: includes \"gen/version.hpp\", which is in no module of the order"
)

for row in "${cases[@]}"; do
    IFS='|' read -r name extra want_rc want_text <<< "$row"
    tree=$scratch/tree
    # shellcheck disable=SC2086  # several extra files are separated by blanks
    if [[ -n $extra ]]; then make_tree "$tree" $extra; else make_tree "$tree"; fi
    out=$("$checker" "$tree/order.md" "$tree/src" 2>&1); rc=$?
    if [[ $rc != "$want_rc" ]]; then
        echo "FAIL [$name]: exit $rc, expected $want_rc; output:"; echo "$out"; failed=1
    elif [[ -n $want_text && $out != *"$want_text"* ]]; then
        echo "FAIL [$name]: report lacks: $want_text; output:"; echo "$out"; failed=1
    elif [[ $want_rc == 0 && -n $out ]]; then
        echo "FAIL [$name]: a clean tree printed: $out"; failed=1
    fi
done

# An order file without the block is an error of its own, not a pass.
make_tree "$scratch/tree"
printf '# Layout\n' > "$scratch/tree/order.md"
"$checker" "$scratch/tree/order.md" "$scratch/tree/src" >/dev/null 2>&1; rc=$?
[[ $rc == 2 ]] || { echo "FAIL [no order block]: exit $rc, expected 2"; failed=1; }

# A unit that is one file, not a folder, is refused: the order lists folders only.
make_tree "$scratch/tree" "config/settings.cpp:records/r.hpp"
sed -i 's|^core config |core config/settings |' "$scratch/tree/order.md"
out=$("$checker" "$scratch/tree/order.md" "$scratch/tree/src" 2>&1); rc=$?
[[ $rc == 2 && $out == *"config/settings in the order is not a folder"* ]] ||
    { echo "FAIL [file unit]: exit $rc, expected 2; output:"; echo "$out"; failed=1; }

exit $failed
