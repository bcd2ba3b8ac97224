export { AdvancedRoutingView } from "./AdvancedRoutingView";
