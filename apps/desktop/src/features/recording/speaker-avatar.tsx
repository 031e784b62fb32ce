import { speakerInitial, speakerInk, speakerSoft } from "./speaker";

const sizes = { xs: 16, sm: 20, md: 28 } as const;

export function SpeakerAvatar({ index, name, size = "sm" }: { index: number; name: string; size?: keyof typeof sizes }) {
  const px = sizes[size];
  return (
    <span
      className="speaker-avatar"
      role="img"
      aria-label={name}
      style={{ width: px, height: px, fontSize: Math.round(px * 0.5), color: speakerInk(index), background: speakerSoft(index) }}
    >
      {speakerInitial(name)}
    </span>
  );
}
