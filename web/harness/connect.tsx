// Harness pages of the connect view and the node picker. The view is mounted as the shell mounts
// it; what it asks of the shell is recorded on window.__shell.
import { useCallback, useEffect, useMemo, useState } from "react";
import { Button } from "../src/components/ui/button";
import { MainView } from "../src/app/MainView";
import type { ViewId } from "../src/app/views";
import { useUpdateCheck } from "../src/notices/use-update-check";
import { GroupMemberRow } from "../src/views/nodes/GroupMemberRow";
import { NodePicker } from "../src/views/nodes/NodePicker";
import { FLAG_TABLE } from "../src/views/nodes/flags";
import type { DelayMap } from "../src/views/nodes/delay";
import { Removable } from "./removable";

declare global {
  interface Window {
    __shell?: { navigations: ViewId[]; statusRefreshes: number };
    __rows?: { selected: string[]; results: [string, number][] };
  }
}

// The shell's own mount of the connect view; what the view asks of the shell is recorded.
function Connect() {
  const shell = (window.__shell ??= { navigations: [], statusRefreshes: 0 });
  const updates = useUpdateCheck(false);
  const onNavigate = useCallback((view: ViewId) => void shell.navigations.push(view), [shell]);
  const onStatusChanged = useCallback(async () => void shell.statusRefreshes++, [shell]);
  return (
    <Removable>
      <MainView view="connect" onNavigate={onNavigate} onStatusChanged={onStatusChanged} updates={updates} user={null} planLabel={null} />
    </Removable>
  );
}

function benchNodes(count: number) {
  return Array.from({ length: count }, (_, i) => ({ name: `${FLAG_TABLE[i % FLAG_TABLE.length][0]} ${String(i).padStart(4, "0")}` }));
}

function useBenchCount() {
  return new URLSearchParams(location.search).get("count") ?? "2000";
}

// The picker with many nodes, a delay for every other one, as the connect view would show it.
function PickerBench() {
  const count = Number(useBenchCount());
  const nodes = useMemo(() => benchNodes(count), [count]);
  const delays: DelayMap = useMemo(() => new Map(nodes.filter((_, i) => i % 2 === 0).map((n, i) => [n.name, (i * 37) % 1200])), [nodes]);
  const [selected, setSelected] = useState(nodes[0]?.name ?? "");
  const onSelect = useCallback(async (name: string) => {
    setSelected(name);
    return true;
  }, []);
  const noop = useCallback(() => {}, []);
  return (
    <main className="mx-auto flex min-h-screen max-w-md flex-col bg-background p-6 text-foreground">
      <NodePicker
        nodes={nodes}
        selected={selected}
        delays={delays}
        online={null}
        disabled={false}
        advanced={false}
        loading={false}
        refreshing={false}
        switching={null}
        onSelect={onSelect}
        onRefresh={noop}
        onHealthResult={noop}
      />
    </main>
  );
}

// The same list as plain unstyled buttons, opened by a button and filtered by a text field.
function PlainBench() {
  const count = Number(useBenchCount());
  const nodes = useMemo(() => benchNodes(count), [count]);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  useEffect(() => {
    if (open) document.getElementById("plain-search")?.focus();
  }, [open]);
  const needle = search.trim().toLowerCase();
  return (
    <main>
      <button type="button" data-testid="plain-trigger" onClick={() => setOpen((v) => !v)}>
        open
      </button>
      {open && (
        <div data-testid="plain-popup">
          <input id="plain-search" value={search} onChange={(e) => setSearch(e.target.value)} />
          <div>
            {nodes
              .filter((n) => needle === "" || n.name.toLowerCase().includes(needle))
              .map((n) => (
                <button key={n.name} type="button">
                  {n.name}
                </button>
              ))}
          </div>
        </div>
      )}
    </main>
  );
}

// Member lines of a node group, as the advanced routing view shows them.
function MemberRows() {
  const rows = (window.__rows ??= { selected: [], results: [] });
  const [testing, setTesting] = useState(false);
  const [delays, setDelays] = useState<Record<string, number>>({ "香港 01": 87 });
  const onSelect = useCallback((name: string) => void rows.selected.push(name), [rows]);
  const onResult = useCallback(
    (name: string, delay: number) => {
      rows.results.push([name, delay]);
      setDelays((d) => ({ ...d, [name]: delay }));
    },
    [rows],
  );
  return (
    <main className="flex max-w-md flex-col gap-2 bg-background p-6 text-foreground">
      <Button data-testid="toggle-testing" size="sm" onClick={() => setTesting((v) => !v)}>
        testing
      </Button>
      <GroupMemberRow name="香港 01" delay={delays["香港 01"]} online={{ text: "畅通", color: "rgb(34, 197, 94)" }} selected onSelect={onSelect} onResult={onResult} testing={testing} />
      <GroupMemberRow name="日本 02" delay={delays["日本 02"]} selected={false} onSelect={onSelect} onResult={onResult} testing={testing} />
    </main>
  );
}

export const connectFixtures: Record<string, () => JSX.Element> = {
  connect: Connect,
  "picker-bench": PickerBench,
  "plain-bench": PlainBench,
  "member-rows": MemberRows,
};
