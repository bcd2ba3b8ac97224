import type { zhCN } from "./zh-CN";

// A catalog has the Chinese catalog's tree with any texts as leaves.
type Texts<T> = { readonly [K in keyof T]: T[K] extends string ? string : Texts<T[K]> };
export type Catalog = Texts<typeof zhCN>;
