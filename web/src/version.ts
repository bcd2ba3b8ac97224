// Filled in at build time from version.json at the repository root, the same source the program's
// own version comes from.
declare const __APP_VERSION__: string;

export const APP_VERSION: string = __APP_VERSION__;

// The release as one number for the update query: major * 10000 + minor * 100 + patch.
export function versionNumber(version: string): number {
  const m = /^(\d+)\.(\d+)\.(\d+)$/.exec(version);
  if (!m) throw new Error(`not a release version: ${version}`);
  const [major, minor, patch] = [Number(m[1]), Number(m[2]), Number(m[3])];
  if (minor > 99 || patch > 99) throw new Error(`version part above 99: ${version}`);
  return major * 10000 + minor * 100 + patch;
}

export const CUR_VERSION: number = versionNumber(APP_VERSION);
