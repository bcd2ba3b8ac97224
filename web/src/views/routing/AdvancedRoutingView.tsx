// The selector groups of the running core in advanced mode: choose each group's node and measure
// the members' delays group by group. A load or a group test applies its answers only while the
// view is shown and no later one of its kind has started.
import { ArrowUpDown, Globe, RefreshCw, Search, Zap } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "../../components/ui/button";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "../../components/ui/dropdown-menu";
import { Input } from "../../components/ui/input";
import { Tabs, TabsContent, TabsList, TabsTrigger } from "../../components/ui/tabs";
import { cn } from "../../lib/cn";
import { heldProps } from "../../lib/focus";
import { listen } from "../../shell/bridge";
import { commands } from "../../shell/commands";
import { watch_account } from "../../shell/pollers";
import { useRounds } from "../../shell/rounds";
import { toast, toastError } from "../../shell/toasts";
import { GroupMemberRow } from "../nodes/GroupMemberRow";
import { online_entry } from "../nodes/online";
import { readGroups, SORT_ORDERS, testInBatches, visibleMembers, type DelayMap, type OnlineMap, type ProxyGroup, type SortOrder } from "./model";

const SORT_LABEL: Record<SortOrder, string> = {
  name: "proxies.sortName",
  delay: "proxies.sortDelay",
  congestion: "proxies.sortCongestion",
};

