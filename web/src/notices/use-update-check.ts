// One update store per component instance, active while the flag says so and never after the
// component has gone.
import { useEffect, useMemo, useState } from "react";
import { commands } from "../shell/commands";
import { useStore } from "../shell/store";
import { pick_download_url, update_check_store, type UpdateAdapters, type UpdateState, type UpdateStore } from "./update-store";

export type UpdateBinding = UpdateState & {
  downloadUrl: string | null;
  check: () => Promise<void>;
  retryPlatform: () => Promise<void>;
  openDownload: () => Promise<void>;
  dismiss: () => void;
};

export const commandAdapters: UpdateAdapters = {
  getPlatform: () => commands.get_update_platform(),
  fetchUpdate: () => commands.fetch_pc_update(),
  openUrl: (url) => commands.open_external(url),
};

export function bindUpdates(state: UpdateState, store: Pick<UpdateStore, "check" | "retryPlatform" | "openDownload" | "dismiss">): UpdateBinding {
  const unsettled = state.checking || state.checkError !== null || state.platformLoading || state.platformError !== null;
  return {
    ...state,
    downloadUrl: unsettled ? null : pick_download_url(state.pcUpdate, state.platform),
    check: store.check,
    retryPlatform: store.retryPlatform,
    openDownload: store.openDownload,
    dismiss: store.dismiss,
  };
}

export function useUpdateCheck(active: boolean, adapters: UpdateAdapters = commandAdapters): UpdateBinding {
  const [store] = useState(() => update_check_store(adapters));
  const state = useStore(store);
  useEffect(() => {
    store.setActive(active);
  }, [store, active]);
  useEffect(() => () => store.setActive(false), [store]);
  return useMemo(() => bindUpdates(state, store), [state, store]);
}
