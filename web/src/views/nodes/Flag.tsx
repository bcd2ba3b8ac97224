// A node's flag, drawn from its own image file: 4:3, contained and centred in the box the caller
// sizes. Decorative: the node's name is always written beside it.
import { cn } from "../../lib/cn";
import { FLAG_IMAGES } from "./flag-images";
import { flag_code_for_node } from "./flags";

export function Flag({ node, className }: { node: string; className?: string }) {
  const code = flag_code_for_node(node);
  return (
    <img
      src={FLAG_IMAGES[code] ?? FLAG_IMAGES.xx}
      alt=""
      aria-hidden="true"
      draggable={false}
      data-flag={code}
      className={cn("inline-block object-contain object-center", className)}
    />
  );
}
