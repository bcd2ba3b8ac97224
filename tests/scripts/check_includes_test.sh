#!/usr/bin/env bash
# The include-order checker on small trees: a clean tree passes; each way of pointing the
# wrong way fails and names the include.
set -uo pipefail

checker=${1:?usage: check_includes_test.sh path/to/check-includes}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0

# A tree with the order top-first: app, the application state, then core and config/settings beside each other,
# then records; framework at the bottom. Extra files come as "path:include" pairs.
make_tree() {
    local dir=$1; shift
    rm -rf "$dir"; mkdir -p "$dir"
    cat > "$dir/order.md" <<'ORDER'
# Layout
<!-- module-order -->
```text
app
config/app_state
core config/settings   # side by side
records
framework
```
ORDER
    local spec dirs=()
    local specs=( "app/app.cpp:core/core.hpp" "app/app.cpp:config/app_state.hpp" "core/core.hpp:records/r.hpp" \
                "core/core.cpp:core/core.hpp" "config/settings.cpp:records/r.hpp" "config/app_state.hpp:core/core.hpp" \
                "records/r.hpp:framework/json.hpp" "framework/json.hpp:" "$@")
    for spec in "${specs[@]}"; do dirs+=("$dir/src/${spec%%/*}"); done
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
  "unit of one file above its folder|config/settings.cpp:config/app_state.hpp|1|config/settings includes \"config/app_state.hpp\" of config/app_state, which is above it"
  "same level|core/core.cpp:config/settings.hpp|1|core includes \"config/settings.hpp\" of config/settings, on the same level"
  "framework includes the program|framework/json.cpp:records/r.hpp|1|framework/json.cpp:2: framework includes \"records/r.hpp\" of records, which is above it"
  "module missing from the order|tray/tray.cpp:records/r.hpp|1|tray/tray.cpp:1: not in any module of the order"
  "include of an unknown path|core/extra.cpp:gen/version.hpp|1|core/extra.cpp:2: includes \"gen/version.hpp\", which is in no module of the order"
)

for row in "${cases[@]}"; do
    IFS='|' read -r name extra want_rc want_text <<< "$row"
    tree=$scratch/tree
    if [[ -n $extra ]]; then make_tree "$tree" "$extra"; else make_tree "$tree"; fi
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

exit $failed
