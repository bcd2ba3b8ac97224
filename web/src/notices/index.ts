export { PcAlertDialog } from "./PcAlertDialog";
export { externalLinks, ServiceHtml, sanitizeServiceHtml } from "./service-html";
export { UpdateDialog } from "./UpdateDialog";
export { UpdatePanel } from "./UpdatePanel";
export { pick_download_url, update_check_store, type UpdateState } from "./update-store";
export { useUpdateCheck, type UpdateBinding } from "./use-update-check";
