// Flags for node names: the first region whose Chinese name occurs in the node name wins, so the
// order matters ("印度" before "印尼", "日本" before "香港").
export const FLAG_TABLE: readonly (readonly [name: string, code: string])[] = [
  ["台湾", "tw"],
  ["日本", "jp"],
  ["香港", "hk"],
  ["新加坡", "sg"],
  ["美国", "us"],
  ["韩国", "kr"],
  ["英国", "gb"],
  ["德国", "de"],
  ["法国", "fr"],
  ["加拿大", "ca"],
  ["澳大利亚", "au"],
  ["印度", "in"],
  ["巴西", "br"],
  ["俄罗斯", "ru"],
  ["泰国", "th"],
  ["越南", "vn"],
  ["马来西亚", "my"],
  ["菲律宾", "ph"],
  ["印尼", "id"],
];

// "xx" is the flag set's blank flag, for a node whose region is not recognised.
export function flag_code_for_node(name: string): string {
  const row = FLAG_TABLE.find(([region]) => name.includes(region));
  return row ? row[1] : "xx";
}
