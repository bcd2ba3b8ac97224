export { AdvancedRoutingView } from "./AdvancedRoutingView";
export { CongestionBadge, DelayBadge, DelayTestButton, GroupMemberRow } from "./member-row";
