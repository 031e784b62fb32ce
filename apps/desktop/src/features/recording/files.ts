// Which files can be imported: the extensions the importer reads and the
// check of files a browser hands over (picked or dropped). Pure.

export const audioExtensions = "mp3 m4a m4b wav aac flac ogg oga opus wma amr aif aiff aifc caf".split(" ");
export const videoExtensions = "mp4 m4v mov mkv webm avi wmv flv 3gp 3gpp ts mts m2ts mpeg mpg ogv".split(" ");
export const supportedExtensions = new Set([...audioExtensions, ...videoExtensions]);

/** The browser file input's accept list. */
export const acceptList = [...audioExtensions, ...videoExtensions].map((e) => `.${e}`).join(",");

const mediaType = (type: string) => type.startsWith("audio/") || type.startsWith("video/");

/** A media type that rules a file out: set, not octet-stream, neither audio nor video. */
export function refusedType(type: string): boolean {
  return type !== "" && type !== "application/octet-stream" && !mediaType(type);
}

export function extensionOf(name: string): string | undefined {
  const at = name.lastIndexOf(".");
  return at > 0 ? name.slice(at + 1).toLowerCase() : undefined;
}

export function acceptsFile(file: { name: string; type: string }): boolean {
  if (refusedType(file.type)) return false;
  const ext = extensionOf(file.name);
  if (ext !== undefined) return supportedExtensions.has(ext);
  return mediaType(file.type);
}

export function splitFiles<T extends { name: string; type: string }>(files: T[]): { accepted: T[]; refused: number } {
  const accepted = files.filter(acceptsFile);
  return { accepted, refused: files.length - accepted.length };
}

/** The toast for refused files, when any were refused. */
export function refusedMessage(refused: number, remaining: number): { text: string; description: string } | undefined {
  if (refused === 0) return undefined;
  return {
    text: remaining > 0 ? `已跳过 ${refused} 个不支持的文件` : "请选择录音或带声音的视频",
    description: "支持 m4a、mp3、wav、mp4、mov 等格式",
  };
}

/** The failure toast of an import run. */
export function importFailureMessage(failures: { name: string; reason: string }[]): { text: string; description: string } | undefined {
  if (failures.length === 0) return undefined;
  const lines = failures.slice(0, 3).map((f) => `${f.name}：${f.reason}`);
  if (failures.length > 3) lines.push(`另有 ${failures.length - 3} 个`);
  return { text: failures.length === 1 ? "导入失败" : `${failures.length} 个文件导入失败`, description: lines.join("\n") };
}

/** How many dragged items the overlay counts: file items whose type does not rule them out. */
export function overlayCount(items: { kind: string; type: string }[]): { count: number; unsupported: boolean } {
  const files = items.filter((i) => i.kind === "file");
  const count = files.filter((i) => !refusedType(i.type)).length;
  return { count, unsupported: files.length > 0 && count === 0 };
}
