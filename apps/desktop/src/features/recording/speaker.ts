// Speaker colours and initials, the same wherever a speaker is drawn.

import { speakerColors, speakerSoftColors } from "../meetings/assembly";

/** The colour slot (1 to 8) of a speaker index. */
export function speakerSlot(index: number): number {
  return (((index % 8) + 8) % 8) + 1;
}

export const speakerInk = (index: number) => speakerColors[speakerSlot(index) - 1];
export const speakerSoft = (index: number) => speakerSoftColors[speakerSlot(index) - 1];

/**
 * The avatar's text: "?" for no name, a Latin first letter upper-cased, the
 * trailing number of a numbered name ("说话人 3"), else the last character.
 */
export function speakerInitial(name: string): string {
  const trimmed = name.trim();
  if (!trimmed) return "?";
  const first = Array.from(trimmed)[0];
  if (/^[A-Za-z]$/.test(first)) return first.toUpperCase();
  const digits = /(\d+)$/.exec(trimmed);
  if (digits) return digits[1];
  const chars = Array.from(trimmed);
  return chars[chars.length - 1];
}
