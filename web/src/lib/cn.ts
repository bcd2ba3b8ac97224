import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Class names joined, later utilities winning over earlier ones of the same kind.
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