export function AdvancedRoutingView() {
  const { t, i18n } = useTranslation();
  const account = watch_account(true);
  const { refreshOnline } = account;
  const [groups, setGroups] = useState<ProxyGroup[]>([]);
  const [delays, setDelays] = useState<DelayMap>(new Map());
  const [loading, setLoading] = useState(false);
  const [testing, setTesting] = useState<string | null>(null);
  const [active, setActive] = useState("");
  const [search, setSearch] = useState("");
  const [order, setOrder] = useState<SortOrder>("name");
  const loads = useRounds();
  const tests = useRounds();
  const testingNow = useRef<string | null>(null);

  const load = useCallback(async (report = true) => {
    if (!loads.live) return;
    const current = loads.begin();
    const stale = () => !current();
    setLoading(true);
    try {
      const running = await commands.is_running();
      if (stale()) return;
      if (running !== true) {
        setGroups([]);
        setDelays(new Map());
        setActive("");
        return;
      }
      const [table, selection] = await Promise.all([commands.get_proxies(), commands.get_proxy_selection()]);
      if (stale()) return;
      const found = readGroups(table, selection?.mainGroup);
      setGroups(found.groups);
      setDelays((old) => new Map([...old, ...found.delays]));
      setActive((old) => (found.groups.some((g) => g.name === old) ? old : (found.groups[0]?.name ?? "")));
    } catch (e) {
      if (report && !stale()) toastError(e);
    } finally {
      if (!stale()) setLoading(false);
    }
  }, [loads]);

  const writeDelays = useCallback((results: DelayMap) => setDelays((old) => new Map([...old, ...results])), []);

  const testGroup = async (group: ProxyGroup) => {
    if (testingNow.current !== null) return;
    const current = tests.begin();
    const stale = () => !current();
    testingNow.current = group.name;
    setTesting(group.name);
    const finished = await testInBatches(group.all, commands.test_delay, stale, writeDelays);
    if (finished) toast.success(i18n.t("proxies.delayTestDone", { name: group.name }));
    if (!stale()) {
      testingNow.current = null;
      setTesting(null);
    }
  };

  const select = async (group: string, node: string) => {
    try {
      await commands.select_proxy(group, node);
      if (!loads.live) return;
      toast.success(i18n.t("proxies.switchedTo", { name: node }));
      void load(true);
    } catch (e) {
      if (loads.live) toastError(e);
    }
  };

  useEffect(() => {
    void load(true);
    void refreshOnline();
    const unlisten = listen("subscription-updated", () => {
      if (!loads.live) return;
      tests.drop();
      testingNow.current = null;
      setTesting(null);
      setDelays(new Map());
      void load(false);
      void refreshOnline();
    });
    return unlisten;
  }, [load, refreshOnline, tests]);

  const online: OnlineMap | null = account.online;

  return (
    <section className="flex h-full flex-col gap-4 p-6" data-testid="routing-view">
      <header className="flex items-center justify-between gap-3">
        <h1 className="text-2xl font-semibold tracking-tight">{t("proxies.title")}</h1>
        <Button
          variant="outline"
          size="sm"
          {...heldProps(loading, loading)}
          onClick={() => {
            if (loading) return;
            void load(true);
            void refreshOnline();
          }}
          data-testid="routing-refresh"
        >
          <RefreshCw className={cn(loading && "animate-spin")} />
          {t("proxies.refresh")}
        </Button>
      </header>

      {groups.length === 0 ? (
        <div className="flex flex-1 flex-col items-center justify-center gap-3 py-16 text-center" data-testid="routing-empty">
          <Globe className="size-16 text-muted-foreground/40" strokeWidth={1.25} />
          <p className="font-medium">{t("proxies.noGroups")}</p>
          <p className="text-sm text-muted-foreground">{t("proxies.noGroupsHint")}</p>
          <Button
            variant="outline"
            size="sm"
            {...heldProps(loading, loading)}
            onClick={() => {
              if (!loading) void load(true);
            }}
            data-testid="routing-empty-refresh"
          >
            <RefreshCw />
            {t("proxies.refresh")}
          </Button>
        </div>
      ) : (
        <Tabs value={active} onValueChange={setActive} className="flex min-h-0 flex-1 flex-col">
          <div className="overflow-x-auto pb-1">
            <TabsList className="w-max">
              {groups.map((g) => (
                <TabsTrigger key={g.name} value={g.name}>
                  {g.name}
                </TabsTrigger>
              ))}
            </TabsList>
          </div>
          {groups.map((g) => (
            <TabsContent key={g.name} value={g.name} className="flex min-h-0 flex-1 flex-col gap-3" data-testid="group-panel">
              <div className="flex flex-wrap items-start justify-between gap-3">
                <div className="min-w-0">
                  <h2 className="truncate text-lg font-semibold">{g.name}</h2>
                  <p className="text-sm text-muted-foreground" data-testid="group-summary">
                    {`${g.all.length} ${t("proxies.nodes")} · ${t("proxies.current")}: ${g.now === "" ? "—" : g.now}`}
                  </p>
                </div>
                <Button size="sm" {...heldProps(testing !== null, testing === g.name)} onClick={() => void testGroup(g)} data-testid="group-test">
                  <Zap />
                  {t(testing === g.name ? "proxies.testing" : "proxies.testDelay")}
                </Button>
              </div>
              <div className="flex items-center gap-2">
                <div className="relative flex-1">
                  <Search className="pointer-events-none absolute left-3 top-1/2 size-4 -translate-y-1/2 text-muted-foreground" />
                  <Input
                    value={search}
                    onChange={(e) => setSearch(e.target.value)}
                    placeholder={t("proxies.search")}
                    aria-label={t("proxies.search")}
                    className="pl-9"
                    data-testid="group-search"
                  />
                </div>
                <DropdownMenu>
                  <DropdownMenuTrigger asChild>
                    <Button variant="outline" size="sm" data-testid="group-sort">
                      <ArrowUpDown />
                      {t("proxies.sort")}
                    </Button>
                  </DropdownMenuTrigger>
                  <DropdownMenuContent align="end">
                    {SORT_ORDERS.map((o) => (
                      <DropdownMenuItem key={o} onSelect={() => setOrder(o)} data-sort={o}>
                        {`${t(SORT_LABEL[o])}${o === order ? " ✓" : ""}`}
                      </DropdownMenuItem>
                    ))}
                  </DropdownMenuContent>
                </DropdownMenu>
              </div>
              <div className="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto pr-1" data-testid="group-members">
                {visibleMembers(g.all, search, order, delays, online).map((node) => (
                  <GroupMemberRow
                    key={node}
                    name={node}
                    delay={delays.get(node)}
                    online={online_entry(online, node)}
                    selected={node === g.now}
                    onSelect={(name) => void select(g.name, name)}
                    onResult={(name, delay) => writeDelays(new Map([[name, delay]]))}
                    testing={testing !== null}
                  />
                ))}
              </div>
            </TabsContent>
          ))}
        </Tabs>
      )}
    </section>
  );
}
